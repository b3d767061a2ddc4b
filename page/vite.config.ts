import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// The build settings come from CMake (page-settings.json in the build tree).
function loadSettings(): Record<string, unknown> {
  const file = process.env.FERRYHOLD_SETTINGS;
  if (!file) throw new Error('FERRYHOLD_SETTINGS is not set: build the page through CMake');
  return JSON.parse(readFileSync(file, 'utf8'));
}

// Fills %NAME% placeholders of index.html from the settings.
function documentSettings(settings: Record<string, unknown>): Plugin {
  return {
    name: 'ferryhold-document-settings',
    transformIndexHtml(html) {
      return html.replace(/%([A-Z_]+)%/g, (whole, name: string) => {
        const value = settings[name];
        if (typeof value !== 'string') throw new Error(`index.html names unknown setting ${whole}`);
        return value;
      });
    },
  };
}

export default defineConfig(() => {
  const settings = loadSettings();
  return {
    plugins: [preact(), documentSettings(settings)],
    define: {
      __FERRYHOLD_SETTINGS__: JSON.stringify(settings),
      __FERRYHOLD_TEST_HOOKS__: JSON.stringify(settings.TEST_HOOKS === true),
    },
    build: {
      outDir: process.env.FERRYHOLD_DIST ?? 'dist',
      emptyOutDir: true,
      modulePreload: { polyfill: false },
      assetsInlineLimit: 0,
    },
    test: {
      dir: fileURLToPath(new URL('../tests/page', import.meta.url)),
      include: ['**/*.test.ts', '**/*.test.tsx'],
    },
  };
});
