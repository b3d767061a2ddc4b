// Two devices and a server, each a host of its own (desktop.sh --devices): the
// real app on the desktop, ferryhold-server over TLS on share.test with a
// certificate from the test CA, and a phone-sized browser on the phone. The app
// finds its server through its Settings view at run time, as a user would set
// it; the phone opens the link read from the QR code on the window's pixels.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP_BINARY, finishShare, launchApp, requireFromPage, waitFor } from './lib/app.mjs';
import { CHROMIUM_ARGS, firefoxDownloadPrefs } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const { chromium } = requireFromPage('playwright-core');
const here = path.dirname(fileURLToPath(import.meta.url));
const TLS = path.join(here, '../fixtures/tls');
const SERVER_NS = process.env.FERRYHOLD_SERVER_NS;
const PHONE_NS = process.env.FERRYHOLD_PHONE_NS;
if (!SERVER_NS || !PHONE_NS) throw new Error('run through desktop.sh --devices');

const PHONE = { width: 390, height: 844 };
// The Settings view is saved here when asked, for docs/.
const SHOTS = process.env.FERRYHOLD_SCREENSHOTS;
const MiB = 1024 * 1024;
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-devices-'));
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// What the Settings view and the share window say, word for word.
const TEXT = {
  tested: (url) => new RegExp(`^Connected to ${url.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}: round trip \\d+ ms$`),
  saved: (site) => `Saved. The next share goes through ${site}.`,
  untrusted:
    "The server's certificate is not trusted (self-signed certificate): add its CA to this computer's trust store",
  refused: 'Connection refused by share.test:9: no server is listening there',
  notFound: "The server's name was not found: nowhere.test",
  notHttps: 'Use https: recipients\' browsers decrypt only on secure pages (http is for this computer only)',
  notAddress: 'Not a server address: use https://host or https://host:port, with nothing after the host and port',
};

let app;
const servers = [];
let phoneHome;
let chromiumPhone;
let firefoxPhone;
const file = path.join(work, 'holiday.mov');

/** A program that runs in the phone's network namespace with the phone's home. */
function inPhone(binary) {
  const wrapper = path.join(work, `phone-${path.basename(binary)}`);
  writeFileSync(wrapper, `#!/bin/sh\nexport HOME=${phoneHome}\nexec ip netns exec ${PHONE_NS} ${binary} "$@"\n`, { mode: 0o755 });
  return wrapper;
}

