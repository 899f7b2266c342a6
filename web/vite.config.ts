import { defineConfig } from 'vitest/config';
import { loadEnv, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { connectAddresses, serviceAddresses } from './src/serviceAddresses';

// The native side builds the page's content security policy from the
// addresses this build talks to: they travel in dist/.service-addresses, one
// per line, which the asset table's generator reads and leaves out of the
// table.
function serviceAddressesFile(): Plugin {
  let addresses: string[] = [];
  return {
    name: 'vantorell-service-addresses',
    apply: 'build',
    configResolved(config) {
      addresses = connectAddresses(serviceAddresses(loadEnv(config.mode, config.envDir || config.root, 'VITE_')));
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: '.service-addresses', source: `${addresses.join('\n')}\n` });
    },
  };
}

// The native build embeds ../dist as its asset table and serves it under the
// application's own origin, so assets are referenced by absolute path.
export default defineConfig({
  plugins: [react(), serviceAddressesFile()],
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
