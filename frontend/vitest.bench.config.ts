import { fileURLToPath } from 'node:url';

import { defineConfig } from 'vitest/config';

// The browser benchmarks of bench/ui, run by hand (npm run bench:ui), never by CTest.
export default defineConfig({
  test: {
    dir: fileURLToPath(new URL('../bench/ui', import.meta.url)),
    include: ['**/*.bench.ts'],
    environment: 'node',
    testTimeout: 600_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
