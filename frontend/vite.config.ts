import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

import { chunkFileNames, codeAliases } from './vite.shared.ts';

// The built folder is embedded into the executable and served from the app's own origin.
// Nothing is inlined as a data: URL (the page's policy allows images from the app and https
// only) and nothing is loaded from elsewhere.
export default defineConfig({
  plugins: [react()],
  base: '/',
  resolve: { alias: codeAliases },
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
});
