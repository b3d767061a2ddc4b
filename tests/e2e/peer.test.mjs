// A share's link between the real app (listener) and a real Chromium (caller),
// through the real server, inside the test's own network namespace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchApp, waitFor } from './lib/app.mjs';
import { launchRecipientBrowser } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const SITE = 'http://127.0.0.1:8787';

let server;
let app;
let browser;

before(async () => {
  server = await startServer();
  app = await launchApp();
  browser = await launchRecipientBrowser();
});

after(async () => {
  await browser?.close();
  await app?.close();
  await server?.stop();
});

// A listener in the app that records what it is handed and what arrives on it.
async function listenInApp(sessionId) {
  await app.evaluate(`(async () => {
    const { signaling, peer, auth } = window.__ferryholdTest;
    const record = (window.__links ??= {});
    const link = (record[${JSON.stringify(sessionId)}] = { received: [], errors: [] });
    // The link's key below is 32 zero bytes ("A" × 43).
    const listener = peer.createRtcListener(${JSON.stringify(sessionId)}, await auth.deriveAuthKey(new Uint8Array(32)));
    listener.onerror = (error) => link.errors.push(String(error));
    listener.onrtcsession = (session, channel) => {
      link.session = session;
      link.channel = channel;
      link.kind = 'dataPacketBudget' in channel ? 'relay' : 'data channel';
      channel.addEventListener('message', (event) => link.received.push([...new Uint8Array(event.data)]));
    };
    await signaling.createWebSocket();
    await listener.listen(true);
  })()`);
}

async function openLink(query, sessionId) {
  const page = await browser.newPage();
  page.on('console', (message) => message.type() === 'error' && console.log('[receive page]', message.text()));
  // The connection alone: the page stops before asking for files.
  const params = new URLSearchParams(query);
  params.set('connect-only', '');
  await page.goto(`${SITE}/quick?${params}#${'A'.repeat(43)},${sessionId},R`);
  const path = await page.evaluate(async () => {
    const { connected } = window.__ferryholdReceive;
    const { channel, path } = await connected;
    window.__received = [];
    channel.addEventListener('message', (event) => window.__received.push([...new Uint8Array(event.data)]));
    window.__channel = channel;
    return path;
  });
  return { page, path, callerId: await page.evaluate(() => window.__ferryholdReceive.caller.callerId) };
}

test('the direct path: the caller data channel reaches onrtcsession and carries bytes both ways', async () => {
  await listenInApp('abcd1234');
  const { page, path, callerId } = await openLink('', 'abcd1234');
  assert.equal(path, 'direct');
  const sessionId = await waitFor(() => app.evaluate(`window.__links.abcd1234.session?.sessionId`), 'onrtcsession');
  assert.equal(sessionId, 'abcd1234' + callerId);
  assert.equal(await app.evaluate(`window.__links.abcd1234.channel.readyState`), 'open');
  assert.equal(await app.evaluate(`window.__links.abcd1234.kind`), 'data channel');

  await page.evaluate(() => window.__channel.send(Uint8Array.of(1, 2, 3)));
  await waitFor(() => app.evaluate(`window.__links.abcd1234.received.length === 1`), 'bytes at the app');
  assert.deepEqual(await app.evaluate(`window.__links.abcd1234.received`), [[1, 2, 3]]);
  await app.evaluate(`window.__links.abcd1234.channel.send(Uint8Array.of(4, 5, 255))`);
  await waitFor(() => page.evaluate(() => window.__received.length === 1), 'bytes at the browser');
  assert.deepEqual(await page.evaluate(() => window.__received), [[4, 5, 255]]);
  await page.close();
});

test('the relay path: relay login before the accept, bytes both ways as relay packets, the budget honoured', async () => {
  await listenInApp('ffff0001');
  const { page, path } = await openLink('?relay', 'ffff0001');
  assert.equal(path, 'relay');
  const link = await waitFor(
    () => app.evaluate(`(() => { const l = window.__links.ffff0001; return l.session && { id: l.session.sessionId, kind: l.kind, loggedIn: l.session.has_logged_in }; })()`),
    'onrtcsession on the relay',
  );
  assert.match(link.id, /^[a-z0-9]{8}$/);
  assert.equal(link.kind, 'relay');
  assert.equal(link.loggedIn, true);
  // The server forwards FALLBACK_ACCEPT only from a connection holding its callerId, so the browser's
  // relay proves the relay LOGIN went first. The server granted its window at that LOGIN.
  await waitFor(() => app.evaluate(`window.__links.ffff0001.channel.dataPacketBudget === 64`), 'the budget packet');
  assert.match(server.log, new RegExp(`event=login conn=\\d+ id=${link.id}`));

  await page.evaluate(() => window.__channel.send(Uint8Array.of(9, 8, 7)));
  await waitFor(() => app.evaluate(`window.__links.ffff0001.received.length === 1`), 'relay bytes at the app');
  assert.deepEqual(await app.evaluate(`window.__links.ffff0001.received`), [[9, 8, 7]]);
  await app.evaluate(`(() => { const c = window.__links.ffff0001.channel; c.dataPacketBudget -= 1; c.send(Uint8Array.of(6, 5)); })()`);
  await waitFor(() => page.evaluate(() => window.__received.length === 1), 'relay bytes at the browser');
  assert.deepEqual(await page.evaluate(() => window.__received), [[6, 5]]);
  // Below zero the channel drops what it is given.
  await app.evaluate(`(() => { const c = window.__links.ffff0001.channel; c.setPacketBudget(-1); c.send(Uint8Array.of(1)); })()`);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(await page.evaluate(() => window.__received.length), 1);
  await page.close();
});

test('a restarted server: the page reconnects once and logs the listener in again', async () => {
  await listenInApp('abcd5678');
  await server.stop();
  server = await startServer();
  await waitFor(() => server.log.includes('id=abcd5678'), 'the listener to log in again', 20000);
  const connections = (server.log.match(/event=connection-opened/g) ?? []).length;
  assert.equal(connections, 1, server.log);
});
