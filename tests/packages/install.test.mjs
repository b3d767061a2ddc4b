// The packages as a user gets them: installed with apt in a clean Debian root
// ($FERRYHOLD_ROOT, made by root.sh), the server started the way its systemd unit
// starts it, the installed app on this test desktop, one file shared to Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchApp, waitFor } from '../e2e/lib/app.mjs';
import { launchRecipient } from '../e2e/lib/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ROOT = process.env.FERRYHOLD_ROOT;
const inRoot = (...args) => execFileSync('chroot', [ROOT, ...args], { encoding: 'utf8' });
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const report = [];

let server;
let serverLog = '';
let app;
let recipient;
// Anything that asks this address for an update is counted: an installed build has none to ask.
const updateAsks = [];
let updateListener;

before(async () => {
  execFileSync(path.join(here, 'root.sh'), ['mount', ROOT]);
  updateListener = createServer((socket) => {
    updateAsks.push(Date.now());
    socket.destroy();
  });
  await new Promise((resolve) => updateListener.listen(8443, '127.0.0.1', resolve));
  recipient = await launchRecipient('chromium');
});

after(async () => {
  await recipient?.close();
  await app?.close();
  if (server && server.exitCode === null) server.kill('SIGTERM');
  updateListener?.close();
  execFileSync(path.join(here, 'root.sh'), ['umount', ROOT]);
  if (report.length) console.log([`in ${inRoot('sh', '-c', '. /etc/os-release; echo $PRETTY_NAME').trim()}:`, ...report].join('\n'));
});

test('the unit is valid, and the server starts as it starts it: its own user, its options file, the installed site', async () => {
  const unit = '/lib/systemd/system/ferryhold-server.service';
  inRoot('systemd-analyze', 'verify', '--man=no', unit);
  const text = inRoot('cat', unit);
  const execStart = text.match(/^ExecStart=(.+)$/m)[1];
  assert.match(text, /^DynamicUser=yes$/m);
  assert.match(text, /^EnvironmentFile=\/etc\/default\/ferryhold-server$/m);
  // systemd's expansion: ${VAR} as one word, $VAR split at spaces; the shell does the same here.
  const command = `set -a; . /etc/default/ferryhold-server; exec ${execStart}`;
  server = spawn('chroot', ['--userspec=65534:65534', ROOT, 'sh', '-c', command], { stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (chunk) => (serverLog += chunk));
  server.stderr.on('data', (chunk) => (serverLog += chunk));
  await waitFor(() => serverLog.includes('listening') || server.exitCode !== null, 'the installed server to listen');
  assert.equal(server.exitCode, null, serverLog);
  const listening = JSON.parse(serverLog.split('\n').find((line) => line.includes('listening')));
  assert.equal(listening.site, '/usr/share/ferryhold-server/site');
  const page = await fetch('http://127.0.0.1:8787/quick');
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Ferryhold – receive files/);
});

test('the installed app shares one file to Chromium, byte-identical; it names its engine; it asks no update server', async () => {
  const started = Date.now();
  app = await launchApp({ chooser: false }); // a release build, without the chooser's test hook
  await waitFor(() => app.visibleWindows().length > 0, 'the tray icon', 30_000);
  report.push(`app start to tray icon: ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const installSeconds = Number(readFileSync(path.join(ROOT, 'tmp/install-finished'), 'utf8')) -
    Number(readFileSync(path.join(ROOT, 'tmp/install-started'), 'utf8'));
  report.push(`apt install of both packages: ${installSeconds.toFixed(1)} s`);
  const engine = await app.evaluate('navigator.userAgent.match(/QtWebEngine\\/\\S+ Chrome\\/\\S+/)[0]');
  report.push(`engine: ${engine}`);
  assert.match(engine, /^QtWebEngine\/6\.\d+\.\d+ Chrome\/\d+/);
  assert.ok(engine.startsWith(`${process.env.FERRYHOLD_ENGINE}.`), `${engine}, not ${process.env.FERRYHOLD_ENGINE}`);

  mkdirSync(path.join(ROOT, 'tmp/share'), { recursive: true });
  const bytes = randomBytes(8 * 1024 * 1024 + 3);
  writeFileSync(path.join(ROOT, 'tmp/share/Bericht.pdf'), bytes);
  await app.invoke('window.show');
  const link = await app.share(['/tmp/share/Bericht.pdf']);
  assert.match(link, /^http:\/\/127\.0\.0\.1:8787\/quick#/);
  const { page, downloaded, close } = await recipient.open(link);
  await page.waitForSelector('#offer:not([hidden])', { timeout: 30_000 });
  await page.click('#save-download');
  const [download] = await downloaded(1);
  assert.equal(download.name, 'Bericht.pdf');
  assert.equal(sha256(readFileSync(download.file)), sha256(bytes));
  await waitFor(() => app.text('.success-title'), '"Sent!" in the app', 30_000);
  await close();
  await app.evaluate(`document.querySelector('.success-panel .btn-primary').click()`);

  // As the menu entry or a file manager's "Open with" runs it: the running app shares the file.
  writeFileSync(path.join(ROOT, 'tmp/share/zweite.txt'), 'zwei');
  const second = spawnSync(path.join(here, 'in-root.sh'), ['/tmp/share/zweite.txt'], { encoding: 'utf8', timeout: 60_000 });
  assert.deepEqual([second.status, second.stderr], [0, '']);
  await waitFor(() => app.text('.share-panel .file-name'), 'the second share in the running app');
  assert.equal(await app.text('.share-panel .file-name'), 'zweite.txt');
  const desktopEntry = inRoot('cat', '/usr/share/applications/app.ferryhold.desktop');
  assert.match(desktopEntry, /^Exec=ferryhold %F$/m);
  // A build without an update server and key never asks one, whatever listens where the test build's would be.
  assert.deepEqual(updateAsks, []);
});
