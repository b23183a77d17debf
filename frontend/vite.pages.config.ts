import { fileURLToPath } from 'node:url';

import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

import { chunkFileNames, codeAliases, grammarExpressions, workerOptions } from './vite.shared.ts';

// Test-only pages (e2e/pages) built like the application but into a folder of their own (the
// build folder's test-pages), never into the embedded dist.
export default defineConfig({
  plugins: [react(), grammarExpressions()],
  root: fileURLToPath(new URL('./e2e/pages', import.meta.url)),
  base: '/',
  resolve: { alias: codeAliases },
  build: {
    outDir: fileURLToPath(new URL('./test-pages', import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    target: 'es2022',
    sourcemap: false,
    modulePreload: { polyfill: false },
    // The largest grammar (C++) is about 800 kB.
    chunkSizeWarningLimit: 1024,
    rolldownOptions: { output: { chunkFileNames } },
  },
  worker: workerOptions,
});
