/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// Relative-time tests need a zone with daylight saving; the test workers inherit this.
process.env.TZ = 'Europe/Berlin';

// The native program embeds dist/ under fixed names, so the output carries no content hashes
// and is never split: exactly index.html, assets/index.css and assets/index.js.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
