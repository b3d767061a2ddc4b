// Starts the real app on the test desktop and drives its page over the
// DevTools Protocol (Qt WebEngine's remote debugging, a Qt variable).
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { setTimeout as sleep } from 'node:timers/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const requireFromPage = createRequire(path.join(here, '../../../page/package.json'));
const CDP = requireFromPage('chrome-remote-interface');

export const APP_BINARY = process.env.FERRYHOLD_BINARY;
if (!APP_BINARY) throw new Error('FERRYHOLD_BINARY is not set');

let nextPort = 9400;

export async function waitFor(check, what, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** Position and size of an X window, as the X server has it. */
export function windowGeometry(id) {
  const text = execFileSync('xdotool', ['getwindowgeometry', String(id)], { encoding: 'utf8' });
  const [, x, y] = text.match(/Position: (-?\d+),(-?\d+)/);
  const [, width, height] = text.match(/Geometry: (\d+)x(\d+)/);
  return { x: Number(x), y: Number(y), width: Number(width), height: Number(height) };
}

function windowsOfPid(pid, onlyVisible) {
  try {
    const args = ['search', ...(onlyVisible ? ['--onlyvisible'] : []), '--pid', String(pid)];
    return execFileSync('xdotool', args, { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

/**
 * Starts the app. `chooser`: the build answers its file chooser from a file (a test
 * build's hook); a release build has no such hook, and its files are set on the
 * page's input through DevTools instead.
 */
export async function launchApp({ env = {}, args = [], chooser: hooked = true } = {}) {
  const port = nextPort++;
  const chooser = path.join(tmpdir(), `ferryhold-chooser-${process.pid}-${port}`);
  const child = spawn(APP_BINARY, args, {
    env: {
      ...process.env,
      FERRYHOLD_TEST_CHOOSER: chooser,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  child.stdout.resume();
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

  const target = await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`app exited early (${child.exitCode}): ${stderr}`);
    try {
      const targets = await CDP.List({ host: '127.0.0.1', port });
      return targets.find((t) => t.type === 'page' && t.url.startsWith('ferryhold://'));
    } catch {
      return undefined;
    }
  }, 'the app page');
  const client = await CDP({ host: '127.0.0.1', port, target });
  await client.Runtime.enable();

  const app = {
    child,
    client,
    exited,
    get stderr() {
      return stderr;
    },
    /** Evaluates an expression in the page and returns its value (promises awaited). */
    async evaluate(expression) {
      const { result, exceptionDetails } = await client.Runtime.evaluate({
        expression,
        awaitPromise: true,
        returnByValue: true,
      });
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
      return result.value;
    },
    /** Calls a host command from the page: {ok, value} or {ok: false, error}. */
    invoke(command, args) {
      return app.evaluate(
        `window.__FERRYHOLD__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})})` +
          `.then(value => ({ ok: true, value }), error => ({ ok: false, error }))`,
      );
    },
    /**
     * Chooses files (or a folder) in the page's file input through the app's own
     * file chooser, as the user's picker would: the input is clicked, and the
     * chooser answers with `paths` (see launchApp).
     */
    async pickFiles(selector, paths) {
      if (!hooked) {
        const { root } = await client.DOM.getDocument();
        const { nodeId } = await client.DOM.querySelector({ nodeId: root.nodeId, selector });
        if (!nodeId) throw new Error(`no element ${selector}`);
        return client.DOM.setFileInputFiles({ nodeId, files: paths });
      }
      writeFileSync(chooser, paths.map((file) => path.resolve(file)).join('\n'));
      const { exceptionDetails } = await client.Runtime.evaluate({
        expression: `document.querySelector(${JSON.stringify(selector)}).click()`,
        userGesture: true,
      });
      if (exceptionDetails) throw new Error(`no element ${selector}`);
      await waitFor(() => !existsSync(chooser), 'the file chooser');
    },
    /**
     * Shares files as a user would (picked, a folder picked, or dropped on the drop
     * zone) and returns the link shown, as a full URL.
     */
    async share(paths, { drop = false, folder = false, what = 'the share link' } = {}) {
      if (drop) await app.dropFiles('.dropzone', paths);
      else await app.pickFiles(folder ? '#folderInput' : 'input[type=file]:not(#folderInput)', paths);
      const shown = await waitFor(() => app.text('.link-text'), what);
      return shown.startsWith('http') ? shown : `https://${shown}`;
    },
    /**
     * Opens "Receive files…" from the drop zone, points the request at `folder` (when
     * given) and returns its link, as a full URL.
     */
    async openRequest(folder) {
      await waitFor(() => app.evaluate(`!!document.querySelector('.request-link')`), 'the drop zone');
      await app.evaluate(`document.querySelector('.request-link').click()`);
      const shown = await waitFor(() => app.text('.request-panel .link-text'), 'the request link');
      if (folder) await app.evaluate(`window.__ferryholdRequest.folder = ${JSON.stringify(folder)}`);
      return shown.startsWith('http') ? shown : `https://${shown}`;
    },
    /** Types the next share's passphrase into the drop zone's field. */
    setPassphrase(words) {
      return app.evaluate(`(() => {
        const input = document.querySelector('#share-passphrase');
        input.value = ${JSON.stringify(words)};
        input.dispatchEvent(new Event('input', { bubbles: true }));
      })()`);
    },
    /** Picks an option of a select in the window, as the user would (once the window shows it). */
    async choose(selector, value) {
      await waitFor(() => app.evaluate(`!!document.querySelector(${JSON.stringify(selector)})`), selector);
      return app.evaluate(`(() => {
        const select = document.querySelector(${JSON.stringify(selector)});
        select.value = ${JSON.stringify(value)};
        select.dispatchEvent(new Event('change', { bubbles: true }));
      })()`);
    },
    /** Drags files or folders from the desktop and drops them on an element's centre. */
    async dropFiles(selector, paths) {
      const at = await app.evaluate(`(() => {
        const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      })()`);
      const data = { items: [], files: paths, dragOperationsMask: 1 };
      for (const type of ['dragEnter', 'dragOver', 'drop']) await client.Input.dispatchDragEvent({ type, ...at, data });
    },
    /** The text of the first element matching a selector, or null. */
    text(selector) {
      return app.evaluate(`document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
    },
    /** X11 windows of this process that are mapped (visible), tray icon included. */
    visibleWindows() {
      return windowsOfPid(child.pid, true);
    },
    /** The popup's X window: the 360 x 620 one, mapped or not. */
    popupWindow() {
      return windowsOfPid(child.pid, false).find((id) => {
        const { width, height } = windowGeometry(id);
        return width === 360 && height === 620;
      });
    },
    popupVisible() {
      const popup = app.popupWindow();
      return popup !== undefined && app.visibleWindows().includes(popup);
    },
    async close() {
      await client.close().catch(() => {});
      if (child.exitCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
  try {
    await waitFor(() => app.evaluate(`document.readyState === 'complete' && !!window.__FERRYHOLD__`), 'the page to load');
  } catch (error) {
    // An app that ends by itself right at start (an update installing) is handed back as it is.
    const ended = await Promise.race([exited.then(() => true), sleep(2000).then(() => false)]);
    if (!ended) throw error;
  }
  return app;
}

/**
 * Waits for "Sent!" in the app and presses "Share More", back to the drop zone.
 * `explain`, when given, adds to the error what the sender saw.
 */
export async function finishShare(app, explain) {
  try {
    await waitFor(() => app.text('.success-title'), '"Sent!" in the app', 30_000);
  } catch (error) {
    if (!explain) throw error;
    throw new Error(`${error.message}; the window shows "${await app.evaluate('document.body.innerText')}"\n${explain()}`);
  }
  await app.evaluate(`document.querySelector('.success-panel .btn-primary').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone again');
}
