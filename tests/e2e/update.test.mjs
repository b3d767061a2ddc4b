// The self-update at start, against a local https update server whose test CA
// the app trusts (OpenSSL reads SSL_CERT_FILE), with installers signed by
// Debian's minisign under the key compiled into test builds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchApp, waitFor } from './lib/app.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const tls = path.join(here, '../fixtures/tls');
const keys = path.join(here, '../fixtures/update');
const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-update-'));
const ORIGIN = 'https://127.0.0.1:8443';
const TARGET = `linux-${process.arch === 'arm64' ? 'aarch64' : 'x86_64'}`;

let server;
let routes = {};
const requests = [];

function installer(name) {
  const marker = path.join(work, `${name}.ran`);
  const file = path.join(work, name);
  writeFileSync(file, `#!/bin/sh\necho "$0" > '${marker}'\n`, { mode: 0o755 });
  return { file, marker };
}

// As the release step signs: the trusted comment names the version and the file.
function sign(file, version, { key = 'test.key', name = path.basename(file) } = {}) {
  const signature = `${file}.${key}.minisig`;
  execFileSync('minisign', ['-S', '-s', path.join(keys, key), '-m', file, '-x', signature, '-t', `version:${version} file:${name}`], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  return readFileSync(signature).toString('base64');
}

function publish(version, url, signature) {
  routes['/desktop/update.json'] = JSON.stringify({
    version,
    notes: 'Faster transfers',
    pub_date: '2026-12-01T10:00:00Z',
    platforms: { [TARGET]: { url, signature } },
  });
}

const launched = [];
async function launch() {
  const app = await launchApp({ env: { SSL_CERT_FILE: path.join(tls, 'ca.pem') } });
  launched.push(app); // closed in after(), whatever a test did
  return app;
}

const notificationLog = () => readFileSync(path.join(process.env.DESKTOP_DIR, 'notifications.log'), 'utf8');
// Notify calls only: the server's own signals (a notification expiring) come and go.
const notifyCalls = () => notificationLog().split('method call').filter((call) => call.includes('member=Notify'));
const warnings = (app) => app.stderr.split('\n').filter((line) => line.includes('[App] Update check failed:'));

before(async () => {
  server = createServer(
    { cert: readFileSync(path.join(tls, 'localhost.pem')), key: readFileSync(path.join(tls, 'localhost.key')) },
    (req, res) => {
      requests.push(req.url);
      const body = routes[req.url];
      if (body === undefined) return res.writeHead(404).end();
      res.writeHead(200).end(body);
    },
  );
  await new Promise((resolve) => server.listen(8443, '127.0.0.1', resolve));
});

after(async () => {
  for (const app of launched) await app.close();
  server?.close();
  rmSync(work, { recursive: true, force: true });
});

test('a newer version is announced, its verified installer runs and the app ends with status 0', async () => {
  const { file, marker } = installer('ferryhold-1.2.3.run');
  routes = { '/files/ferryhold-1.2.3.run': readFileSync(file) };
  // Signed by the release step itself.
  const url = `${ORIGIN}/files/ferryhold-1.2.3.run`;
  const entry = JSON.parse(
    execFileSync(path.join(here, '../../scripts/sign-release.sh'), ['1.2.3', file, path.join(keys, 'test.key'), url], {
      stdio: ['ignore', 'pipe', 'inherit'],
    }).toString(),
  );
  assert.equal(entry.url, url);
  publish('1.2.3', url, entry.signature);
  const app = await launch();
  const { code } = await app.exited;
  assert.equal(code, 0, app.stderr);
  await waitFor(() => existsSync(marker), 'the installer to run');
  // It ran from its own download, not from our copy.
  assert.notEqual(readFileSync(marker, 'utf8').trim(), file);
  assert.match(notificationLog(), /"Update Available"[\s\S]*"Version 1\.2\.3 is available\. Click to download\."/);
  assert.deepEqual(warnings(app), []);
});

for (const [what, prepare, reason] of [
  [
    'a tampered installer',
    () => {
      const { file, marker } = installer('tampered.run');
      const signature = sign(file, '2.0.0');
      routes = { '/files/tampered.run': readFileSync(file, 'utf8').replace('echo', 'echo  ') };
      publish('2.0.0', `${ORIGIN}/files/tampered.run`, signature);
      return marker;
    },
    'the installer does not match its signature',
  ],
  [
    'an installer signed by another key',
    () => {
      const { file, marker } = installer('other.run');
      routes = { '/files/other.run': readFileSync(file) };
      publish('2.0.0', `${ORIGIN}/files/other.run`, sign(file, '2.0.0', { key: 'other.key' }));
      return marker;
    },
    'the signature was made with another key',
  ],
  [
    'an installer offered over plain http',
    () => {
      const { file, marker } = installer('plain.run');
      publish('2.0.0', 'http://127.0.0.1:8443/files/plain.run', sign(file, '2.0.0'));
      return marker;
    },
    'not on https',
  ],
  [
    'an older signed installer offered as a newer version',
    () => {
      const { file, marker } = installer('ferryhold-1.0.0.run');
      routes = { '/files/ferryhold-1.0.0.run': readFileSync(file) };
      publish('2.0.0', `${ORIGIN}/files/ferryhold-1.0.0.run`, sign(file, '1.0.0'));
      return marker;
    },
    "the installer's signature is for version 1.0.0",
  ],
  [
    'a signed installer served under another name',
    () => {
      const { file, marker } = installer('ferryhold-beta.run');
      routes = { '/files/ferryhold-2.0.0.run': readFileSync(file) };
      publish('2.0.0', `${ORIGIN}/files/ferryhold-2.0.0.run`, sign(file, '2.0.0'));
      return marker;
    },
    "the installer's signature is for another file",
  ],
]) {
  test(`${what} is refused with one warning and the app keeps working`, async () => {
    const marker = prepare();
    const app = await launch();
    await waitFor(() => warnings(app).length > 0, 'the warning');
    await sleep(500);
    assert.equal(warnings(app).length, 1);
    assert.match(warnings(app)[0], new RegExp(reason));
    assert.equal(existsSync(marker), false);
    assert.equal(app.child.exitCode, null);
    assert.ok(await app.evaluate(`!!document.querySelector('.dropzone')`));
    await app.close();
  });
}

test('an unreachable update server gives one warning', async () => {
  await new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  try {
    const app = await launch();
    await waitFor(() => warnings(app).length > 0, 'the warning');
    await sleep(500);
    assert.equal(warnings(app).length, 1);
    assert.match(warnings(app)[0], /Connection refused/);
    assert.equal(app.child.exitCode, null);
    await app.close();
  } finally {
    await new Promise((resolve) => server.listen(8443, '127.0.0.1', resolve));
  }
});

test('with no newer version nothing is shown and nothing is logged', async () => {
  routes = {};
  publish('1.0.4', `${ORIGIN}/files/none.run`, 'unused');
  const before = notifyCalls().length;
  const served = requests.length;
  const app = await launch();
  await waitFor(() => requests.length > served, 'the check');
  await sleep(1000);
  assert.deepEqual(
    app.stderr.split('\n').filter((line) => line.includes('[App] Update')),
    [],
  );
  assert.equal(notifyCalls().length, before);
  assert.equal(app.child.exitCode, null);
  await app.close();
});
