import { useEffect, useState } from 'preact/hooks';
import { invoke } from '../host';
import type { ServerSettings, ServerTest } from '../server';
import {
  COMMAND_LINE_NOTE,
  RESET_TEXT,
  savedText,
  SERVER_HINT,
  SETTINGS_TITLE,
  testedText,
  TESTING,
} from './settings';

// Each outcome is numbered, so that the same text twice still reads as a new outcome.
type Status = { text: string; kind: 'info' | 'ok' | 'error'; number: number } | null;
let outcomes = 0;

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The server shares go through, tested before it is saved; and starting at login. */
export function SettingsView({ onBack }: { onBack: () => void }) {
  const [settings, setSettings] = useState<ServerSettings | null>(null);
  const [server, setServer] = useState('');
  const [advanced, setAdvanced] = useState(false);
  const [signaling, setSignaling] = useState('');
  const [site, setSite] = useState('');
  const [status, setStatus] = useState<Status>(null);
  const [busy, setBusy] = useState(false);

  const show = (now: ServerSettings) => {
    setSettings(now);
    setServer(now.server ?? now.site_origin);
    setAdvanced(now.server === null);
    setSignaling(now.signaling_url);
    setSite(now.site_origin);
  };

  useEffect(() => {
    invoke<ServerSettings>('settings.get').then(show, (error) => setStatus({ text: message(error), kind: 'error', number: ++outcomes }));
  }, []);

  const chosen = () =>
    advanced ? { signaling_url: signaling.trim(), site_origin: site.trim() } : { server: server.trim() };

  async function run(action: () => Promise<void>) {
    setBusy(true);
    try {
      await action();
    } catch (error) {
      setStatus({ text: message(error), kind: 'error', number: ++outcomes });
    } finally {
      setBusy(false);
    }
  }

  const test = () =>
    run(async () => {
      setStatus({ text: TESTING, kind: 'info', number: ++outcomes });
      const result = await invoke<ServerTest>('settings.test', chosen());
      setStatus({ text: testedText(result.signaling_url, result.round_trip_ms), kind: 'ok', number: ++outcomes });
    });
  const save = () =>
    run(async () => {
      const now = await invoke<ServerSettings>('settings.set', chosen());
      show(now);
      setStatus({ text: savedText(now.site_origin), kind: 'ok', number: ++outcomes });
    });
  const reset = () =>
    run(async () => {
      show(await invoke<ServerSettings>('settings.reset'));
      setStatus({ text: RESET_TEXT, kind: 'ok', number: ++outcomes });
    });
  const startAtLogin = (enabled: boolean) =>
    run(async () => setSettings(await invoke<ServerSettings>('settings.set_start_at_login', { enabled })));

  return (
    <form
      class="settings-panel"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}
    >
      <h2 class="settings-title">{SETTINGS_TITLE}</h2>
      {!advanced ? (
        <UrlField
          id="settings-server"
          label="Server"
          placeholder="https://share.example.org"
          value={server}
          onInput={setServer}
          disabled={!settings}
        />
      ) : (
        <>
          <UrlField
            id="settings-signaling"
            label="Signaling URL"
            placeholder="wss://signal.example.org/signal"
            value={signaling}
            onInput={setSignaling}
            disabled={!settings}
          />
          <UrlField
            id="settings-site"
            label="Site for share links"
            placeholder="https://share.example.org"
            value={site}
            onInput={setSite}
            disabled={!settings}
          />
        </>
      )}
      <p class="field-hint">{SERVER_HINT}</p>
      <label class="check">
        <input
          id="settings-advanced"
          type="checkbox"
          checked={advanced}
          onChange={(event) => setAdvanced(event.currentTarget.checked)}
        />
        Signaling and site on different hosts
      </label>
      {settings?.from_command_line && <p class="field-hint">{COMMAND_LINE_NOTE}</p>}
      <div class="settings-actions">
        <button id="settings-test" type="button" class="btn btn-secondary" disabled={busy} onClick={test}>
          Test connection
        </button>
        <button id="settings-save" type="submit" class="btn btn-primary" disabled={busy}>
          Save
        </button>
      </div>
      <p
        id="settings-status"
        role="status"
        data-outcome={status?.number ?? 0}
        class={status ? `settings-status ${status.kind}` : 'settings-status'}
      >
        {status?.text ?? ''}
      </p>
      <label class="check">
        <input
          id="settings-autostart"
          type="checkbox"
          checked={settings?.start_at_login ?? false}
          disabled={busy || !settings}
          onChange={(event) => void startAtLogin(event.currentTarget.checked)}
        />
        Start at login
      </label>
      <div class="settings-actions">
        <button
          id="settings-reset"
          type="button"
          class="btn-text"
          disabled={busy || (settings?.is_default ?? true)}
          onClick={reset}
        >
          Reset
        </button>
        <button id="settings-back" type="button" class="btn-text" onClick={onBack}>
          Back
        </button>
      </div>
    </form>
  );
}

interface UrlFieldProps {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  onInput: (value: string) => void;
  disabled: boolean;
}

function UrlField({ id, label, placeholder, value, onInput, disabled }: UrlFieldProps) {
  return (
    <label class="field">
      <span class="field-label">{label}</span>
      <input
        id={id}
        type="url"
        inputMode="url"
        spellcheck={false}
        disabled={disabled}
        placeholder={placeholder}
        value={value}
        onInput={(event) => onInput(event.currentTarget.value)}
      />
    </label>
  );
}
