// The receive page that the server serves as the sharing site: its own build,
// with the same settings and protocol modules as the app's page.
import { fileURLToPath } from 'node:url';
import { defineConfig, mergeConfig } from 'vite';
import app from './vite.config';

export default defineConfig((env) =>
  mergeConfig((app as (e: typeof env) => object)(env), {
    plugins: [],
    root: fileURLToPath(new URL('./receive', import.meta.url)),
    build: {
      outDir: process.env.FERRYHOLD_SITE ?? 'site',
      emptyOutDir: true,
      rollupOptions: {
        input: {
          index: fileURLToPath(new URL('./receive/index.html', import.meta.url)),
          quick: fileURLToPath(new URL('./receive/quick.html', import.meta.url)),
          sw: fileURLToPath(new URL('./src/receive/sw.ts', import.meta.url)),
        },
        // The service worker is served at the root (its scope) under a fixed name.
        output: { entryFileNames: (chunk: { name: string }) => (chunk.name === 'sw' ? 'sw.js' : 'assets/[name]-[hash].js') },
      },
    },
  }),
);
