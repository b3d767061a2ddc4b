// A recipient's browser as a user runs it, for the on-demand benchmarks: started
// from its own binary with a fresh profile on disk and nothing attached. Under
// automation the browsers do work a user's does not: under WebDriver BiDi,
// Firefox's parent kept a copy of every byte a service worker streamed, and
// Playwright's DevTools session has Chromium report every WebSocket frame.
// The page's test hooks make the user's choice (`?save=`, held `&wait=` ms).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { requireFromPage } from '../e2e/lib/app.mjs';
import { CHROMIUM_ARGS, firefoxDownloadPrefs } from '../e2e/lib/browser.mjs';

/**
 * Starts `engine` ('chromium' or 'firefox') on `link`; downloads land in `downloads`.
 * `debugPort` opens Chromium's DevTools port (for a profile; nothing attaches otherwise);
 * `netns` runs Chromium in that network namespace.
 */
export function startPlainBrowser(engine, link, { debugPort, netns } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), `ferryhold-${engine}-profile-`));
  const downloads = mkdtempSync(path.join(tmpdir(), `ferryhold-${engine}-downloads-`));
  let child;
  if (engine === 'firefox') {
    const prefs = {
      ...firefoxDownloadPrefs(downloads),
      'browser.shell.checkDefaultBrowser': false,
      'datareporting.policy.dataSubmissionEnabled': false,
    };
    writeFileSync(path.join(profile, 'user.js'), Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
    child = spawn('/usr/bin/firefox-esr', ['--headless', '--no-remote', '--profile', profile, link], { stdio: 'ignore', detached: true });
  } else {
    mkdirSync(path.join(profile, 'Default'));
    const prefs = { download: { default_directory: downloads, prompt_for_download: false } };
    writeFileSync(path.join(profile, 'Default', 'Preferences'), JSON.stringify(prefs));
    const debug = debugPort ? [`--remote-debugging-port=${debugPort}`] : [];
    const args = ['--headless=new', ...CHROMIUM_ARGS, ...debug, `--user-data-dir=${profile}`, link];
    child = netns
      ? spawn('ip', ['netns', 'exec', netns, '/usr/bin/chromium', ...args], { stdio: 'ignore', detached: true })
      : spawn('/usr/bin/chromium', args, { stdio: 'ignore', detached: true });
  }
  return {
    pid: child.pid,
    downloads,
    async close() {
      // The browser and its helpers, in a process group of their own: a helper
      // that outlives the browser still writes into the profile.
      const group = (signal) => {
        try {
          process.kill(-child.pid, signal);
          return true;
        } catch {
          return false;
        }
      };
      group('SIGTERM');
      // Killed after 10 s; past 15 s only zombies nobody reaps can be left.
      for (let waited = 0; group(0) && waited < 15_000; waited += 100) {
        if (waited === 10_000) group('SIGKILL');
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      rmSync(profile, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
      rmSync(downloads, { recursive: true, force: true });
    },
  };
}

// Waits in the app's page until `done(panel, percent)` holds, and answers with the
// page's clock then: the page is not polled over DevTools while a transfer runs, as
// each round trip costs the very cores being measured.
const WATCH = `(done) => new Promise((resolve) => {
  const look = () => {
    const panel = document.querySelector('.success-title, .error-title, .transfer-panel')?.className ?? '';
    const percent = parseInt(document.querySelector('.progress-text')?.textContent ?? '', 10) || 0;
    if (!done(panel, percent)) return false;
    observer.disconnect();
    resolve({ panel, at: performance.now() });
    return true;
  };
  const observer = new MutationObserver(look);
  if (!look()) observer.observe(document.body, { subtree: true, childList: true, characterData: true });
})`;

/**
 * Follows the app's share from its ring's first per cent to its outcome, sampling
 * `measure` (e.g. memory) every 100 ms along the way: { ms, outcome, first, peak }.
 */
export async function followShare(app, measure = () => 0) {
  const watch = (done) => app.evaluate(`(${WATCH})(${done})`);
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error('the transfer did not start')), 60_000)));
  const begun = await Promise.race([watch(`(panel, percent) => panel !== '' && (panel !== 'transfer-panel' || percent >= 1)`), late]).finally(() =>
    clearTimeout(timer),
  );
  const first = measure();
  let peak = first;
  const sampling = setInterval(() => (peak = Math.max(peak, measure())), 100);
  const ended = await watch(`(panel) => panel !== 'transfer-panel'`).finally(() => clearInterval(sampling));
  const outcome = ended.panel === 'success-title' ? 'ok' : ((await app.text('.error-title')) ?? ended.panel);
  return { ms: ended.at - begun.at, outcome, first, peak: Math.max(peak, measure()) };
}

const CDP = requireFromPage('chrome-remote-interface');

/**
 * The DevTools session of the page of a browser started with a debug port, reached
 * at `host`:`port` (a forwarder's, for a browser in another namespace).
 */
export async function pageAt(port, host = '127.0.0.1') {
  const page = (await CDP.List({ host, port })).find((t) => t.type === 'page');
  const url = new URL(page.webSocketDebuggerUrl);
  [url.hostname, url.port] = [host, String(port)];
  return CDP({ host, port, target: { ...page, webSocketDebuggerUrl: url.href } });
}

/** A CPU profile of a page over `seconds`, written to `file` (for DevTools); its 12 busiest functions by self time. */
export async function profilePage(client, file, seconds = 8) {
  await client.Profiler.enable();
  await client.Profiler.setSamplingInterval({ interval: 500 });
  await client.Profiler.start();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const { profile } = await client.Profiler.stop();
  writeFileSync(file, JSON.stringify(profile));
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  const counts = new Map();
  for (const id of profile.samples) counts.set(id, (counts.get(id) ?? 0) + 1);
  for (const [id, count] of counts) {
    const { functionName, url, lineNumber } = byId.get(id).callFrame;
    const key = `${functionName || '(anonymous)'} ${url ? `${path.basename(url)}:${lineNumber + 1}` : ''}`.trim();
    self.set(key, (self.get(key) ?? 0) + count);
  }
  const total = profile.samples.length;
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, 12).map(([key, count]) => `${((100 * count) / total).toFixed(1)} % ${key}`);
}
