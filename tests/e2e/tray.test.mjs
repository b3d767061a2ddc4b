// The app in a notification area (trayer): icon clicks, the menu, Quit and close.
import { test, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { APP_BINARY, launchApp, waitFor, windowGeometry } from './lib/app.mjs';

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
const running = new Set();

async function start(env = {}) {
  const app = await launchApp({ env });
  running.add(app);
  // The tray icon is the app's only mapped window at start.
  const [icon] = await waitFor(() => app.visibleWindows().length === 1 && app.visibleWindows(), 'the tray icon');
  return { app, icon: windowGeometry(icon), iconId: icon };
}

afterEach(async () => {
  for (const app of running) await app.close();
  running.clear();
});

function clickIcon(icon, button) {
  xdotool('mousemove', icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2), 'click', button);
}

// Opens the tray menu and picks an item by its place, as a keyboard user would.
async function chooseFromMenu(app, icon, position) {
  // Past the double-click interval, so this right click is not the second of a pair.
  await new Promise((resolve) => setTimeout(resolve, 500));
  const before = new Set(app.visibleWindows());
  clickIcon(icon, 3);
  const menu = await waitFor(() => app.visibleWindows().find((id) => !before.has(id)), 'the tray menu');
  // The open menu holds the keyboard.
  for (let i = 0; i < position; i++) xdotool('key', 'Down');
  xdotool('key', 'Return');
  if (app.child.exitCode === null)
    await waitFor(() => app.child.exitCode !== null || !app.visibleWindows().includes(menu), 'the menu to close');
}

test('a left click shows the popup under the icon, a second hides it', async () => {
  const { app, icon } = await start();
  assert.equal(app.popupVisible(), false);

  clickIcon(icon, 1);
  await waitFor(() => app.popupVisible(), 'the popup to show');
  assert.deepEqual(windowGeometry(app.popupWindow()), {
    x: icon.x - 180,
    y: icon.y + icon.height + 5,
    width: 360,
    height: 620,
  });
  await waitFor(async () => (await app.invoke('window.is_focused')).value, 'the popup to take focus');

  clickIcon(icon, 1);
  await waitFor(() => !app.popupVisible(), 'the popup to hide');

  // A quick pair of clicks is two clicks: shown, then hidden again.
  clickIcon(icon, 1);
  clickIcon(icon, 1);
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(app.popupVisible(), false);

  // Moved away in between, it comes back under the icon on the next click.
  await app.invoke('window.set_position', { x: 40, y: 300 });
  clickIcon(icon, 1);
  await waitFor(() => app.popupVisible(), 'the popup to show again');
  assert.equal(windowGeometry(app.popupWindow()).x, icon.x - 180);
});

test('a right click opens the menu and leaves the popup as it was', async () => {
  const { app, icon } = await start();
  const before = new Set(app.visibleWindows());
  clickIcon(icon, 3);
  const menu = await waitFor(() => app.visibleWindows().find((id) => !before.has(id)), 'the tray menu');
  assert.equal(app.popupVisible(), false);
  xdotool('key', 'Escape');
  await waitFor(() => !app.visibleWindows().includes(menu), 'the menu to close');
  assert.equal(app.popupVisible(), false);
});

test('Quick Share shows and focuses the popup where it is, and keeps a visible one in place', async () => {
  const { app, icon } = await start();
  await app.invoke('window.set_position', { x: 250, y: 310 });
  await chooseFromMenu(app, icon, 1);
  await waitFor(() => app.popupVisible(), 'the popup to show');
  const placed = windowGeometry(app.popupWindow());
  assert.deepEqual([placed.x, placed.y], [250, 310]);
  await waitFor(async () => (await app.invoke('window.is_focused')).value, 'the popup to take focus');

  await chooseFromMenu(app, icon, 1);
  await waitFor(async () => (await app.invoke('window.is_focused')).value, 'focus after the second Quick Share');
  assert.equal(app.popupVisible(), true);
  const again = windowGeometry(app.popupWindow());
  assert.deepEqual([again.x, again.y], [250, 310]);
});

test('Receive files… shows the popup on its request view; closing it returns to the drop zone', async () => {
  const { app, icon } = await start();
  await chooseFromMenu(app, icon, 2);
  await waitFor(() => app.popupVisible(), 'the popup to show');
  // No server runs on this desktop: the view, its folder and its way back are what count here.
  await waitFor(() => app.text('.request-title'), 'the request view');
  assert.equal(await app.text('.request-title'), 'Receive files');
  await waitFor(async () => /^Files go to \/.+\/Ferryhold$/.test(await app.text('.request-folder-path')), 'the folder');
  await app.evaluate(`document.querySelector('.request-close').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone');
});

test('Settings… shows the popup on its Settings view; Back returns to the drop zone', async () => {
  const { app, icon } = await start();
  await chooseFromMenu(app, icon, 3);
  await waitFor(() => app.popupVisible(), 'the popup to show');
  await waitFor(() => app.evaluate(`!!document.querySelector('#settings-server')`), 'the Settings view');
  assert.equal(await app.text('.settings-title'), 'Settings');
  await app.evaluate(`document.querySelector('#settings-back').click()`);
  await waitFor(() => app.evaluate(`!!document.querySelector('.dropzone')`), 'the drop zone');
});

test('Quit ends the process with status 0 at once', async () => {
  const { app, icon } = await start();
  clickIcon(icon, 1);
  await waitFor(() => app.popupVisible(), 'the popup to show');
  await chooseFromMenu(app, icon, 4);
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test('closing the popup through the system ends the application, tray included', async () => {
  const { app, icon } = await start();
  clickIcon(icon, 1);
  await waitFor(() => app.popupVisible(), 'the popup to show');
  execFileSync(process.env.FERRYHOLD_WM_CLOSE, [app.popupWindow()]);
  assert.deepEqual(await app.exited, { code: 0, signal: null });
});

test("a second start on the same display shows the running one and ends; another user's is independent, with its own icon", async () => {
  const first = await start();
  // Started again (from the menu, say): no second icon, the running one's window.
  const again = spawnSync(APP_BINARY, [], { encoding: 'utf8', timeout: 30_000 });
  assert.deepEqual([again.status, again.stderr], [0, '']);
  await waitFor(() => first.app.popupVisible(), 'the running instance to show its window');
  assert.equal(first.app.visibleWindows().filter((id) => id !== first.iconId).length, 1);

  const runtime = mkdtempSync(path.join(tmpdir(), 'ferryhold-runtime-'));
  const second = await start({ XDG_RUNTIME_DIR: runtime });
  assert.notEqual(first.iconId, second.iconId);
  await chooseFromMenu(second.app, second.icon, 4);
  assert.deepEqual(await second.app.exited, { code: 0, signal: null });
  // The first still answers its own icon (a click shows a hidden popup, hides a shown one).
  const shown = first.app.popupVisible();
  clickIcon(first.icon, 1);
  await waitFor(() => first.app.popupVisible() !== shown, 'the first instance to answer its icon');
});
