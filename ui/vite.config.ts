import { defineConfig } from 'vite';

// JSX goes through esbuild's automatic runtime; no React plugin needed.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  server: { host: '127.0.0.1', port: 1420, strictPort: true },
  // Fonts stay files: the content security policy refuses data: fonts.
  build: { outDir: 'dist', emptyOutDir: true, assetsInlineLimit: 0, chunkSizeWarningLimit: 2000 },
  // Time limits here only guard against hangs; a loaded machine must not fail a test.
  test: { environment: 'node', include: ['src/**/*.test.ts'], testTimeout: 60_000, hookTimeout: 60_000 },
});
