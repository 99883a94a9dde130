/// <reference types="vitest" />
import { defineConfig } from 'vite';

// The program embeds exactly three files, so the names carry no hashes and nothing is split.
export default defineConfig({
  base: './',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    modulePreload: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/app.js',
        assetFileNames: 'assets/style.css',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    // A safety net, not a speed goal: the whole suite runs beside every other test (and again
    // under the sanitizers), where rendering a whole dialog can take several seconds.
    testTimeout: 30000,
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
