// Strangers who learn a share's id: from a real browser on the server's own
// site they send what the signaling protocol allows. The share must not end,
// change or open a peer connection for them, and the link's holder is served.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { finishShare as finishShareIn, launchApp, waitFor } from './lib/app.mjs';
import { launchRecipientBrowser } from './lib/browser.mjs';
import { startServer } from './lib/server.mjs';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-strangers-'));
const source = path.join(work, 'letter.bin');
const appConsole = [];
let server;
let app;
let browser;

before(async () => {
  writeFileSync(source, randomBytes(300_000));
  server = await startServer();
  app = await launchApp();
  await app.invoke('window.show');
  await app.client.Runtime.consoleAPICalled(({ args }) =>
    appConsole.push(args.map((a) => a.value ?? a.description ?? '').join(' ')),
  );
  // Every peer connection the app's page makes is counted.
  await app.evaluate(`(() => {
    window.__peerConnections = 0;
    const Engine = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Engine {
      constructor(...args) { super(...args); window.__peerConnections++; }
    };
  })()`);
  browser = await launchRecipientBrowser();
});

after(async () => {
  await browser?.close();
  await app?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

const shareLink = () => app.share([source]);

const windowState = () =>
  app.evaluate(`({
    link: document.querySelector('.link-text')?.textContent ?? null,
    error: document.querySelector('.error-message')?.textContent ?? null,
    title: document.querySelector('h1, h2, .status-title')?.textContent ?? null,
  })`);

/**
 * A stranger's page on the server's site: `connections` sockets, each logging in
 * `ids` ids, each id sending the given messages (JSON with {id} and {share} filled in).
 * Resolves with what the server answered.
 */
async function actAsStrangers(page, { connections, ids, messages, share }) {
  return page.evaluate(
    async ({ connections, ids, messages, share }) => {
      const answers = [];
      const sockets = [];
      for (let c = 0; c < connections; c++) {
        const socket = new WebSocket(`${location.origin.replace(/^http/, 'ws')}/signal`);
        await new Promise((resolve, reject) => {
          socket.onopen = resolve;
          socket.onerror = reject;
        });
        socket.onmessage = (event) => answers.push(String(event.data));
        sockets.push(socket);
        for (let i = 0; i < ids; i++) {
          const id = `x${String(c).padStart(3, '0')}${String(i).padStart(4, '0')}`;
          socket.send(JSON.stringify({ type: 0, id }));
          for (const message of messages) socket.send(message.replaceAll('{id}', id).replaceAll('{share}', share));
        }
      }
      await new Promise((resolve) => setTimeout(resolve, 3000));
      for (const socket of sockets) socket.close();
      return answers;
    },
    { connections, ids, messages, share },
  );
}

const offer = (sdp) =>
  JSON.stringify({ type: 1, offer: { type: 'offer', sdp }, recipientId: '{share}', callerId: '{id}' });
const junkSdp = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n';

test("strangers' CONNECT_FAILED, junk OFFER and FALLBACK_REQUEST, and 300 strangers' offers, change nothing and open no peer connection", async () => {
  const link = await shareLink();
  const share = link.split('#')[1].split(',')[1];
  const before = await windowState();
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:8787/`);

  // One stranger tries each message that used to end or capture the share.
  const fallback = JSON.stringify({ type: 5, recipientId: '{share}', callerId: '{id}' });
  const connectFailed = JSON.stringify({ type: 7, callerId: '{id}', recipientId: '{share}' });
  const forged = JSON.stringify({ type: 1, offer: { type: 'offer', sdp: junkSdp }, recipientId: '{share}', callerId: '{id}', auth: 'A'.repeat(43) });
  const answers = await actAsStrangers(page, {
    connections: 1,
    ids: 1,
    messages: [connectFailed, offer(junkSdp), fallback, forged],
    share,
  });
  assert.deepEqual(await windowState(), before, 'the window is as it was');
  assert.equal(await app.evaluate('window.__peerConnections'), 0);
  // The visitor is told its offers did not prove the key; nothing else comes back.
  assert.ok(answers.length >= 1 && answers.every((text) => JSON.parse(text).reason === 'unauthenticated'), answers.join('\n'));

  // 300 ids on 20 connections, each with an offer.
  const before300 = appConsole.length;
  await actAsStrangers(page, { connections: 20, ids: 15, messages: [offer(junkSdp)], share });
  assert.equal(await app.evaluate('window.__peerConnections'), 0, 'no peer connection for any stranger');
  assert.deepEqual(await windowState(), before);
  const notes = appConsole.slice(before300).filter((line) => line.includes('did not prove'));
  assert.ok(notes.length <= 10, `the app logged ${notes.length} lines for 300 strangers`);
  await context.close();

  // The link's holder is served as if nothing happened.
  const received = await receive(link);
  assert.equal(received.status, '1 file received.');
  assert.equal(received.hash, sha256(readFileSync(source)));
  await finishShare();
});

test("a visitor with a mistyped key is told so, and the share goes on for the link's holder", async () => {
  const link = await shareLink();
  const [origin, fragment] = link.split('#');
  const [key, share, flag] = fragment.split(',');
  const typo = key.slice(0, 10) + (key[10] === 'A' ? 'B' : 'A') + key.slice(11);
  const connectionsBefore = await app.evaluate('window.__peerConnections');
  const wrong = await receive(`${origin}#${typo},${share},${flag}`);
  assert.equal(
    wrong.status,
    'This link does not match the share: part of it is missing or mistyped. Copy the whole link again, or ask the sender for a new one.',
  );
  assert.equal(wrong.hash, undefined);
  assert.equal(await app.evaluate(`document.querySelector('.error-message')?.textContent ?? null`), null);
  assert.equal(await app.evaluate('window.__peerConnections'), connectionsBefore, 'no peer connection for the typo');

  const right = await receive(link);
  assert.equal(right.status, '1 file received.');
  assert.equal(right.hash, sha256(readFileSync(source)));
  await finishShare();
});

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

async function receive(link) {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  const downloads = [];
  page.on('download', (download) => downloads.push(download));
  const url = new URL(link);
  url.search = '?save=memory';
  await page.goto(url.href);
  const outcome = await page.evaluate(() =>
    window.__ferryholdReceived.then(
      (saved) => ({ saved }),
      (error) => ({ error: error.message }),
    ),
  );
  if (outcome.saved) await waitFor(() => downloads.length >= outcome.saved.length, 'the download', 10_000);
  const hash = downloads[0] ? sha256(readFileSync(await downloads[0].path())) : undefined;
  const status = await page.textContent('#status');
  await context.close();
  return { outcome, status, hash };
}

function finishShare() {
  return finishShareIn(app);
}
