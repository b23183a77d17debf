import { defineConfig } from 'vitest/config';

import { grammarExpressions } from './vite.shared.ts';

// Browser tests against the real App (e2e/realapp.ts): the bridge in Debian's chromium, and the
// window program under WebKitWebDriver. One file at a time: each starts its own processes.
export default defineConfig({
  // Its tests colour text with the page's own modules, which read the grammars' tables.
  plugins: [grammarExpressions()],
  test: {
    include: ['e2e/**/*.real.e2e.ts'],
    environment: 'node',
    testTimeout: 90_000,
    hookTimeout: 90_000,
    fileParallelism: false,
    // A page's answer to an event or a load can take seconds on a busy machine.
    expect: { poll: { timeout: 15_000 } },
  },
});
