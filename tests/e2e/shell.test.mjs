// The real app on a virtual desktop: embedded page, policy, gate, host services.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, writeFileSync, chmodSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { launchApp, requireFromPage, waitFor } from './lib/app.mjs';

const settings = JSON.parse(readFileSync(process.env.FERRYHOLD_SETTINGS, 'utf8'));

let app;
let foreign; // another origin on loopback, serving a script, a stylesheet and an image
let foreignOrigin;
const openerDir = mkdtempSync(path.join(tmpdir(), 'ferryhold-opener-'));
const openedLog = path.join(openerDir, 'opened.log');

before(async () => {
  foreign = createServer((req, res) => {
    const type = req.url.endsWith('.js') ? 'text/javascript' : req.url.endsWith('.css') ? 'text/css' : 'image/png';
    res.writeHead(200, { 'content-type': type, 'access-control-allow-origin': '*' });
    res.end(req.url.endsWith('.js') ? 'window.__foreignRan = true;' : '');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;

  // Stands in for the desktop's URL handler and records exactly what it was given.
  const opener = path.join(openerDir, 'xdg-open');
  writeFileSync(
    opener,
    `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${openedLog}'; done\n` +
      `for fd in /proc/$$/fd/*; do echo "\${fd##*/} $(readlink "$fd")" >> '${openedLog}'; done\n`,
  );
  chmodSync(opener, 0o755);

  app = await launchApp({ env: { PATH: `${openerDir}:${process.env.PATH}` } });
});

after(async () => {
  await app?.close();
  foreign?.close();
});

test('the page is the embedded build under the app scheme, in a secure context', async () => {
  const page = await app.evaluate(`({
    href: location.href,
    secure: isSecureContext,
    subtle: typeof crypto.subtle?.encrypt,
    title: document.title,
    lang: document.documentElement.lang,
    root: document.querySelectorAll('body > #root').length,
    script: document.querySelector('script[type=module]')?.getAttribute('src'),
    style: [...document.querySelectorAll('link[rel=stylesheet]')].map(l => l.getAttribute('href')),
    rendered: document.getElementById('root').childElementCount > 0,
  })`);
  assert.equal(page.href, 'ferryhold://app/index.html');
  assert.equal(page.secure, true);
  assert.equal(page.subtle, 'function');
  assert.equal(page.title, 'Ferryhold');
  assert.equal(page.lang, 'en');
  assert.equal(page.root, 1);
  assert.match(page.script, /^\/assets\/index-[\w-]+\.js$/);
  assert.ok(page.style.some((href) => /^\/assets\/index-[\w-]+\.css$/.test(href)), page.style.join());
  assert.ok(page.style.every((href) => href.startsWith('/')), `only the page's own styles: ${page.style.join()}`);
  assert.equal(page.rendered, true);
  // Its fonts come with it: loaded from the app's own origin, nothing from elsewhere.
  const fonts = await app.evaluate(`(async () => {
    await document.fonts.ready;
    await Promise.all([document.fonts.load('16px "Inter Variable"'), document.fonts.load('italic 24px "Instrument Serif"')]);
    return {
      inter: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Inter Variable' && f.status === 'loaded'),
      serif: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Instrument Serif' && f.style === 'italic' && f.status === 'loaded'),
      sources: [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules])
        .filter((rule) => rule instanceof CSSFontFaceRule)
        .flatMap((rule) => [...rule.style.getPropertyValue('src').matchAll(/url\\("?([^")]+)"?\\)/g)].map((m) => m[1])),
    };
  })()`);
  assert.equal(fonts.inter, true);
  assert.equal(fonts.serif, true);
  assert.ok(fonts.sources.length > 0, 'the page declares its fonts');
  for (const source of fonts.sources) assert.match(source, /^(\/assets\/|ferryhold:\/\/app\/assets\/)[\w.-]+\.woff2?$/);

  // AES-GCM works, as the transfer needs.
  const sealed = await app.evaluate(`(async () => {
    const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt']);
    const out = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: new Uint8Array(12) }, key, new Uint8Array(5));
    return out.byteLength;
  })()`);
  assert.equal(sealed, 5 + 16);

  // Served with their content types; an unknown path is answered with the document.
  const { Network, Page } = app.client;
  await Network.enable();
  await Page.enable();
  const types = {};
  const onResponse = ({ response }) => (types[new URL(response.url).pathname] = response.mimeType);
  Network.on('responseReceived', onResponse);
  const goto = async (url) => {
    const loaded = Page.loadEventFired();
    await Page.navigate({ url });
    await loaded;
    await waitFor(() => app.evaluate('!!window.__FERRYHOLD__'), 'the host bridge');
  };
  await goto('ferryhold://app/no/such/page');
  assert.equal(await app.evaluate(`document.title + ' ' + !!document.getElementById('root')`), 'Ferryhold true');
  await goto('ferryhold://app/index.html');
  Network.off?.('responseReceived', onResponse);
  await Network.disable();
  assert.equal(types['/no/such/page'], 'text/html');
  assert.equal(types['/index.html'], 'text/html');
  const script = Object.keys(types).find((p) => p.endsWith('.js'));
  const style = Object.keys(types).find((p) => p.endsWith('.css'));
  assert.equal(types[script], 'text/javascript');
  assert.equal(types[style], 'text/css');
});

test('the content-security policy is in force', async () => {
  const site = new URL(settings.SHARE_SITE_ORIGIN);
  const [web, socket] = site.protocol === 'https:' ? ['https', 'wss'] : ['http', 'ws'];
  const expected =
    `default-src 'self'; frame-src ${web}://${site.host} ${web}://*.${site.host}; ` +
    `connect-src 'self' ${web}://${site.host} ${web}://*.${site.host} ${socket}://${site.host} ${socket}://*.${site.host} ws://127.0.0.1:*; ` +
    `style-src 'self' 'unsafe-inline'; font-src 'self'`;
  const meta = await app.evaluate(
    `document.head.firstElementChild.getAttribute('http-equiv') + '|' + document.head.firstElementChild.content`,
  );
  assert.equal(meta, `Content-Security-Policy|${expected}`);

  // Loads each resource and reports which ones the policy refused.
  const result = await app.evaluate(`(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective + ' ' + e.blockedURI));
    const settle = (element) => new Promise((resolve) => {
      element.onload = () => resolve('load');
      element.onerror = () => resolve('error');
      document.head.append(element);
    });
    const script = Object.assign(document.createElement('script'), { src: '${foreignOrigin}/x.js' });
    const sheet = Object.assign(document.createElement('link'), { rel: 'stylesheet', href: '${foreignOrigin}/x.css' });
    const image = Object.assign(document.createElement('img'), { src: '${foreignOrigin}/x.png' });
    const font = new FontFace('Foreign', 'url(${foreignOrigin}/x.woff2)').load().then(() => 'load', () => 'error');
    const outcomes = await Promise.all([settle(script), settle(sheet), settle(image), font]);
    const fetchOutcome = await fetch('${foreignOrigin}/x.js').then(() => 'load', () => 'error');
    let evalOutcome = 'ran';
    try { eval('1'); } catch (e) { evalOutcome = 'blocked'; }
    await new Promise((resolve) => setTimeout(resolve, 200));
    return { outcomes, fetchOutcome, evalOutcome, ran: !!window.__foreignRan, violations };
  })()`);
  assert.deepEqual(result.outcomes, ['error', 'error', 'error', 'error']);
  assert.equal(result.fetchOutcome, 'error');
  assert.equal(result.evalOutcome, 'blocked');
  assert.equal(result.ran, false);
  const refused = (directive, url) => result.violations.some((v) => v.startsWith(directive) && v.includes(url));
  assert.ok(refused('script-src', foreignOrigin), result.violations.join('\n'));
  assert.ok(refused('style-src', foreignOrigin), result.violations.join('\n'));
  assert.ok(refused('img-src', foreignOrigin), result.violations.join('\n'));
  assert.ok(refused('connect-src', foreignOrigin), result.violations.join('\n'));
  assert.ok(refused('font-src', foreignOrigin), result.violations.join('\n'));
});

test('the window "main" is 360 x 620, frameless; with no notification area it is shown at start, and the log says why', async () => {
  // This desktop has no notification area (the tray suite shows the window hidden at start where there is one).
  await waitFor(() => app.popupVisible(), 'the window at start');
  assert.equal(
    app.stderr.split('\n').filter((line) => line.startsWith('ferryhold: no notification area on this desktop')).length,
    1,
    app.stderr,
  );
  const state = await Promise.all(
    ['window.is_visible', 'window.inner_size', 'window.is_decorated', 'window.is_resizable', 'window.title', 'window.list'].map(
      (op) => app.invoke(op),
    ),
  );
  assert.deepEqual(
    state.map((s) => s.value),
    [true, { width: 360, height: 620 }, false, false, '', ['main']],
  );
  assert.deepEqual(await app.invoke('window.hide'), { ok: true, value: null });
  await waitFor(() => !app.popupVisible(), 'the window to hide');

  assert.deepEqual(await app.invoke('window.show'), { ok: true, value: null });
  await waitFor(() => app.popupVisible(), 'the window to map');
  const xid = app.popupWindow();
  const geometry = execFileSync('xdotool', ['getwindowgeometry', xid], { encoding: 'utf8' });
  assert.match(geometry, /Geometry: 360x620/);
  // No title bar or frame: the Motif hints ask the window manager for no decorations.
  const hints = execFileSync('xprop', ['-id', xid, '_MOTIF_WM_HINTS'], { encoding: 'utf8' });
  assert.match(hints, /= 0x2, 0x[0-9a-f]+, 0x0,/); // flags: decorations given; decorations: none

  assert.deepEqual(await app.invoke('window.set_position', { x: 100, y: 200 }), { ok: true, value: null });
  assert.deepEqual((await app.invoke('window.outer_position')).value, { x: 100, y: 200 });
  assert.deepEqual(await app.invoke('window.hide'), { ok: true, value: null });
  await waitFor(() => !app.popupVisible(), 'the window to hide');
});

test('unknown commands and refused operations reject and change nothing', async () => {
  for (const name of ['ws_Connect', 'ws_connect ', 'no_such_command', 'window']) {
    const answer = await app.invoke(name, { id: 'main', url: 'ws://127.0.0.1:1/' });
    assert.deepEqual(answer, { ok: false, error: `unknown command ${name}` });
  }
  for (const [name, args] of [
    ['window.close', {}],
    ['window.set_size', { width: 800, height: 800 }],
    ['window.set_decorations', { decorations: true }],
    ['clipboard.write_html', { html: '<b>x</b>' }],
  ]) {
    const answer = await app.invoke(name, args);
    assert.deepEqual(answer, { ok: false, error: `${name} not allowed by the page permissions` });
  }
  assert.deepEqual((await app.invoke('window.inner_size')).value, { width: 360, height: 620 });
  assert.equal(app.child.exitCode, null);
  assert.deepEqual((await app.invoke('menu.new')).error, 'menu.new is not supported by this host');
  const malformed = await app.invoke('clipboard.write_text', { text: 42 });
  assert.deepEqual(malformed, { ok: false, error: 'invalid args for command clipboard.write_text: key text must be a string' });
});

test('a clipboard write can be read back by another program', async () => {
  const text = `https://ferryhold.example/quick#key,1a2b3c4d,R ${Date.now()}`;
  assert.deepEqual(await app.invoke('clipboard.write_text', { text }), { ok: true, value: null });
  const read = execFileSync('xclip', ['-o', '-selection', 'clipboard'], { encoding: 'utf8' });
  assert.equal(read, text);
});

test("the page's Notification reaches the desktop's notification server", async () => {
  const shown = await app.evaluate(`new Promise((resolve) => {
    const n = new Notification('Transfer Complete', { body: '2 files sent' });
    n.onshow = () => resolve('show');
    n.onerror = () => resolve('error');
  })`);
  assert.equal(shown, 'show');
  assert.equal(await app.evaluate('Notification.permission'), 'granted');
  const log = path.join(process.env.DESKTOP_DIR, 'notifications.log');
  await waitFor(() => {
    const text = readFileSync(log, 'utf8');
    return text.includes('member=Notify') && text.includes('"Transfer Complete"') && text.includes('"2 files sent"');
  }, 'the Notify call on the session bus');
});

test('URL opening takes only the permitted URLs and hands them over unchanged', async () => {
  // Characters a shell would act on, all valid in a URL.
  const mail = "mailto:?subject=File%20shared%20with%20you&body=Download%3A%20x;id&z=$(id)'&w=*";
  for (const url of ['file:///etc/passwd', 'tel:', 'https://x', 'javascript:alert(1)']) {
    // The address itself (a share link carries its key) is never repeated in an error.
    assert.deepEqual(await app.invoke('opener.open_url', { url }), { ok: false, error: 'opening this address is not allowed' });
  }
  assert.deepEqual(await app.invoke('opener.open_url', { url: mail }), { ok: true, value: null });
  await waitFor(() => existsSync(openedLog), 'the URL handler to run');
  const [opened, ...descriptors] = readFileSync(openedLog, 'utf8').trim().split('\n');
  assert.equal(opened, mail);
  // The handler inherits nothing of the app but the standard three (here sockets to the test
  // runner): no X, D-Bus or DevTools socket. Past 2 it has only its own script and log.
  const inherited = descriptors.map((line) => line.split(' ')).filter(([fd, target]) => Number(fd) > 2 && target.startsWith('socket:'));
  assert.deepEqual(inherited, [], descriptors.join('; '));
  assert.doesNotMatch(app.stderr, /Download%3A/);
});

test('events: listen, emit to the page, unlisten', async () => {
  const got = await app.evaluate(`(async () => {
    const seen = [];
    const stop = await window.__FERRYHOLD__.listen('test-event', (payload) => seen.push(payload));
    await window.__FERRYHOLD__.invoke('event.emit', { event: 'test-event', payload: { n: 1 } });
    await window.__FERRYHOLD__.invoke('event.emit_to', { target: 'main', event: 'test-event', payload: 'two' });
    await window.__FERRYHOLD__.invoke('event.emit_to', { target: 'elsewhere', event: 'test-event', payload: 'no' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    stop();
    await window.__FERRYHOLD__.invoke('event.emit', { event: 'test-event', payload: 'late' });
    await new Promise((resolve) => setTimeout(resolve, 100));
    return seen;
  })()`);
  assert.deepEqual(got, [{ n: 1 }, 'two']);
});

test('only the main frame reaches the host', async () => {
  const inFrame = await app.evaluate(`(async () => {
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>frame</p>';
    document.body.append(frame);
    await new Promise((resolve) => (frame.onload = resolve));
    const w = frame.contentWindow;
    const answer = [typeof w.__FERRYHOLD__, typeof w.qt];
    frame.remove();
    return answer;
  })()`);
  assert.deepEqual(inFrame, ['undefined', 'undefined']);
});

test('a start-up failure ends with status 101 and one line on standard error', async () => {
  const env = { ...process.env, QT_QPA_PLATFORM: 'xcb', QTWEBENGINE_DISABLE_SANDBOX: '1' };
  delete env.DISPLAY;
  const run = spawnSync(process.env.FERRYHOLD_BINARY, [], { env, encoding: 'utf8', timeout: 30000 });
  assert.equal(run.status, 101, run.stderr);
  const ours = run.stderr.split('\n').filter((line) => line.startsWith('ferryhold: '));
  assert.equal(ours.length, 1, run.stderr);
  assert.match(ours[0], /platform plugin/);
});

test('the page hears when its window gains and loses focus', async () => {
  await app.evaluate(`(async () => {
    window.__focusSeen = [];
    window.__stopFocus = await window.__FERRYHOLD__.listen('window-focus-changed', (f) => window.__focusSeen.push(f));
  })()`);
  await app.invoke('window.show');
  // Without a window manager a focus request can be lost; ask until it holds.
  await waitFor(async () => {
    await app.invoke('window.set_focus');
    await new Promise((resolve) => setTimeout(resolve, 100));
    return app.evaluate('window.__focusSeen.includes(true)');
  }, 'a focus event');
  assert.equal((await app.invoke('window.is_focused')).value, true);
  await app.invoke('window.hide');
  await waitFor(() => app.evaluate('window.__focusSeen.at(-1) === false'), 'a blur event');
  await app.evaluate('window.__stopFocus()');
});

test('the page can end the process with a status of its choosing', async () => {
  // Another user's session, as far as the one-instance rule goes: its own runtime folder.
  const runtime = mkdtempSync(path.join(tmpdir(), 'ferryhold-runtime-'));
  const other = await launchApp({ env: { XDG_RUNTIME_DIR: runtime } });
  // The process may end before the answer travels back; only the status counts.
  other.evaluate(`window.__FERRYHOLD__.invoke('process.exit', { code: 3 })`).catch(() => {});
  assert.deepEqual(await other.exited, { code: 3, signal: null });
  await other.close();
});

test("the page has its engine's collector, whether the engine's options come from its variable or not", async () => {
  // This app's engine reads its options from its variable (set by the test rig).
  assert.equal(await app.evaluate('typeof gc'), 'function');
  // A user's usually has none, and reads them from the command line Qt is given.
  const runtime = mkdtempSync(path.join(tmpdir(), 'ferryhold-runtime-'));
  const other = await launchApp({ env: { XDG_RUNTIME_DIR: runtime, QTWEBENGINE_CHROMIUM_FLAGS: undefined } });
  try {
    assert.equal(await other.evaluate('typeof gc'), 'function');
  } finally {
    await other.close();
  }
});

test("where OpenGL is drawn by the CPU (Xvfb's llvmpipe) the window is painted in software, unless the environment chooses", async () => {
  // Qt WebEngine's own account of the renderer it works with: Qt Quick's software
  // renderer is not one it composites with OpenGL. Without --disable-gpu, as a user runs it.
  const cases = [
    { env: {}, withOpenGl: 'no' },
    { env: { QSG_RHI_BACKEND: 'opengl' }, withOpenGl: 'yes' },
  ];
  for (const { env, withOpenGl } of cases) {
    const runtime = mkdtempSync(path.join(tmpdir(), 'ferryhold-runtime-'));
    const other = await launchApp({
      env: { XDG_RUNTIME_DIR: runtime, QTWEBENGINE_CHROMIUM_FLAGS: undefined, QT_LOGGING_RULES: 'qt.webenginecontext.debug=true', ...env },
    });
    try {
      assert.match(other.stderr, new RegExp(`Using Supported QSG Backend: ${withOpenGl}\\b`), JSON.stringify(env));
    } finally {
      await other.close();
    }
  }
});

test('the page drives a WebSocket through the host bridge', async () => {
  const { WebSocketServer } = requireFromPage('ws');
  // The bridge reaches only the signaling server's origin (this build's: 127.0.0.1:8787).
  const server = new WebSocketServer({ host: '127.0.0.1', port: 8787 });
  await new Promise((resolve) => server.on('listening', resolve));
  const received = [];
  let peer;
  server.on('connection', (socket) => {
    peer = socket;
    socket.on('message', (data, binary) => received.push(binary ? [...data] : data.toString()));
  });
  const url = `ws://127.0.0.1:${server.address().port}/signal`;
  try {
    await app.evaluate(`(async () => {
      window.__ws = [];
      for (const kind of ['open', 'message', 'binary', 'error', 'close'])
        await window.__FERRYHOLD__.listen('ws-' + kind + '-main', (payload) => window.__ws.push([kind, payload]));
    })()`);
    const generation = await app.invoke('ws_connect', { id: 'main', url });
    assert.equal(generation.ok, true);
    await waitFor(() => peer, 'the server to see the connection');
    assert.deepEqual((await app.invoke('ws_send', { id: 'main', message: 'hello' })).value, null);
    assert.deepEqual((await app.invoke('ws_send_binary', { id: 'main', data: [0, 7, 255] })).value, null);
    await waitFor(() => received.length === 2, 'the server to receive both messages');
    assert.deepEqual(received, ['hello', [0, 7, 255]]);

    peer.send('from the server');
    peer.send(Buffer.from([1, 2, 3]));
    const g = generation.value;
    await waitFor(() => app.evaluate('window.__ws.length >= 3'), 'the page to receive');
    assert.deepEqual(await app.evaluate('window.__ws'), [
      ['open', g],
      ['message', [g, 'from the server']],
      ['binary', [g, [1, 2, 3]]],
    ]);

    assert.deepEqual(await app.invoke('ws_send_binary', { id: 'main', data: [1, 300] }), {
      ok: false,
      error: 'invalid args for command ws_send_binary: key data must be an array of integers 0 to 255',
    });
    assert.deepEqual(await app.invoke('ws_send', { id: 'nobody', message: 'x' }), {
      ok: false,
      error: 'Connection not found. ID: nobody, Available: ["main"]',
    });
    assert.deepEqual((await app.invoke('ws_close', { id: 'main' })).value, null);
    await waitFor(() => app.evaluate(`window.__ws.some(([kind]) => kind === 'close')`), 'the close event');
    assert.deepEqual((await app.evaluate('window.__ws')).at(-1), ['close', g]);
    const failed = await app.invoke('ws_connect', { id: 'main', url: 'http://127.0.0.1:1/' });
    assert.equal(failed.ok, false);
    assert.match(failed.error, /^WebSocket connect failed: /);
    for (const elsewhere of ['ws://127.0.0.1:1/signal', 'wss://127.0.0.1:8787/signal', 'ws://localhost:8787/signal']) {
      assert.deepEqual(await app.invoke('ws_connect', { id: 'other', url: elsewhere }), {
        ok: false,
        error: 'WebSocket connect failed: only the signaling server may be reached',
      });
    }
  } finally {
    server.close();
  }
});
