// Whole shares over the relay, one after another: the app shares a small file,
// Chromium opens the link with the relay chosen, and both ends must reach their
// end within a bound. A set-up that hangs fails the run.
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, waitFor } from './app.mjs';
import { launchRecipientBrowser } from './browser.mjs';
import { startServer } from './server.mjs';

// Past the page's own 20 s connecting limit, so that a stuck page says where it stuck.
const SETUP_LIMIT_MS = 30_000;

/** Runs `count` relay shares; resolves with each one's duration in ms, or rejects at the first that hangs. */
export async function runRelaySetups(count, { onEach } = {}) {
  const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-setups-'));
  const file = path.join(work, 'small.bin');
  writeFileSync(file, randomBytes(4096));
  const server = await startServer();
  const app = await launchApp();
  const browser = await launchRecipientBrowser();
  const context = await browser.newContext({ acceptDownloads: true });
  const durations = [];
  const pageLog = [];
  const appLog = [];
  await app.client.Runtime.consoleAPICalled(({ args }) =>
    appLog.push(`${Date.now()} ${args.map((a) => a.value ?? a.description ?? '').join(' ').slice(0, 300)}`),
  );
  let page;
  try {
    await app.invoke('window.show');
    for (let round = 1; round <= count; round++) {
      const started = Date.now();
      const url = new URL(await app.share([file], { what: `the link of set-up ${round}` }));
      url.search = '?relay&save=memory';
      appLog.length = 0;
      pageLog.length = 0;
      page = await context.newPage();
      page.on('console', (message) => pageLog.push(`${Date.now()} ${message.text()}`));
      await page.goto(url.href);
      const what = `set-up ${round} of ${count} to finish`;
      const status = await waitFor(
        () => page.evaluate(() => document.querySelector('#status')?.className === 'info' ? null : document.querySelector('#status')?.textContent),
        what,
        SETUP_LIMIT_MS,
      );
      if (status !== '1 file received.') throw new Error(`set-up ${round}: the page shows "${status}"`);
      await waitFor(() => app.text('.success-title'), `"Sent!" in set-up ${round}`, SETUP_LIMIT_MS);
      durations.push(Date.now() - started);
      onEach?.(round, durations.at(-1));
      await page.close();
      await app.evaluate(`document.querySelector('.success-panel .btn-primary').click()`);
      await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone');
    }
    return durations;
  } catch (error) {
    // What each end last did, for the one set-up that did not finish.
    const status = await page?.evaluate(() => document.querySelector('#status')?.textContent).catch(() => '?');
    const panel = await app.evaluate(`document.querySelector('main')?.innerText`).catch(() => '?');
    console.error(`page: ${status}\napp: ${panel}\n--- server\n${server.log.slice(-4000)}\n--- page\n${pageLog.join('\n')}\n--- app\n${appLog.slice(-80).join('\n')}`);
    throw error;
  } finally {
    await browser.close().catch(() => {});
    await app.close();
    await server.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
