// The receive page's ways to save, end to end: the real app shares, the real
// server carries, and a real browser saves into a folder (through the directory
// API, on the origin-private file system, since the native picker cannot be
// scripted; Chromium-family browsers only) or as a download streamed by the
// site's service worker, in Chromium and in Firefox. Every file is compared by
// SHA-256; a zip is unpacked with unzip(1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { finishShare as finishShareIn, launchApp, waitFor } from './lib/app.mjs';
import { launchRecipient, receivedOutcome } from './lib/browser.mjs';
import { writeRandomTree } from './lib/files.mjs';
import { startServer } from './lib/server.mjs';
import { setTimeout as sleep } from 'node:timers/promises';

const work = mkdtempSync(path.join(tmpdir(), 'ferryhold-receive-'));
// The page's states are saved here when asked, for docs/.
const SHOTS = process.env.FERRYHOLD_SCREENSHOTS;
const MiB = 1024 * 1024;
const ENGINE = { chromium: 'Chromium', firefox: 'Firefox' };
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

let server;
let app;
const recipients = {};
const single = path.join(work, 'report.pdf');
const several = ['a.bin', 'empty.txt', 'c.bin'].map((name) => path.join(work, name));
const folder = path.join(work, 'Reise 2026');
const folderFiles = [];
const big = path.join(work, 'big.bin');
const many = [];
const appLog = [];

before(async () => {
  writeFileSync(single, randomBytes(3 * MiB + 17));
  writeFileSync(several[0], randomBytes(2 * MiB));
  writeFileSync(several[1], '');
  writeFileSync(several[2], randomBytes(700_000));
  folderFiles.push(
    ...writeRandomTree(folder, [
      ['Straße/Ünïcödé 日本.txt', 3000],
      ['Straße/tief/unten/ñ.bin', 1_500_000],
      ['zuerst.txt', 12],
    ]),
  );
  writeFileSync(big, randomBytes(64 * MiB));
  many.push(
    ...writeRandomTree(
      path.join(work, 'many'),
      Array.from({ length: 24 }, (_, i) => [`photo-${String(i + 1).padStart(2, '0')}.jpg`, 20_000 + i + 1]),
    ),
  );
  server = await startServer();
  app = await launchApp();
  await app.invoke('window.show');
  await app.client.Runtime.consoleAPICalled(({ args }) => appLog.push(args.map((a) => a.value ?? a.description ?? '').join(' ')));
  recipients.chromium = await launchRecipient('chromium');
  recipients.firefox = await launchRecipient('firefox');
});

