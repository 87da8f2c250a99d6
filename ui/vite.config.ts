import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The page is embedded into the launcher and served from gearloft://app/, so
// file names are fixed and nothing is inlined as a data: script.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // the theme's text, for tests that check its colours
    css: { include: [/styles\/theme\.css/] },
  },
});
