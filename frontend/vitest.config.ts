import { defineConfig } from 'vitest/config';

// Unit tests of the pure modules.
export default defineConfig({
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
