import { describe, expect, it } from 'vitest';

import { clickedLineRange, diffSelectionRange, fileDragRange, type DiffColumnSelection, type LineRange } from './ranges';

const range = (startLine: number, startSide: 'LEFT' | 'RIGHT', endLine: number, endSide: 'LEFT' | 'RIGHT'): LineRange => ({
  startLine,
  startSide,
  endLine,
  endSide,
});

describe('diff ranges', () => {
  it.each([
    ['a click on an addition', 12, 'additions', range(12, 'RIGHT', 12, 'RIGHT')],
    ['a click on a deletion', 4, 'deletions', range(4, 'LEFT', 4, 'LEFT')],
    ['a click without a column', 7, undefined, range(7, 'RIGHT', 7, 'RIGHT')],
  ] as const)('%s reports one line', (_name, line, column, want) => {
    expect(clickedLineRange(line, column)).toEqual(want);
  });

  const cases: Array<[string, DiffColumnSelection | null, LineRange | null]> = [
    ['additions 10 to 12', { start: 10, side: 'additions', end: 12, endSide: 'additions' }, range(10, 'RIGHT', 12, 'RIGHT')],
    ['reversed on one side is swapped', { start: 20, side: 'additions', end: 15, endSide: 'additions' }, range(15, 'RIGHT', 20, 'RIGHT')],
    ['reversed deletions are swapped', { start: 9, side: 'deletions', end: 3, endSide: 'deletions' }, range(3, 'LEFT', 9, 'LEFT')],
    ['split LEFT to RIGHT keeps both sides', { start: 5, side: 'deletions', end: 7, endSide: 'additions' }, range(5, 'LEFT', 7, 'RIGHT')],
    ['across sides, reversed lines are kept', { start: 9, side: 'deletions', end: 2, endSide: 'additions' }, range(9, 'LEFT', 2, 'RIGHT')],
    ['an end without a column takes the start side', { start: 3, side: 'deletions', end: 6 }, range(3, 'LEFT', 6, 'LEFT')],
    ['no columns at all default to RIGHT', { start: 6, end: 2 }, range(2, 'RIGHT', 6, 'RIGHT')],
    ['a cleared selection', null, null],
    ['a line zero is no range', { start: 0, end: 3 }, null],
  ];
  it.each(cases)('%s', (_name, selection, want) => {
    expect(diffSelectionRange(selection)).toEqual(want);
  });
});

describe('file ranges', () => {
  it.each([
    ['a drag down', 3, 8, 'RIGHT', range(3, 'RIGHT', 8, 'RIGHT')],
    ['a drag from 20 up to 15', 20, 15, 'RIGHT', range(15, 'RIGHT', 20, 'RIGHT')],
    ['one line on the base', 4, 4, 'LEFT', range(4, 'LEFT', 4, 'LEFT')],
  ] as const)('%s', (_name, from, to, side, want) => {
    expect(fileDragRange(from, to, side)).toEqual(want);
  });
});