/** An NSS certificate database trusting the test CA, as a user who added it would have. */
function trustTestCa(dir) {
  mkdirSync(dir, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${dir}`, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', `sql:${dir}`, '-A', '-t', 'C,,', '-n', 'Ferryhold Test CA', '-i', path.join(TLS, 'ca.pem')]);
}

before(async () => {
  writeFileSync(file, randomBytes(6 * MiB + 123));
  phoneHome = path.join(work, 'phone-home');
  trustTestCa(path.join(phoneHome, '.pki/nssdb'));

  // A certificate nobody trusts, for the same name.
  const selfSigned = path.join(work, 'self-signed');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=share.test', '-addext', 'subjectAltName=DNS:share.test', '-keyout', `${selfSigned}.key`, '-out', `${selfSigned}.pem`],
  { stdio: 'ignore' });
  const tls = (name) => ['--cert', path.join(TLS, `${name}.pem`), '--key', path.join(TLS, `${name}.key`)];
  for (const [port, args] of [
    [443, tls('share.test')],
    [8443, tls('share.test')], // other.test: the same certificate names it too
    [9443, ['--cert', `${selfSigned}.pem`, '--key', `${selfSigned}.key`]],
  ])
    servers.push(await startServer({ netns: SERVER_NS, address: '0.0.0.0', port, args }));

  // OpenSSL's own variable stands in for the system's trust store, to which a user adds their CA.
  app = await launchApp({ env: { SSL_CERT_FILE: path.join(TLS, 'ca.pem') } });
  await app.invoke('window.show');
  chromiumPhone = await chromium.launch({ executablePath: inPhone('/usr/bin/chromium'), args: CHROMIUM_ARGS });
});

after(async () => {
  await chromiumPhone?.close().catch(() => {});
  await firefoxPhone?.close().catch(() => {});
  await app?.close();
  for (const server of servers) await server.stop();
  rmSync(work, { recursive: true, force: true });
});

// ---- the Settings view, driven as a user would ----

async function openSettings() {
  if (!(await app.evaluate(`!!document.querySelector('#settings-server')`))) {
    // From wherever an earlier test left the window: back to the drop zone first.
    await app.evaluate(`document.querySelector('.success-panel .btn-primary, .error-panel .btn-primary, .main .btn-text:not(.settings-link):not(.request-link)')?.click()`);
    await waitFor(() => app.evaluate(`!!document.querySelector('.settings-link')`), 'the drop zone');
    await app.evaluate(`document.querySelector('.settings-link').click()`);
    await waitFor(() => app.evaluate(`!!document.querySelector('#settings-server')`), 'the Settings view');
  }
}

async function typeServer(address) {
  // The view takes input once it has read the current setting.
  await waitFor(() => app.evaluate(`document.querySelector('#settings-server')?.disabled === false`), 'the current setting');
  await app.evaluate(`(() => { const input = document.querySelector('#settings-server'); input.focus(); input.select(); })()`);
  await app.client.Input.insertText({ text: address });
}

/** Presses a button of the Settings view and returns the status line it leads to. */
async function press(id) {
  const outcome = () => app.evaluate(`Number(document.querySelector('#settings-status').dataset.outcome)`);
  const before = await outcome();
  await waitFor(() => app.evaluate(`document.querySelector('#${id}').disabled === false`), `${id} to be enabled`);
  await app.evaluate(`document.querySelector('#${id}').click()`);
  return waitFor(async () => {
    const status = await app.text('#settings-status');
    return (await outcome()) > before && status !== 'Testing…' ? status : undefined;
  }, `the outcome of ${id}`, 30_000);
}

async function useServer(address) {
  await openSettings();
  await typeServer(address);
  const saved = await press('settings-save');
  await app.evaluate(`document.querySelector('#settings-back').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone');
  return saved;
}

async function screenshot(file) {
  const { data } = await app.client.Page.captureScreenshot({ format: 'png' });
  writeFileSync(file, Buffer.from(data, 'base64'));
  return file;
}

/** The link in the QR code the window shows, read from its pixels. */
async function linkFromQrCode() {
  await waitFor(() => app.evaluate(`!!document.querySelector('.qr-container canvas, .qr-container svg, .qr-container img')`), 'the QR code');
  const shot = await screenshot(path.join(work, 'window.png'));
  return execFileSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8' }).trim();
}

async function receiveOnPhone(link, { firefox = false } = {}) {
  const page = firefox ? await firefoxPage() : await chromiumPhone.newContext({ viewport: PHONE, acceptDownloads: true }).then((c) => c.newPage());
  const downloads = [];
  if (!firefox) page.on('download', (download) => downloads.push(download));
  await page.goto(link);
  await page.waitForSelector('#offer:not([hidden])', { timeout: 30_000 });
  await page.click('#save-download');
  await page.waitForFunction(() => /received|could not|failed/i.test(document.querySelector('#status')?.textContent ?? ''), {
    timeout: 120_000,
  });
  const status = await page.evaluate(() => document.querySelector('#status').textContent);
  const route = await page.evaluate(() => document.querySelector('#route').textContent);
  let saved;
  if (firefox) {
    saved = await waitFor(() => {
      const done = execFileSync('ls', [firefoxDownloads], { encoding: 'utf8' }).split('\n').filter((n) => n && !n.endsWith('.part'));
      return done.length === 1 ? path.join(firefoxDownloads, done[0]) : undefined;
    }, 'the download in Firefox', 60_000);
  } else {
    await waitFor(() => downloads.length === 1, 'the download');
    saved = await downloads[0].path();
  }
  await page.close();
  return { status, route, saved };
}

// Firefox on the phone: started in the phone's namespace with a profile that
// trusts the test CA. Its WebDriver BiDi port is on the phone's loopback: the
// wrapper carries it to this host's loopback through a Unix socket (files are
// shared by every namespace).
const FIREFOX_BIDI_PORT = 9333;
function firefoxInPhone() {
  const wrapper = path.join(work, 'phone-firefox');
  const socket = path.join(work, 'firefox-bidi.sock');
  writeFileSync(
    wrapper,
    `#!/bin/bash
export HOME=${phoneHome}
ip netns exec ${PHONE_NS} socat UNIX-LISTEN:${socket},fork TCP:127.0.0.1:${FIREFOX_BIDI_PORT} &
inner=$!
socat TCP-LISTEN:${FIREFOX_BIDI_PORT},bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:${socket} &
outer=$!
trap 'kill $inner $outer 2>/dev/null' EXIT
ip netns exec ${PHONE_NS} /usr/bin/firefox-esr "$@"
`,
    { mode: 0o755 },
  );
  return wrapper;
}

let firefoxDownloads;
async function firefoxPage() {
  if (!firefoxPhone) {
    const puppeteer = requireFromPage('puppeteer-core');
    const profile = path.join(work, 'firefox-profile');
    trustTestCa(profile);
    firefoxDownloads = path.join(work, 'firefox-downloads');
    mkdirSync(firefoxDownloads);
    firefoxPhone = await puppeteer.launch({
      browser: 'firefox',
      executablePath: firefoxInPhone(),
      headless: true,
      userDataDir: profile,
      debuggingPort: FIREFOX_BIDI_PORT,
      extraPrefsFirefox: firefoxDownloadPrefs(firefoxDownloads),
    });
  }
  const page = await firefoxPhone.newPage();
  await page.setViewport(PHONE);
  return page;
}

// ---- the suite ----

test('the Settings view refuses what is not an https server, and changes nothing', async () => {
  await openSettings();
  const before = await app.invoke('settings.get');
  for (const [address, refusal] of [
    ['http://share.test', TEXT.notHttps],
    ['share.test', TEXT.notAddress],
    ['https://share.test/some/path', TEXT.notAddress],
  ]) {
    await typeServer(address);
    assert.equal(await press('settings-save'), refusal, address);
    assert.equal(await press('settings-test'), refusal, address);
  }
  assert.deepEqual(await app.invoke('settings.get'), before);
});

test('"Test connection" reports the round trip or the exact failure', async () => {
  await openSettings();
  for (const [address, expected] of [
    ['https://share.test', TEXT.tested('wss://share.test/signal')],
    ['https://other.test:8443', TEXT.tested('wss://other.test:8443/signal')],
    ['https://share.test:9443', TEXT.untrusted],
    ['https://share.test:9', TEXT.refused],
    ['https://nowhere.test', TEXT.notFound],
  ]) {
    await typeServer(address);
    const status = await press('settings-test');
    if (expected instanceof RegExp) assert.match(status, expected, address);
    else assert.equal(status, expected, address);
    if (SHOTS && address === 'https://share.test:9443') await screenshot(path.join(SHOTS, 'settings.png'));
  }
});

for (const relay of [false, true]) {
  test(`a file reaches the phone's Chromium through https://share.test over ${relay ? 'the relay' : 'the direct path'}, from the QR code`, async () => {
    assert.equal(await useServer('https://share.test'), TEXT.saved('https://share.test'));
    const shown = await app.share([file]);
    const scanned = await linkFromQrCode();
    assert.equal(scanned, shown);
    assert.match(scanned, /^https:\/\/share\.test\/quick#[A-Za-z0-9_-]{43},[0-9a-f]{8},R$/);
    const url = new URL(scanned);
    if (relay) url.search = '?relay';
    const received = await receiveOnPhone(url.href);
    assert.equal(received.status, '1 file received.');
    assert.match(received.route, relay ? /relay/ : /straight from the sender/);
    assert.equal(sha256(received.saved), sha256(file));
    await finishShare(app);
  });
}

test("the phone's Firefox takes the file too", async () => {
  await useServer('https://share.test');
  const link = await app.share([file]);
  const received = await receiveOnPhone(link, { firefox: true });
  assert.equal(received.status, '1 file received.');
  assert.equal(sha256(received.saved), sha256(file));
  await finishShare(app);
});

test('switching servers between two shares: the next share goes through the new one', async () => {
  assert.equal(await useServer('https://other.test:8443'), TEXT.saved('https://other.test:8443'));
  const link = await app.share([file]);
  assert.match(link, /^https:\/\/other\.test:8443\/quick#/);
  const received = await receiveOnPhone(link);
  assert.equal(sha256(received.saved), sha256(file));
  await finishShare(app);
  // The saved server outlives a restart of the app.
  await app.close();
  app = await launchApp({ env: { SSL_CERT_FILE: path.join(TLS, 'ca.pem') } });
  await app.invoke('window.show');
  assert.equal((await app.invoke('settings.get')).value.server, 'https://other.test:8443');
});

test('a share through a server the app cannot use says why in the window', async () => {
  for (const [address, expected] of [
    ['https://share.test:9443', TEXT.untrusted],
    ['https://share.test:9', TEXT.refused],
    ['https://nowhere.test', TEXT.notFound],
  ]) {
    await useServer(address);
    await app.pickFiles('input[type=file]:not(#folderInput)', [file]);
    const shown = await waitFor(() => app.text('.error-message'), `the failure through ${address}`, 30_000);
    assert.equal(shown, expected, address);
    await app.evaluate(`document.querySelector('.error-panel .btn-primary').click()`);
    await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone');
  }
  // Reset brings back the built-in server.
  await openSettings();
  assert.equal(await press('settings-reset'), 'Back to the built-in server. The next share goes through it.');
  assert.equal((await app.invoke('settings.get')).value.is_default, true);
});

test('--server sets the server for one run; a value that is not an https server is refused at start', async () => {
  await app.close();
  app = await launchApp({ env: { SSL_CERT_FILE: path.join(TLS, 'ca.pem') }, args: ['--server', 'https://other.test:8443'] });
  await app.invoke('window.show');
  const settings = (await app.invoke('settings.get')).value;
  assert.equal(settings.server, 'https://other.test:8443');
  assert.equal(settings.from_command_line, true);
  await openSettings();
  await waitFor(
    async () => (await app.evaluate('document.body.innerText')).includes('This run uses the server given with --server. Save replaces it.'),
    'the note on --server',
  );
  await app.evaluate(`document.querySelector('#settings-back').click()`);
  const link = await app.share([file]);
  assert.match(link, /^https:\/\/other\.test:8443\/quick#/);
  const received = await receiveOnPhone(link);
  assert.equal(sha256(received.saved), sha256(file));
  await finishShare(app);

  for (const [args, message] of [
    [['--server', 'http://share.test'], `ferryhold: --server http://share.test: ${TEXT.notHttps}`],
    [['--server', 'share.test'], `ferryhold: --server share.test: ${TEXT.notAddress}`],
    [['--server'], 'ferryhold: --server needs a URL'],
    [['--frobnicate'], 'ferryhold: unknown option --frobnicate'],
  ]) {
    const run = spawnSync(APP_BINARY, args, { encoding: 'utf8', timeout: 10_000 });
    assert.equal(run.status, 2, args.join(' '));
    assert.equal(run.stderr.split('\n')[0], message);
  }
});

test('"Start at login" writes an autostart entry for this program and takes it away again', async () => {
  const entry = path.join(process.env.HOME, '.config/autostart/app.ferryhold.desktop');
  await openSettings();
  const toggle = async (on) => {
    await waitFor(() => app.evaluate(`document.querySelector('#settings-autostart').disabled === false`), 'the checkbox');
    await app.evaluate(`document.querySelector('#settings-autostart').click()`);
    await waitFor(async () => (await app.invoke('settings.get')).value.start_at_login === on, `start at login ${on}`);
  };
  await toggle(true);
  const text = readFileSync(entry, 'utf8');
  assert.match(text, /^\[Desktop Entry\]\nType=Application\nName=Ferryhold\n/);
  assert.ok(text.includes(`\nExec="${APP_BINARY}"\n`), text);
  assert.equal(await app.evaluate(`document.querySelector('#settings-autostart').checked`), true);
  await toggle(false);
  assert.equal(existsSync(entry), false);
});
