// Stands in for the host's bridge in page unit tests: the real one exists only
// inside the app's web view, where the end-to-end tests use it. Like the host,
// ws_connect emits the open event before it answers.

type Handler = (payload: unknown) => void;

export class FakeHost {
  handlers = new Map<string, Set<Handler>>();
  calls: [string, Record<string, unknown>][] = [];
  nextGen = 0;
  /** What ws_connect does: open at once, fail, or answer without an open event. */
  connect: 'open' | 'fail' | 'silent' = 'open';
  /** How many of the next ws_send commands fail. */
  failSends = 0;
  /** What ws_inlet answers; by default the command is unknown, as on a host without an inlet. */
  inletUrl: string | undefined;
  /** What settings.get answers; by default nothing, and the page uses its compiled server. */
  server: { signaling_url: string; site_origin: string } | undefined;

  invoke = async (command: string, args: Record<string, unknown> = {}) => {
    this.calls.push([command, args]);
    if (command === 'ws_connect') {
      if (this.connect === 'fail') throw 'WebSocket connect failed: Connection refused';
      const gen = this.nextGen++;
      if (this.connect === 'open') this.emit('ws-open-main', gen);
      return gen;
    }
    if (command === 'settings.get') return this.server ?? null;
    if (command === 'ws_inlet') {
      if (!this.inletUrl) throw 'Unknown command';
      return { url: this.inletUrl };
    }
    if (command === 'ws_send' && this.failSends > 0) {
      this.failSends--;
      throw 'Connection closed';
    }
    return null;
  };

  listen = async (event: string, handler: Handler) => {
    if (!this.handlers.has(event)) this.handlers.set(event, new Set());
    this.handlers.get(event)!.add(handler);
    return () => this.handlers.get(event)!.delete(handler);
  };

  emit(event: string, payload: unknown) {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  /** A JSON message on the latest connection. */
  message(json: object) {
    this.emit('ws-message-main', [this.nextGen - 1, JSON.stringify(json)]);
  }

  count(command: string) {
    return this.calls.filter(([name]) => name === command).length;
  }

  /** Texts sent with ws_send, keep-alives included. */
  sent() {
    return this.calls.filter(([name]) => name === 'ws_send').map(([, args]) => String(args.message));
  }

  /** JSON messages sent with ws_send, without keep-alives. */
  sentMessages() {
    return this.sent()
      .filter((text) => text !== '.')
      .map((text) => JSON.parse(text));
  }

  sentPackets() {
    return this.calls.filter(([name]) => name === 'ws_send_binary').map(([, args]) => args.data as number[]);
  }
}
