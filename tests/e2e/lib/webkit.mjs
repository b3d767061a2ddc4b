// WebKitGTK as a recipient: its MiniBrowser driven by WebKit's own WebDriver
// (WebKitWebDriver, from webkit2gtk-driver) over the W3C protocol's plain HTTP.
// The engine Safari uses; this build of it has no WebRTC.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { waitFor } from './app.mjs';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
let nextPort = 4444;

/**
 * The driver, and a browser per session. Downloads land in a folder of the
 * driver's own home: `downloaded(n)` waits for n finished ones.
 */
export async function launchWebKit() {
  const home = mkdtempSync(path.join(tmpdir(), 'ferryhold-webkit-'));
  const downloads = path.join(home, 'Downloads');
  mkdirSync(path.join(home, '.config'), { recursive: true });
  mkdirSync(downloads);
  // GLib's download folder, which WebKit saves into when nobody asks the user.
  writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  const port = nextPort++;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_DATA_HOME: path.join(home, '.local/share') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  driver.stdout.on('data', (chunk) => (log += chunk));
  driver.stderr.on('data', (chunk) => (log += chunk));
  const base = `http://127.0.0.1:${port}`;

  async function call(method, route, body) {
    const response = await fetch(base + route, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const { value } = await response.json();
    if (!response.ok) throw new Error(`WebDriver ${method} ${route}: ${value?.error}: ${value?.message}`);
    return value;
  }
  await waitFor(() => call('GET', '/status').then((v) => v?.ready, () => false), 'WebKitWebDriver');

  return {
    log: () => log,
    downloadFolder: downloads,
    /** A new browser on `link`, at `width` × `height` when given. */
    async open(link, { width, height } = {}) {
      for (const name of readdirSync(downloads)) rmSync(path.join(downloads, name), { force: true, recursive: true });
      const { sessionId } = await call('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
      });
      const at = `/session/${sessionId}`;
      await call('POST', `${at}/timeouts`, { script: 300_000 });
      if (width) await call('POST', `${at}/window/rect`, { width, height });
      await call('POST', `${at}/url`, { url: link });
      const page = {
        /** Calls `fn` in the page with JSON arguments; its promise is awaited, its exception thrown here. */
        async evaluate(fn, ...args) {
          const script = `const done = arguments[arguments.length - 1];
            Promise.resolve().then(() => (${fn})(...Array.from(arguments).slice(0, -1)))
              .then((value) => done({ value }), (error) => done({ error: String(error) }));`;
          const result = await call('POST', `${at}/execute/async`, { script, args });
          if (result?.error) throw new Error(result.error);
          return result?.value;
        },
        /** Clicks the element as a user's pointer would. */
        async click(selector) {
          const element = await call('POST', `${at}/element`, { using: 'css selector', value: selector });
          await call('POST', `${at}/element/${Object.values(element)[0]}/click`, {});
        },
        /** Chooses a file in a file input, as WebDriver types a path into one. */
        async upload(selector, file) {
          const element = await call('POST', `${at}/element`, { using: 'css selector', value: selector });
          await call('POST', `${at}/element/${Object.values(element)[0]}/value`, { text: file });
        },
        waitForSelector: (selector, timeoutMs = 20_000) =>
          waitFor(() => page.evaluate((s) => !!document.querySelector(s), selector), selector, timeoutMs),
        /** The visible part of the page as PNG bytes. */
        screenshot: async () => Buffer.from(await call('GET', `${at}/screenshot`), 'base64'),
        rect: () => call('GET', `${at}/window/rect`),
      };
      return {
        page,
        text: (selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector),
        /** The first n finished downloads as { name, file }. */
        async downloaded(count) {
          // WebKit writes "<name>.wkdownload" (or a hidden partial file) and renames it when complete.
          const done = () => readdirSync(downloads).filter((name) => !name.startsWith('.') && !name.endsWith('.wkdownload'));
          await waitFor(() => done().length >= count && done().length === readdirSync(downloads).length, 'the downloads', 120_000);
          return done().map((name) => ({ name, file: path.join(downloads, name) }));
        },
        close: () => call('DELETE', at).catch(() => {}),
      };
    },
    async close() {
      driver.kill('SIGTERM');
      await new Promise((resolve) => (driver.exitCode !== null ? resolve() : driver.on('exit', resolve)));
      rmSync(home, { recursive: true, force: true });
    },
  };
}
