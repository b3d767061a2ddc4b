// The recipient: Debian's Chromium driven by Playwright.
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { requireFromPage } from './app.mjs';

const { chromium } = requireFromPage('playwright-core');

/** Chromium, in the given network namespace when one is named (its own side of a veth). */
export function launchRecipientBrowser({ netns } = {}) {
  return chromium.launch({ ...CHROMIUM_OPTIONS, executablePath: chromiumIn(netns) });
}

/** The same with a profile on disk (`profile`, a folder) that outlives the browser: a context. */
export function launchPersistentRecipient({ netns, profile }) {
  return chromium.launchPersistentContext(profile, { ...CHROMIUM_OPTIONS, executablePath: chromiumIn(netns), acceptDownloads: true });
}

function chromiumIn(netns) {
  if (!netns) return '/usr/bin/chromium';
  const dir = mkdtempSync(path.join(tmpdir(), 'ferryhold-browser-'));
  const executablePath = path.join(dir, 'chromium');
  writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${netns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  return executablePath;
}

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'];
const CHROMIUM_OPTIONS = { executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS };

/** Firefox's preferences for saving every download into `dir` without asking. */
export const firefoxDownloadPrefs = (dir) => ({
  'browser.download.dir': dir,
  'browser.download.folderList': 2,
  'browser.download.useDownloadDir': true,
  'browser.download.always_ask_before_handling_new_types': false,
  'browser.download.start_downloads_in_tmp_dir': false,
});

/**
 * A recipient in either engine, behind one small interface: Debian's Chromium
 * (Playwright) or Debian's Firefox ESR (puppeteer-core over WebDriver BiDi).
 * `prefs` adds Firefox preferences. open(link) gives a fresh private session on the link:
 *   page      goto/click/evaluate/waitForSelector, the same in both drivers
 *   text(sel) an element's text
 *   downloaded(n) the first n finished downloads as { name, file }
 */
export async function launchRecipient(engine, { persistent = false, prefs = {} } = {}) {
  if (engine === 'chromium' && persistent) {
    // A profile on disk: an off-the-record context keeps its origin-private files in memory.
    const profile = mkdtempSync(path.join(tmpdir(), 'ferryhold-chromium-profile-'));
    const context = await chromium.launchPersistentContext(profile, { ...CHROMIUM_OPTIONS, acceptDownloads: true });
    return {
      engine,
      open: (link) => chromiumSession(context, link, (page) => page.close()),
      async close() {
        await context.close();
        rmSync(profile, { recursive: true, force: true });
      },
    };
  }
  if (engine === 'chromium') {
    const browser = await launchRecipientBrowser();
    return {
      engine,
      async open(link, { viewport } = {}) {
        const context = await browser.newContext({ acceptDownloads: true, ...(viewport ? { viewport } : {}) });
        return chromiumSession(context, link, () => context.close());
      },
      close: () => browser.close(),
    };
  }
  const puppeteer = requireFromPage('puppeteer-core');
  const downloads = mkdtempSync(path.join(tmpdir(), 'ferryhold-firefox-downloads-'));
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    extraPrefsFirefox: { ...firefoxDownloadPrefs(downloads), ...prefs },
  });
  return {
    engine,
    async open(link) {
      for (const name of readdirSync(downloads)) rmSync(path.join(downloads, name), { force: true });
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      await page.goto(link);
      return session(page, () => context.close(), async (count) => {
        // Firefox writes "<name>.part" and renames it when the download is complete.
        const done = () => readdirSync(downloads).filter((name) => !name.endsWith('.part'));
        await waitUntil(() => done().length >= count && !readdirSync(downloads).some((n) => n.endsWith('.part')), 'the downloads');
        return done().map((name) => ({ name, file: path.join(downloads, name) }));
      });
    },
    async close() {
      await browser.close();
      rmSync(downloads, { recursive: true, force: true });
    },
  };
}

// A page of a Chromium context on the link; `close` ends it (the page, or its whole context).
async function chromiumSession(context, link, close) {
  const page = await context.newPage();
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  await page.goto(link);
  return session(page, () => close(page), async (count) => {
    await waitUntil(() => downloads.length >= count, 'the downloads');
    return Promise.all(downloads.map(async (d) => ({ name: d.suggestedFilename(), file: await d.path() })));
  });
}

function session(page, close, downloaded) {
  return {
    page,
    text: (selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector),
    downloaded,
    close,
  };
}

async function waitUntil(check, what, timeoutMs = 60_000) {
  const until = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** What the receive page ended with: { saved: [paths] }, or { error: its text }. Works with every driver's page. */
export const receivedOutcome = (page) =>
  page.evaluate(() =>
    window.__ferryholdReceived.then(
      (saved) => ({ saved }),
      (error) => ({ error: error.message }),
    ),
  );

/** Types a passphrase into the receive page's form and presses Open; works with every driver's page. */
export const submitPassphrase = (page, words) =>
  page.evaluate((w) => {
    document.querySelector('#passphrase-input').value = w;
    document.querySelector('#passphrase-open').click();
  }, words);
