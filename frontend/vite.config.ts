import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

import { chunkFileNames, codeAliases, grammarExpressions, workerOptions } from './vite.shared.ts';

// The built folder is embedded into the executable and served from the app's own origin.
// Nothing is inlined as a data: URL (the page's policy allows images from the app and https
// only) and nothing is loaded from elsewhere.
export default defineConfig({
  plugins: [react(), grammarExpressions()],
  base: '/',
  resolve: { alias: codeAliases },
  // The release host the build was configured with (the frontend build passes it on).
  define: {
    __TAMBERLOW_RELEASE_HOST__: JSON.stringify(process.env.TAMBERLOW_RELEASE_HOST ?? 'tamberlow.app'),
  },
  build: {
    outDir: 'dist',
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
