// The recipient: Debian's Chromium driven by Playwright.
import { requireFromPage } from './app.mjs';

const { chromium } = requireFromPage('playwright-core');

export function launchRecipientBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
}
