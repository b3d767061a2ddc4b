// The rig for faults on a real link: the app and the server in one network
// namespace, the recipient's Chromium in another, joined by a veth that nftables
// can cut. Shared by the fault and the resume suites (run through desktop.sh --peer).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchApp, waitFor } from './app.mjs';
import { launchRecipientBrowser } from './browser.mjs';
import { startServer } from './server.mjs';

export const MiB = 1024 * 1024;

// The receive page's texts, as the recipient reads them.
export const PAGE = {
  senderGone: 'The sender closed the connection.',
  senderCancelled: 'The sender cancelled the transfer.',
  cancelled: 'Cancelled. Nothing more will be received.',
  serverLost: 'The connection to the server was lost. Check your network, then open the link again.',
  peerLost: 'The connection to the sender was lost. Check your network, then open the link again.',
  stalled: 'Nothing has arrived from the sender for 30 seconds. Check your network, then open the link again.',
  shareEnded: 'This share has ended: the sender cancelled it or closed Ferryhold. Ask them to share the files again.',
  busy: 'Someone else is already receiving this share. Ask the sender to share the files again for you.',
  reconnecting: 'The connection to the sender was lost. Reconnecting…',
  resumed: 'Resumed after the connection was lost.',
};

// The sender's window while it waits for a lost recipient.
export const WAITING_FOR_RETURN = 'Connection lost. Waiting for the recipient to come back…';

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

export async function sha256(file) {
  const hash = createHash('sha256');
  for await (const piece of createReadStream(file)) hash.update(piece);
  return hash.digest('hex');
}

export class FaultRig {
  constructor() {
    this.ns = process.env.FERRYHOLD_PEER_NS;
    if (!this.ns) throw new Error('run through desktop.sh --peer');
    this.work = mkdtempSync(path.join(tmpdir(), 'ferryhold-faults-'));
    this.server = this.forwarder = this.app = this.browser = undefined;
    // Where the recipient's side reaches a server (the app's own by default).
    this.recipientServer = '10.77.0.1:8787';
  }

  async start() {
    this.server = await this.startServer();
    // The recipient's side reaches the server at 127.0.0.1:8787, as the built link
    // says, through a forwarder in its own namespace, so its traffic crosses the veth.
    this.forwarder = spawn(
      'ip',
      ['netns', 'exec', this.ns, 'socat', 'TCP-LISTEN:8787,bind=127.0.0.1,fork,reuseaddr', `TCP:${this.recipientServer}`],
      { stdio: 'ignore' },
    );
    this.app = await launchApp();
    await this.app.invoke('window.show');
  }

  async stop() {
    await this.browser?.close().catch(() => {});
    await this.app?.close();
    await this.server?.stop();
    this.forwarder?.kill();
    rmSync(this.work, { recursive: true, force: true });
  }

  startServer() {
    return startServer({ address: '0.0.0.0' });
  }

  async restartServer(signal) {
    await this.server.stop(signal);
    this.server = await this.startServer();
  }

  nft(...args) {
    execFileSync('ip', ['netns', 'exec', this.ns, 'nft', ...args]);
  }

  /** Drops every packet on the veth, both ways. */
  cutLink() {
    this.nft('add table inet fault');
    this.nft('add chain inet fault in { type filter hook input priority 0 ; policy accept ; }');
    this.nft('add chain inet fault out { type filter hook output priority 0 ; policy accept ; }');
    this.nft('add rule inet fault in iifname "v1" drop');
    this.nft('add rule inet fault out oifname "v1" drop');
  }

  healLink() {
    this.nft('delete table inet fault');
  }

  writeRandom(name, size) {
    const file = path.join(this.work, name);
    writeFileSync(file, '');
    for (let left = size; left > 0; left -= 8 * MiB) writeFileSync(file, randomBytes(Math.min(left, 8 * MiB)), { flag: 'a' });
    return file;
  }

  /** Kills every Chromium process of the recipient's namespace at once, as a crash would. */
  killBrowser() {
    const pids = execFileSync('ip', ['netns', 'pids', this.ns], { encoding: 'utf8' }).split('\n').filter(Boolean);
    for (const pid of pids) {
      let name = '';
      try {
        name = readFileSync(`/proc/${pid}/comm`, 'utf8');
      } catch {
        continue;
      }
      if (name.startsWith('chrom')) process.kill(Number(pid), 'SIGKILL');
    }
    this.browser = undefined;
  }