after(async () => {
  for (const recipient of Object.values(recipients)) await recipient.close();
  await app?.close();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

/** Shares files (picked, or a folder dropped) and returns the link with the given query. */
async function share(paths, query, { drop = false } = {}) {
  const url = new URL(await app.share(paths, { drop }));
  url.search = query;
  return url.href;
}

// On failure the report says what the sender saw.
function finishShare() {
  return finishShareIn(app, () =>
    appLog
      .filter((line) => /FileTransfer\] (Decoded|File|Cannot)|\[App\]/.test(line))
      .slice(-40)
      .join('\n'),
  );
}

/** Opens the link in an engine; resolves once the page shows what is offered. */
async function openOffer(engine, link) {
  const session = await recipients[engine].open(link);
  await session.page.waitForSelector('#offer:not([hidden])', { timeout: 20_000 });
  return session;
}

const visible = (page, selector) => page.evaluate((s) => !document.querySelector(s).hidden, selector);

const outcome = receivedOutcome;

// In the page: the origin-private folder emptied, and each "Saved" checked against
// the file as it is on disk at that moment.
const watchFolder = (page) =>
  page.evaluate(async () => {
    const root = await navigator.storage.getDirectory();
    for await (const [name] of root.entries()) await root.removeEntry(name, { recursive: true });
    const sizeOf = async (relative) => {
      let folder = root;
      const parts = relative.split('/');
      try {
        for (const part of parts.slice(0, -1)) folder = await folder.getDirectoryHandle(part);
        return (await (await folder.getFileHandle(parts.at(-1))).getFile()).size;
      } catch {
        return -1;
      }
    };
    window.__savedChecks = [];
    new MutationObserver((records) => {
      for (const { target } of records) {
        if (!target.classList?.contains('saved') || target.dataset.checked) continue;
        target.dataset.checked = '1';
        const relative = target.querySelector('.path').textContent;
        window.__savedChecks.push(sizeOf(relative).then((size) => [relative, size]));
      }
    }).observe(document.getElementById('files'), { subtree: true, attributes: true, attributeFilter: ['class'] });
  });

/** Every file of the origin-private folder: relative path → SHA-256. */
const folderContents = (page) =>
  page.evaluate(async () => {
    const out = {};
    const walk = async (folder, prefix) => {
      for await (const [name, handle] of folder.entries()) {
        if (handle.kind === 'directory') await walk(handle, `${prefix}${name}/`);
        else {
          const bytes = await (await handle.getFile()).arrayBuffer();
          const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
          out[prefix + name] = [...hash].map((b) => b.toString(16).padStart(2, '0')).join('');
        }
      }
    };
    await walk(await navigator.storage.getDirectory(), '');
    return out;
  });

const expectedFolder = () =>
  Object.fromEntries(folderFiles.map((file) => [path.relative(work, file).split(path.sep).join('/'), sha256(readFileSync(file))]));

for (const relay of [false, true]) {
  const pathName = relay ? 'the relay' : 'the direct path';
  const query = (more) => `?${relay ? 'relay&' : ''}${more}`;

  test(`Chromium, into a folder over ${pathName}: nested non-ASCII paths kept, each file complete before "Saved"`, async () => {
    const link = await share([folder], query('folder=opfs'), { drop: true });
    const { page, text, close } = await openOffer('chromium', link);
    assert.equal(await visible(page, '#save-folder'), true);
    await watchFolder(page);
    await page.click('#save-folder');
    const result = await outcome(page);
    assert.deepEqual([...(result.saved ?? [result.error])].sort(), Object.keys(expectedFolder()).sort());
    assert.deepEqual(await folderContents(page), expectedFolder());
    const checks = await page.evaluate(() => Promise.all(window.__savedChecks));
    const sizes = Object.fromEntries(folderFiles.map((f) => [path.relative(work, f).split(path.sep).join('/'), readFileSync(f).length]));
    assert.deepEqual(Object.fromEntries(checks), sizes, 'every file was whole on disk when its row said "Saved"');
    assert.equal(await text('#status'), '3 files received.');
    await finishShare();
    await close();
  });

  for (const engine of ['chromium', 'firefox']) {
    test(`${ENGINE[engine]}, one file as a streamed download of itself over ${pathName}`, async () => {
      const link = await share([single], query(''));
      const { page, text, downloaded, close } = await openOffer(engine, link);
      // Only Chromium-family browsers can write into a folder.
      assert.equal(await visible(page, '#save-folder'), engine === 'chromium');
      assert.equal(await text('#save-download'), 'Download');
      await page.click('#save-download');
      assert.deepEqual(await outcome(page), { saved: ['report.pdf'] });
      const [download] = await downloaded(1);
      assert.equal(download.name, 'report.pdf');
      assert.equal(sha256(readFileSync(download.file)), sha256(readFileSync(single)));
      await finishShare();
      await close();
    });

    test(`${ENGINE[engine]}, several files, then a dropped folder, as one streamed zip over ${pathName}`, async () => {
      for (const [paths, drop, name, expected] of [
        [several, false, /^Ferryhold \d{4}-\d{2}-\d{2}\.zip$/, Object.fromEntries(several.map((f) => [path.basename(f), sha256(readFileSync(f))]))],
        [[folder], true, /^Reise 2026\.zip$/, expectedFolder()],
      ]) {
        const link = await share(paths, query(''), { drop });
        const { page, text, downloaded, close } = await openOffer(engine, link);
        assert.equal(await text('#save-download'), 'Download as zip');
        await page.click('#save-download');
        const result = await outcome(page);
        assert.ok(result.saved, result.error);
        const [zip] = await downloaded(1);
        assert.match(zip.name, name);
        const out = mkdtempSync(path.join(work, 'unzipped-'));
        execFileSync('unzip', ['-q', zip.file, '-d', out]);
        const listed = execFileSync('find', [out, '-type', 'f', '-printf', '%P\\n']).toString().trim().split('\n').sort();
        assert.deepEqual(listed, Object.keys(expected).sort());
        for (const [relative, hash] of Object.entries(expected)) assert.equal(sha256(readFileSync(path.join(out, relative))), hash, relative);
        await finishShare();
        await close();
      }
    });
  }
}

test("Chromium, through the browser's own folder picker: a transfer cancelled midway leaves nothing in the folder", async () => {
  const link = await share([big], '');
  const { page, close } = await openOffer('chromium', link);
  await watchFolder(page);
  // The native dialog cannot be scripted: the picker answers with the origin-private
  // folder, called as the browser's is (a call off the window throws).
  await page.evaluate(() => {
    window.showDirectoryPicker = function (options) {
      if (this !== window) throw new TypeError('Illegal invocation');
      window.__pickerOptions = options;
      return navigator.storage.getDirectory();
    };
  });
  await page.click('#save-folder');
  assert.deepEqual(await page.evaluate(() => window.__pickerOptions), { id: 'ferryhold', mode: 'readwrite', startIn: 'downloads' });
  await page.waitForFunction(() => parseInt(document.getElementById('figures').textContent, 10) >= 5, null, { timeout: 60_000 });
  await page.click('#cancel');
  assert.deepEqual(await outcome(page), { error: 'Cancelled' });
  assert.deepEqual(await folderContents(page), {});
  await waitFor(() => app.text('.error-title'), 'the error panel in the app');
  await app.evaluate(`document.querySelector('.error-panel .btn-primary').click()`);
  await close();
});

test('Chromium, the page at desktop and phone widths: it fits, the summary and Cancel stay in view, the title and a live region follow', async () => {
  const shot = async (page, name) => {
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
  };
  const fits = (page) => page.evaluate(() => document.documentElement.scrollWidth <= innerWidth);
  const inViewport = (page, selector) =>
    page.evaluate((s) => {
      const box = document.querySelector(s).getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.bottom <= innerHeight;
    }, selector);
  for (const [label, viewport] of [
    ['desktop', { width: 1100, height: 760 }],
    ['phone', { width: 390, height: 844 }],
  ]) {
    // What is offered, before anything is written.
    const offered = await share([big, ...many], '', {});
    const { page, text, close } = await recipients.chromium.open(offered, { viewport });
    await page.waitForSelector('#offer:not([hidden])', { timeout: 20_000 });
    assert.equal(await text('#offer-summary'), '25 files · 64 MB');
    assert.equal(await fits(page), true, `the offer fits ${viewport.width} px`);
    assert.equal(await page.evaluate(() => document.getElementById('overall').getBoundingClientRect().height), 0, 'no progress before a choice');
    await shot(page, `receive-offer-${label}`);
    // Under way: the figures, the title, the live region; scrolled to the end of a long
    // list, the summary and Cancel are still on screen.
    await page.click('#save-download');
    // The speed shows once half a second of progress is in: on a fast machine 10 % comes sooner.
    await page.waitForFunction(
      () => {
        const figures = document.getElementById('figures').textContent;
        return parseInt(figures, 10) >= 10 && figures.includes('/s');
      },
      null,
      { timeout: 60_000 },
    );
    assert.match(await text('#figures'), /^\d+% · [\d.]+ MB of 64 MB · [\d.]+ [KM]B\/s( · .+ left)?$/);
    assert.match(await page.title(), /^\d+% – Ferryhold/);
    assert.match(await text('#announce'), /^\d+% received$/);
    assert.match(await text('#route'), /straight from the sender's computer/);
    assert.equal(await text('#footer'), 'End-to-end encrypted • Peer-to-peer');
    assert.equal(await fits(page), true, `the progress fits ${viewport.width} px`);
    const shown = (selector) => page.evaluate((s) => document.querySelector(s).getBoundingClientRect().height > 0, selector);
    assert.equal(await shown('#offer'), false, 'the choice is gone once made');
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await sleep(100);
    for (const selector of ['#overall', '#cancel']) assert.equal(await inViewport(page, selector), true, `${selector} at ${label} size`);
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot(page, `receive-progress-${label}`);
    await page.click('#cancel');
    await page.waitForSelector('#status.error');
    await waitFor(() => app.text('.error-title'), 'the error panel in the app');
    await app.evaluate(`document.querySelector('.error-panel .btn-primary').click()`);
    await close();

    // Done.
    const done = await share(several, '', {});
    const finished = await recipients.chromium.open(done, { viewport });
    await finished.page.waitForSelector('#offer:not([hidden])', { timeout: 20_000 });
    await finished.page.click('#save-download');
    assert.ok((await outcome(finished.page)).saved);
    assert.equal(await finished.text('#status'), '3 files received.');
    assert.equal(await finished.page.title(), '100% – Ferryhold – receive files');
    assert.equal(await finished.text('#figures'), '100% · 2.7 MB of 2.7 MB');
    await sleep(500); // the bars' last step is animated
    await shot(finished.page, `receive-done-${label}`);
    await finishShare();
    await finished.close();

    // A damaged link.
    const broken = await recipients.chromium.open('http://127.0.0.1:8787/quick#short,0badf00d,R', { viewport });
    await broken.page.waitForSelector('#status.error');
    await shot(broken.page, `receive-error-${label}`);
    await broken.close();
  }
});

test('Chromium, a folder of 3,000 files: only the rows in view are built, the file under way stays between the summary and Cancel, and the list scrolls as one', async () => {
  const count = 3000;
  const thousands = path.join(work, 'Tausende');
  // A frame's worth each: files of a hundred bytes all come within one of the page's
  // paints (four a second) on a fast machine, and there is nothing to follow.
  writeRandomTree(
    thousands,
    Array.from({ length: count }, (_, i) => [`n${String(i + 1).padStart(4, '0')}.txt`, 16_384]),
  );
  const { page, close } = await recipients.chromium.open(await share([thousands], '', { drop: true }), { viewport: { width: 1100, height: 760 } });
  await page.waitForSelector('#offer:not([hidden])', { timeout: 20_000 });
  await page.click('#save-download');
  // While it comes, read in the page at every frame: the rows built, and where the
  // file the status names lies (on a fast machine a file may be saved before it is
  // ever painted as under way, and the whole folder come within a few paints).
  await page.evaluate(() => {
    const samples = (window.__rowSamples = []);
    let done = false;
    window.__ferryholdReceived.finally(() => (done = true)).catch(() => {});
    const sample = () => {
      const rows = document.querySelectorAll('#files li');
      const named = Number(/^Receiving (\d+) of/.exec(document.getElementById('status').textContent)?.[1] ?? 0);
      const top = document.getElementById('summary').getBoundingClientRect().bottom;
      const bottom = document.querySelector('.bottom').getBoundingClientRect().top;
      const inView = (row) => {
        const box = row?.getBoundingClientRect();
        return !!box && box.top >= top - 0.5 && box.bottom <= bottom + 0.5;
      };
      const active = document.querySelector('#files li.active');
      samples.push({
        built: rows.length,
        active: active ? Number(active.getAttribute('aria-posinset')) : 0,
        activeInView: !active || inView(active),
        named,
        namedInView: inView(document.querySelector(`#files li[aria-posinset="${named}"]`)),
      });
      if (!done) requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
  });
  await page.evaluate(() => window.__ferryholdReceived.catch(() => {}));
  const samples = await page.evaluate(() => window.__rowSamples);
  for (const now of samples) {
    assert.ok(now.built <= 120, `${now.built} rows built while file ${now.named} comes`);
    assert.ok(now.activeInView, `file ${now.active} is under way but out of view`);
  }
  // The list followed the files down: one far down was named, and in view.
  assert.ok(
    samples.some(({ named, namedInView }) => named > 500 && namedInView),
    `files named in view: ${samples.filter((at) => at.namedInView).map(({ named }) => named)}`,
  );
  assert.deepEqual(await outcome(page), { saved: Array.from({ length: count }, (_, i) => `Tausende/n${String(i + 1).padStart(4, '0')}.txt`) });
  // Anywhere the page is scrolled to, the rows there are built, in order, and say Saved.
  for (const at of [0, 0.37, 0.8, 1]) {
    const shown = await page.evaluate(async (fraction) => {
      scrollTo(0, fraction * (document.documentElement.scrollHeight - innerHeight));
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const middle = document.elementFromPoint(innerWidth / 2, innerHeight / 2)?.closest('#files li');
      const rows = [...document.querySelectorAll('#files li')];
      return {
        middle: middle ? Number(middle.getAttribute('aria-posinset')) : 0,
        order: rows.every((row, i) => i === 0 || Number(row.getAttribute('aria-posinset')) === Number(rows[i - 1].getAttribute('aria-posinset')) + 1),
        saved: rows.every((row) => row.className === 'saved' && row.querySelector('.state').textContent === 'Saved'),
        last: rows.at(-1).getAttribute('aria-posinset'),
        name: middle?.querySelector('.path').textContent,
      };
    }, at);
    assert.ok(shown.order && shown.saved, `rows at ${at}: ${JSON.stringify(shown)}`);
    if (at === 1) assert.equal(shown.last, String(count), 'the last row at the foot of the page');
    if (at > 0 && at < 1) {
      const expected = Math.round(at * count);
      assert.ok(Math.abs(shown.middle - expected) < 30, `row ${shown.middle} in the middle of the page at ${at}, not about ${expected}`);
      assert.equal(shown.name, `Tausende/n${String(shown.middle).padStart(4, '0')}.txt`);
    }
  }
  await finishShare();
  await close();
});

test('served over plain http from a LAN address, the page says it needs https instead of failing in Web Crypto', async () => {
  const lan = await startServer({ address: '10.77.0.1', port: 8788 });
  try {
    const { page, text, close } = await recipients.chromium.open(`http://10.77.0.1:8788/quick#${'A'.repeat(43)},0badf00d,R`);
    await page.waitForSelector('#status.error');
    assert.match(await text('#status'), /^This page must be opened over https/);
    await close();
  } finally {
    await lan.stop();
  }
});

test('the home page in the same style says what Ferryhold is and what the server sees', async () => {
  const { page, text, close } = await recipients.chromium.open('http://127.0.0.1:8787/', { viewport: { width: 390, height: 844 } });
  assert.match(await text('h1'), /ferryhold/);
  assert.match(await text('body'), /What the server can and cannot see/);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(13, 13, 12)');
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true);
  if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'home-phone.png'), fullPage: true });
  await close();
});
