import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The native build embeds ../dist as its asset table and serves it under the
// application's own origin, so assets are referenced by absolute path.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // The window loads nothing from outside the executable: inline nothing as
    // data URLs and keep no source maps in the table.
    assetsInlineLimit: 0,
    sourcemap: false,
    // Left unminified so the page shell's inline style reaches the window as
    // written; the table stores every asset Brotli-compressed anyway.
    cssMinify: false,
    // No preload helper polyfill: the only consumer is the system web view.
    modulePreload: { polyfill: false },
    // One main script (plus the PDF worker and the stub for the PDF library's
    // Node-only imports): the document readers are not split into chunks.
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
  },
});