  async freshBrowser() {
    await this.browser?.close().catch(() => {});
    this.browser = await launchRecipientBrowser({ netns: this.ns });
  }

  /** The app's window as its user sees it: the panel and its text. */
  appView() {
    return this.app.evaluate(`(() => {
      const q = (s) => document.querySelector(s);
      if (q('.error-panel')) return { panel: 'error', text: q('.error-message').textContent };
      if (q('.success-panel')) return { panel: 'finished', text: q('.success-subtitle').textContent };
      if (q('.transfer-panel.interrupted')) return { panel: 'interrupted', text: q('.transfer-status').textContent, percent: parseInt(q('.progress-text').textContent, 10) };
      if (q('.transfer-panel')) return { panel: 'transferring', text: q('.progress-text').textContent, note: q('.transfer-note')?.textContent ?? '' };
      if (q('.share-panel')) return { panel: 'waiting', text: q('.share-status').textContent.trim() };
      return { panel: 'idle', text: '' };
    })()`);
  }

  async pageView(page) {
    return page.evaluate(() => {
      const status = document.querySelector('#status');
      return { kind: status.className, text: status.textContent, route: document.querySelector('#route')?.textContent ?? '' };
    });
  }

  /** Shares the files and opens the link (with `search`) in the recipient's browser; resolves once the ring passes `percent`. */
  async startShare(files, { relay, percent = 5, search = relay ? '?relay&save=memory' : '?save=memory', beforeOpen }) {
    const url = new URL(await this.app.share(files));
    beforeOpen?.();
    // Files kept whole and saved one by one, so that each can be compared.
    url.search = search;
    const context = await this.browser.newContext({ acceptDownloads: true });
    const page = await context.newPage();
    const downloads = [];
    page.on('download', (download) => downloads.push(download));
    await page.goto(url.href);
    if (percent !== null) await this.ringPast(percent);
    return { page, context, url, downloads };
  }

  ringPast(percent) {
    return waitFor(async () => {
      const view = await this.appView();
      return view.panel === 'finished' || (view.panel === 'transferring' && parseInt(view.text, 10) >= percent);
    }, `the transfer past ${percent} %`, 120_000);
  }

  /**
   * What the page saved is exactly `sources`, byte for byte; with none, nothing was
   * saved as complete. Files that end close together may start their downloads in
   * either order.
   */
  async expectSaved(downloads, sources) {
    if (sources.length > 0) await waitFor(() => downloads.length >= sources.length, 'the downloads', 30_000);
    else await sleep(1000); // a save would come right after the page's last word
    assert.equal(downloads.length, sources.length, 'files saved');
    const names = downloads.map((download) => download.suggestedFilename());
    assert.deepEqual([...names].sort(), sources.map((source) => path.basename(source)).sort());
    for (const source of sources) {
      const download = downloads[names.indexOf(path.basename(source))];
      assert.equal(await sha256(await download.path()), await sha256(source), `${source} arrived changed`);
    }
  }

  /** Waits until the app's window shows `panel` (and a text matching `text`); returns the view. */
  async appShows(panel, text, limitS) {
    const view = await waitFor(async () => {
      const v = await this.appView();
      return v.panel === panel ? v : undefined;
    }, `the app to show ${panel}`, limitS * 1000);
    if (text !== undefined) assert.match(view.text, text instanceof RegExp ? text : new RegExp(`^${escape(text)}$`));
    return view;
  }

  async pageShows(page, texts, limitS, kind = 'error') {
    const allowed = [texts].flat();
    let last = null;
    const view = await waitFor(async () => {
      const v = (last = await this.pageView(page).catch(() => null));
      return v && v.kind === kind && (kind !== 'info' || allowed.includes(v.text)) ? v : undefined;
    }, `the page to show one of ${allowed}`, limitS * 1000).catch((error) => {
      throw new Error(`${error.message}; it shows ${JSON.stringify(last)}`);
    });
    assert.ok(allowed.includes(view.text), `the page shows "${view.text}"`);
    return view;
  }

  async backToIdle() {
    const view = await this.appView();
    const button = {
      error: '.error-panel .btn-primary',
      finished: '.success-panel .btn-primary',
      transferring: '.transfer-panel .btn-text',
      interrupted: '.transfer-panel .btn-text',
      waiting: '.share-panel .btn-text',
    }[view.panel];
    if (button) await this.app.evaluate(`document.querySelector(${JSON.stringify(button)}).click()`);
    await waitFor(async () => (await this.appView()).panel === 'idle', 'the drop zone');
  }
}
