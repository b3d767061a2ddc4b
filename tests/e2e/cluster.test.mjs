// A share through two server nodes joined by NATS: the app's listener logs in on
// one node, the recipient's page on the other (its own namespace, across a veth),
// over the direct path and the relay, and the recipient's node restarted
// mid-transfer. Run through desktop.sh --peer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { waitFor } from './lib/app.mjs';
import { FaultRig, MiB, PAGE } from './lib/fault-rig.mjs';
import { startServer } from './lib/server.mjs';

const NATS_PORT = 14222; // the test's own namespace: nothing else listens there

class ClusterRig extends FaultRig {
  constructor() {
    super();
    this.recipientServer = '10.77.0.1:8788';
  }

  async startServer() {
    const store = mkdtempSync(path.join(tmpdir(), 'ferryhold-nats-'));
    const nats = spawn(process.env.FERRYHOLD_NATS_SERVER ?? 'nats-server',
      ['-a', '127.0.0.1', '-p', String(NATS_PORT), '-js', '-sd', store], { stdio: ['ignore', 'pipe', 'pipe'] });
    let natsLog = '';
    nats.stderr.on('data', (chunk) => (natsLog += chunk));
    nats.stdout.on('data', (chunk) => (natsLog += chunk));
    await waitFor(() => natsLog.includes('Server is ready'), 'nats-server to start');
    const url = `nats://127.0.0.1:${NATS_PORT}`;
    const ready = 'event=nats-connected';
    const recipientNode = () =>
      startServer({ address: '10.77.0.1', port: 8788, args: ['--nats', url, '--node', 'recipient-side'], ready });
    const appSide = await startServer({ args: ['--nats', url, '--node', 'app-side'], ready });
    return {
      appSide,
      recipientSide: await recipientNode(),
      /** Drains the recipient's node (SIGTERM) and starts it again under its name. */
      async restartRecipientSide() {
        await this.recipientSide.stop();
        this.recipientSide = await recipientNode();
      },
      async stop(signal) {
        await this.recipientSide.stop(signal);
        await appSide.stop(signal);
        nats.kill();
        rmSync(store, { recursive: true, force: true });
      },
    };
  }
}

const rig = new ClusterRig();
before(() => rig.start());
after(() => rig.stop());

for (const relay of [false, true]) {
  const pathName = relay ? 'relay' : 'direct';

  test(`${pathName}: the listener on one node, the recipient on another: the file arrives byte-identical`, async () => {
    await rig.freshBrowser();
    const file = rig.writeRandom(`cluster-${pathName}.bin`, 24 * MiB);
    const { url, context, downloads } = await rig.startShare([file], { relay });
    await rig.appShows('finished', '1 file transferred', 120);
    await rig.expectSaved(downloads, [file]);

    // Each end logged in on its own node, and the signaling crossed between them.
    const listenerId = url.hash.slice(1).split(',')[1];
    const { appSide, recipientSide } = rig.server;
    assert.match(appSide.log, new RegExp(`event=login conn=\\d+ id=${listenerId}\\b`));
    assert.doesNotMatch(recipientSide.log, new RegExp(`id=${listenerId}\\b`));
    assert.match(recipientSide.log, /event=login conn=\d+ id=/, 'the recipient logged in on its node');
    if (relay) assert.match(appSide.log, /event=relay-start conn=\d+ relay=/, 'the relay session is the listener node\'s');
    await rig.backToIdle();
    await context.close();
  });
}

for (const relay of [false, true]) {
  const pathName = relay ? 'relay' : 'direct';

  test(`${pathName}: the recipient's node restarted mid-transfer: the share goes on to its end`, async () => {
    await rig.freshBrowser();
    const file = rig.writeRandom(`restart-${pathName}.bin`, 96 * MiB);
    const { page, context, downloads } = await rig.startShare([file], { relay, percent: 30 });
    const before = await rig.appView();
    await rig.server.restartRecipientSide();
    await rig.appShows('finished', '1 file transferred', 180);
    const view = await rig.pageShows(page, '1 file received.', 60, 'done');
    assert.ok(before.panel === 'transferring', 'the node restarted mid-transfer');
    // The relay runs through both nodes: the page connected again through the
    // restarted node and the share resumed. The direct path needs no server.
    if (relay) assert.match(view.route, new RegExp(PAGE.resumed.replace('.', '\\.')));
    else assert.doesNotMatch(view.route, new RegExp(PAGE.resumed.replace('.', '\\.')));
    await rig.expectSaved(downloads, [file]);
    await rig.backToIdle();
    await context.close();
  });
}
