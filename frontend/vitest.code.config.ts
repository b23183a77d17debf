import { defineConfig } from 'vitest/config';

// Browser tests of the code views on the test-only page (e2e/pages, built into the build
// folder's test-pages), in Debian's chromium.
export default defineConfig({
  test: {
    include: ['e2e/code/**/*.e2e.ts'],
    exclude: ['e2e/**/*.real.e2e.ts', 'node_modules/**'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // A view's first highlight waits for its chunk, the highlighter and a grammar.
    expect: { poll: { timeout: 15_000 } },
  },
});
