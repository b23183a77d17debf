import { defineConfig } from 'vitest/config';

// Unit tests of the pure modules, and of the browser tests' own harness.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'e2e/**/*.test.ts'],
    environment: 'node',
  },
});
