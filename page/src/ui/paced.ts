// Progress arrives far more often than anyone can read it, and every repaint of a
// window costs CPU the transfer could use: painted at once after a quiet spell,
// then at most once every `ms` with the latest value.

export interface Paced<T> {
  /** The newest value: painted now, or at the end of the current interval. */
  push(value: T): void;
  /** Paints a waiting value at once (e.g. when a file ends), so nothing older can follow it. */
  flush(): void;
}

export function paced<T>(ms: number, paint: (value: T) => void): Paced<T> {
  let waiting: { value: T } | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const tick = () => {
    timer = undefined;
    if (!waiting) return;
    const { value } = waiting;
    waiting = null;
    timer = setTimeout(tick, ms);
    paint(value);
  };
  return {
    push(value) {
      waiting = { value };
      if (timer === undefined) tick();
    },
    flush() {
      clearTimeout(timer);
      timer = undefined;
      if (!waiting) return;
      const { value } = waiting;
      waiting = null;
      paint(value);
    },
  };
}
