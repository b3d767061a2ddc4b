// The recipient: Debian's Chromium driven by Playwright.
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { requireFromPage } from './app.mjs';

const { chromium } = requireFromPage('playwright-core');

/** Chromium, in the given network namespace when one is named (its own side of a veth). */
export function launchRecipientBrowser({ netns } = {}) {
  let executablePath = '/usr/bin/chromium';
  if (netns) {
    const dir = mkdtempSync(path.join(tmpdir(), 'ferryhold-browser-'));
    executablePath = path.join(dir, 'chromium');
    writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${netns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  }
  return chromium.launch({
    executablePath,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
}
