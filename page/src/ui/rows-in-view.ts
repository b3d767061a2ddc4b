// A list of thousands of files cannot be in the page whole: each repaint would lay
// out every row, and a share of many small files repaints four times a second.
// Only the rows in view are built, with a margin either way; rows share one height,
// and empty space of the same size stands for the rest, so the scroll bar and the
// scroll position are those of the whole list.

/** Rows built beyond the view on either side: room to scroll a little before a repaint, and short lists whole. */
export const SPARE_ROWS = 40;

/** Rows `first` up to but not including `end`. */
export interface RowSpan {
  first: number;
  end: number;
}

/** The rows to build for a view from `top` to `top + height`, in px from the first row's top. */
export function rowsInView(count: number, rowHeight: number, top: number, height: number, spare = SPARE_ROWS): RowSpan {
  if (count === 0) return { first: 0, end: 0 };
  const from = Math.floor(Math.max(0, top) / rowHeight);
  const to = Math.ceil(Math.max(0, top + height) / rowHeight);
  const first = Math.min(Math.max(0, from - spare), count - 1);
  return { first, end: Math.max(first + 1, Math.min(count, to + spare)) };
}

/**
 * How far the view must move (px, down positive) for row `index` to lie wholly in it,
 * the least way; 0 when it already does. A row taller than the view shows its top.
 */
export function scrollToShow(index: number, rowHeight: number, top: number, height: number): number {
  const rowTop = index * rowHeight;
  const rowBottom = rowTop + rowHeight;
  if (rowTop < top) return rowTop - top;
  if (rowBottom > top + height) return Math.min(rowTop, rowBottom - height) - top;
  return 0;
}
