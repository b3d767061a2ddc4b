// ferryhold-server as its own process for the end-to-end tests.
import { spawn } from 'node:child_process';
import { waitFor } from './app.mjs';

/** The server on its own; in the network namespace `netns` when one is named. */
export async function startServer({ port = 8787, address = '127.0.0.1', args = [], ready = 'event=listening', netns } = {}) {
  const binary = process.env.FERRYHOLD_SERVER;
  if (!binary) throw new Error('FERRYHOLD_SERVER is not set');
  const command = [binary, '--address', address, '--port', String(port), ...args];
  // ip netns exec runs the server in its own place (same process), so a signal reaches it.
  const child = netns
    ? spawn('ip', ['netns', 'exec', netns, ...command], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (chunk) => (log += chunk));
  child.stderr.on('data', (chunk) => (log += chunk));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await waitFor(() => log.includes(ready) || child.exitCode !== null, 'the server to listen');
  if (child.exitCode !== null) throw new Error(`server did not start: ${log}`);
  return {
    child,
    get log() {
      return log;
    },
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null) child.kill(signal);
      return exited;
    },
  };
}
