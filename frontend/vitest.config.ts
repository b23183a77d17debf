import { defineConfig } from 'vitest/config';

import { grammarExpressions } from './vite.shared.ts';

// Unit tests of the pure modules, and of the browser tests' own harness.
export default defineConfig({
  plugins: [grammarExpressions()],
  test: {
    include: ['src/**/*.test.ts', 'e2e/**/*.test.ts'],
    environment: 'node',
  },
});
