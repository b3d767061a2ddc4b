// The receive page that the server serves as the sharing site: its own build,
// with the same settings and protocol modules as the app's page.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, mergeConfig, type Plugin } from 'vite';
import app from './vite.config';

// sha256sums.txt lists every file of the built site, so that anyone can compare
// what a server serves with a released build.
function siteChecksums(): Plugin {
  let outDir = '';
  return {
    name: 'ferryhold-site-checksums',
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      const lines = (readdirSync(outDir, { recursive: true, withFileTypes: true }) as import('node:fs').Dirent[])
        .filter((entry) => entry.isFile() && entry.name !== 'sha256sums.txt')
        .map((entry) => path.relative(outDir, path.join(entry.parentPath, entry.name)).split(path.sep).join('/'))
        .sort()
        .map((file) => `${createHash('sha256').update(readFileSync(path.join(outDir, file))).digest('hex')}  ${file}`);
      writeFileSync(path.join(outDir, 'sha256sums.txt'), lines.join('\n') + '\n');
    },
  };
}

export default defineConfig((env) =>
  mergeConfig((app as (e: typeof env) => object)(env), {
    plugins: [siteChecksums()],
    root: fileURLToPath(new URL('./receive', import.meta.url)),
    build: {
      outDir: process.env.FERRYHOLD_SITE ?? 'site',
      emptyOutDir: true,
      rollupOptions: {
        input: {
          index: fileURLToPath(new URL('./receive/index.html', import.meta.url)),
          quick: fileURLToPath(new URL('./receive/quick.html', import.meta.url)),
          send: fileURLToPath(new URL('./receive/send.html', import.meta.url)),
          sw: fileURLToPath(new URL('./src/receive/sw.ts', import.meta.url)),
        },
        // The service worker is served at the root (its scope) under a fixed name.
        output: { entryFileNames: (chunk: { name: string }) => (chunk.name === 'sw' ? 'sw.js' : 'assets/[name]-[hash].js') },
      },
    },
  }),
);
