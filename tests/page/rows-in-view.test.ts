import { describe, expect, it } from 'vitest';
import { rowsInView, scrollToShow } from '../../page/src/ui/rows-in-view';

describe('rows in view', () => {
  // 10,000 rows of 50 px; the view 500 px high; 2 spare rows.
  it.each([
    ['the top', 0, { first: 0, end: 12 }],
    ['a row cut at the top', 125, { first: 0, end: 15 }],
    ['the middle', 250_000, { first: 4998, end: 5012 }],
    ['the very end', 499_500, { first: 9988, end: 10_000 }],
    ['scrolled past the end (a list that shrank)', 900_000, { first: 9999, end: 10_000 }],
    ['above the list (the page scrolled to its top)', -2000, { first: 0, end: 2 }],
  ])('%s', (_, top, span) => {
    expect(rowsInView(10_000, 50, top, 500, 2)).toEqual(span);
  });

  it('builds a short list whole and an empty one not at all', () => {
    expect(rowsInView(30, 50, 0, 500)).toEqual({ first: 0, end: 30 });
    expect(rowsInView(0, 50, 0, 500)).toEqual({ first: 0, end: 0 });
  });

  it.each([
    ['already in view', 3, 0, 0],
    ['below: its bottom comes to the view bottom', 12, 0, 150],
    ['above: its top comes to the view top', 2, 400, -300],
    ['just touching the bottom edge', 9, 0, 0],
    ['one pixel below the edge', 9, -1, 1],
  ])('scrolling to show a row %s', (_, index, top, by) => {
    expect(scrollToShow(index, 50, top, 500)).toBe(by);
  });

  it('shows the top of a row taller than the view', () => {
    expect(scrollToShow(4, 80, 0, 50)).toBe(320);
    expect(scrollToShow(4, 80, 400, 50)).toBe(-80);
  });
});
