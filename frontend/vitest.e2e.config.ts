import { defineConfig } from 'vitest/config';

// Browser tests of the built folder in Debian's chromium against the scripted fake (see
// e2e/harness.ts); the real-App tests (*.real.e2e.ts) have their own configuration.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    exclude: ['e2e/**/*.real.e2e.ts', 'e2e/code/**', 'node_modules/**'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A page's answer to an event or a load can take seconds on a busy machine.
    expect: { poll: { timeout: 15_000 } },
  },
});
