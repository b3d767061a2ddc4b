import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { runUpdateCheck } from '../../page/src/update';

// The host's updater answers as scripted; the real one is exercised end to end.
let answers: Record<string, () => unknown>;
let calls: string[];
let notices: [string, unknown][];

beforeEach(() => {
  calls = [];
  notices = [];
  answers = {};
  vi.stubGlobal('window', {
    __FERRYHOLD__: {
      invoke: async (command: string) => {
        calls.push(command);
        return answers[command]?.() ?? null;
      },
      listen: async () => () => {},
    },
  });
  vi.stubGlobal(
    'Notification',
    class {
      constructor(title: string, options: unknown) {
        notices.push([title, options]);
      }
    },
  );
  for (const level of ['log', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('update check', () => {
  it('announces a newer version, installs it and restarts', async () => {
    answers['updater.check'] = () => ({ available: true, version: '1.2.3', currentVersion: '1.0.4' });
    await runUpdateCheck();
    expect(calls).toEqual(['updater.check', 'updater.download_and_install', 'process.restart']);
    const body = 'Version 1.2.3 is available. Click to download.';
    expect(notices).toEqual([['Update Available', { title: 'Update Available', body }]]);
    expect(console.log).toHaveBeenCalledWith('[App] Update available:', '1.2.3');
  });

  it.each([
    ['nothing', () => null],
    ['a record that is not available', () => ({ available: false, version: '9.9.9' })],
  ])('does nothing and logs nothing for %s', async (_, answer) => {
    answers['updater.check'] = answer;
    await runUpdateCheck();
    expect(calls).toEqual(['updater.check']);
    expect(notices).toEqual([]);
    expect(console.log).toHaveBeenCalledTimes(0);
    expect(console.warn).toHaveBeenCalledTimes(0);
  });

  it.each([
    ['the check', 'updater.check'],
    ['the download', 'updater.download_and_install'],
  ])('ends in one warning when %s fails', async (_, failing) => {
    answers['updater.check'] = () => ({ available: true, version: '2.0.0' });
    answers[failing] = () => {
      throw 'installer refused: the installer does not match its signature';
    };
    await runUpdateCheck();
    expect(console.warn).toHaveBeenCalledTimes(1);
    expect(vi.mocked(console.warn).mock.calls[0][0]).toBe('[App] Update check failed:');
    expect(calls.includes('process.restart')).toBe(false);
  });
});
