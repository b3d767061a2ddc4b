// The receive page's list of files. A share can hold tens of thousands; only the
// rows in view are in the page (see rows-in-view), built from what each file's row
// should say, so a repaint costs the same for ten files and for ten thousand.

import { formatBytes } from '../ui/format';
import { rowsInView, scrollToShow } from '../ui/rows-in-view';
import type { FileInfo } from '../sharing/frames';

/** Waiting or under way, saved, or not sent. */
export type RowState = '' | 'saved' | 'failed';

interface RowModel {
  state: RowState;
  /** How much of the file has come, 0 to 1. */
  fraction: number;
  /** Why it failed, shown on hover. */
  reason: string;
}

// Before a row is measured: the stylesheet's padding, one line and a bar.
const ROW_GUESS = 56;
const STATE_TEXT: Record<RowState, string> = { '': '', saved: 'Saved', failed: 'Not sent' };

export class FileRows {
  private readonly rows: RowModel[];
  private readonly built = new Map<number, HTMLLIElement>();
  private readonly changed = new Set<number>();
  private span = { first: 0, end: 0 };
  private rowHeight = ROW_GUESS;
  // Whether rowHeight was read from a row at the page's present width.
  private measured = false;
  private scrollPending = false;
  // Where the page's own last scroll left it, until the next scroll event.
  private ownScroll = NaN;
  // The file last brought into view: the one marked as under way.
  private current = -1;

  /**
   * `list` is in the page's flow; `above` and `below` are what stays fixed over it
   * while the page scrolls (their edges bound where a row counts as in view).
   */
  constructor(
    private readonly list: HTMLElement,
    private readonly files: FileInfo[],
    private readonly above?: HTMLElement,
    private readonly below?: HTMLElement,
  ) {
    this.rows = files.map(() => ({ state: '', fraction: 0, reason: '' }));
    const onView = () => {
      if (this.scrollPending) return;
      this.scrollPending = true;
      requestAnimationFrame(() => {
        this.scrollPending = false;
        this.paint();
      });
    };
    addEventListener(
      'scroll',
      () => {
        // The page's own scroll to the file under way was painted as it was made:
        // painting it again would lay the page out twice a frame.
        const own = scrollY === this.ownScroll;
        this.ownScroll = NaN;
        if (!own) onView();
      },
      { passive: true },
    );
    addEventListener('resize', () => {
      this.measured = false;
      onView();
    });
    this.paint();
  }

  /** Changes what row `index` says; shown at the next `paint`. */
  set(index: number, change: Partial<RowModel>) {
    Object.assign(this.rows[index], change);
    this.changed.add(index);
  }

  /** Marks row `index` as the one under way and scrolls the page the least way for it to be wholly in view; shown at the next `paint`. */
  reveal(index: number) {
    this.changed.add(this.current);
    this.changed.add(index);
    this.current = index;
    const { top, height } = this.view();
    const by = scrollToShow(index, this.rowHeight, top, height);
    if (by === 0) return;
    scrollBy(0, by);
    this.ownScroll = scrollY;
  }

  /** Builds the rows now in view and brings the changed ones up to date. */
  paint() {
    // Reading where the list lies lays the page out: once a paint, before anything is written.
    const { origin } = this.view();
    const span = rowsInView(this.files.length, this.rowHeight, -origin, innerHeight);
    if (span.first !== this.span.first || span.end !== this.span.end) {
      for (const [index, item] of this.built) if (index < span.first || index >= span.end) this.built.delete(index);
      const items: HTMLLIElement[] = [];
      for (let index = span.first; index < span.end; index++) {
        let item = this.built.get(index);
        if (!item) {
          item = this.build(index);
          this.built.set(index, item);
        }
        items.push(item);
      }
      this.list.replaceChildren(...items);
      this.list.style.paddingTop = `${span.first * this.rowHeight}px`;
      this.list.style.paddingBottom = `${(this.files.length - span.end) * this.rowHeight}px`;
      this.list.classList.toggle('more-below', span.end < this.files.length);
      this.span = span;
    }
    for (const index of this.changed) {
      const item = this.built.get(index);
      if (item) this.show(item, index);
    }
    this.changed.clear();
    // Rows are as tall as the stylesheet makes them for this width: measured once
    // (and after a resize) on a row with its line below, and laid out again if that
    // differs from what was assumed.
    if (this.measured || span.end - span.first < 2) return;
    const measured = this.built.get(span.first)!.getBoundingClientRect().height;
    if (measured === 0) return; // not shown yet
    this.measured = true;
    if (Math.abs(measured - this.rowHeight) > 0.5) {
      this.rowHeight = measured;
      this.span = { first: 0, end: 0 };
      this.paint();
    }
  }

  /**
   * Where the rows lie: `origin` is the first row's top in the window, and `top` to
   * `top + height` the part of the list not covered by what stays fixed over it.
   */
  private view() {
    const box = this.list.getBoundingClientRect();
    const origin = box.top + this.list.clientTop;
    const coverTop = this.above ? Math.max(0, this.above.getBoundingClientRect().bottom) : 0;
    const belowTop = this.below?.getBoundingClientRect().top;
    const coverBottom = belowTop && belowTop > 0 ? Math.min(innerHeight, belowTop) : innerHeight;
    return { origin, top: coverTop - origin, height: Math.max(this.rowHeight, coverBottom - coverTop) };
  }

  private build(index: number): HTMLLIElement {
    const info = this.files[index];
    const item = document.createElement('li');
    item.setAttribute('aria-setsize', String(this.files.length));
    item.setAttribute('aria-posinset', String(index + 1));
    const path = document.createElement('span');
    path.className = 'path';
    path.textContent = info.relativePath || info.name;
    path.title = path.textContent;
    const size = document.createElement('span');
    size.className = 'size';
    size.textContent = formatBytes(info.size);
    const bar = document.createElement('div');
    bar.className = 'bar';
    const fill = document.createElement('div');
    fill.className = 'fill';
    bar.append(fill);
    const state = document.createElement('span');
    state.className = 'state';
    item.append(path, size, bar, state);
    this.show(item, index);
    return item;
  }

  private show(item: HTMLLIElement, index: number) {
    const row = this.rows[index];
    item.className = row.state || (index === this.current ? 'active' : '');
    const fill = item.querySelector<HTMLElement>('.fill')!;
    fill.style.width = `${row.fraction * 100}%`;
    const state = item.lastElementChild as HTMLElement;
    state.textContent = STATE_TEXT[row.state];
    state.title = row.reason;
  }
}
