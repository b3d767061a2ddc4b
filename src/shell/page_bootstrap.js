// Runs in the page's main world before any page script, after qwebchannel.js.
// Defines window.__FERRYHOLD__ and a Notification that shows desktop notifications.
'use strict';
if (!window.__FERRYHOLD__ && typeof qt !== 'undefined' && qt.webChannelTransport) {
  const pending = new Map();
  const handlers = new Map(); // event -> Map(listener id -> handler)
  let nextCall = 1;

  const host = new Promise((resolve) => {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const object = channel.objects.ferryhold;
      object.replied.connect((id, ok, payload) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        let value = null;
        try {
          value = JSON.parse(payload);
        } catch (error) {
          return call.reject(new Error('malformed host reply'));
        }
        ok ? call.resolve(value) : call.reject(value);
      });
      object.emitted.connect((event, payload) => {
        const listeners = handlers.get(event);
        if (!listeners) return;
        let value;
        try {
          value = JSON.parse(payload);
        } catch (error) {
          return;
        }
        for (const handler of [...listeners.values()]) {
          try {
            handler(value);
          } catch (error) {
            console.error(error);
          }
        }
      });
      resolve(object);
    });
  });

  const invoke = (command, args) =>
    host.then(
      (object) =>
        new Promise((resolve, reject) => {
          let text;
          try {
            text = JSON.stringify(args === undefined ? {} : args);
          } catch (error) {
            return reject(String(error));
          }
          const id = nextCall++;
          pending.set(id, { resolve, reject });
          object.call(id, String(command), text === undefined ? '{}' : text);
        }),
    );

  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    const name = String(event);
    const id = await invoke('event.listen', { event: name });
    if (!handlers.has(name)) handlers.set(name, new Map());
    handlers.get(name).set(id, handler);
    return () => {
      const listeners = handlers.get(name);
      if (!listeners || !listeners.delete(id)) return;
      if (listeners.size === 0) handlers.delete(name);
      invoke('event.unlisten', { event: name, id }).catch(() => {});
    };
  };

  Object.defineProperty(window, '__FERRYHOLD__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    configurable: false,
    writable: false,
  });

  // The page's Notification API, answered by the host's notification service.
  class HostNotification extends EventTarget {
    static get permission() {
      return 'granted';
    }
    static requestPermission(callback) {
      if (typeof callback === 'function') callback('granted');
      return Promise.resolve('granted');
    }
    constructor(title, options = {}) {
      super();
      if (arguments.length === 0) throw new TypeError("Failed to construct 'Notification': 1 argument required");
      this.title = String(title);
      this.body = options.body === undefined ? '' : String(options.body);
      this.tag = options.tag === undefined ? '' : String(options.tag);
      this.icon = options.icon === undefined ? '' : String(options.icon);
      this.data = options.data === undefined ? null : options.data;
      this.onshow = null;
      this.onerror = null;
      this.onclick = null;
      this.onclose = null;
      invoke('notification.notify', { title: this.title, body: this.body }).then(
        () => this.#fire('show'),
        (error) => {
          console.error('[notification]', error);
          this.#fire('error');
        },
      );
    }
    close() {}
    #fire(type) {
      const event = new Event(type);
      const hook = this['on' + type];
      if (typeof hook === 'function') hook.call(this, event);
      this.dispatchEvent(event);
    }
  }
  Object.defineProperty(window, 'Notification', { value: HostNotification, configurable: true, writable: true });
}
