import { describe, expect, it } from 'vitest';

import { diffFocusSelection, fileFocusSpan, sideForRevision, type CodeFocus } from './focus';

const head: CodeFocus = { path: 'src/a.ts', revision: 'head', startLine: 4, endLine: 9 };

describe('diffFocusSelection', () => {
  it.each([
    ['head on the additions side', head, 'unified', { start: 4, end: 9, side: 'additions', endSide: 'additions' }],
    ['base on the deletions side', { ...head, revision: 'base' }, 'unified', { start: 4, end: 9, side: 'deletions', endSide: 'deletions' }],
    ['lines in either order', { ...head, startLine: 9, endLine: 4 }, 'unified', { start: 4, end: 9, side: 'additions', endSide: 'additions' }],
    ['nothing in the split layout', head, 'split', null],
    ['nothing for another path', { ...head, path: 'src/b.ts' }, 'unified', null],
    ['nothing without a line', { ...head, startLine: 0, endLine: 0 }, 'unified', null],
    ['nothing without a focus', null, 'unified', null],
  ] as const)('%s', (_, focus, layout, want) => {
    expect(diffFocusSelection(focus, 'src/a.ts', layout)).toEqual(want);
  });
});

describe('the file view', () => {
  it('is on the left for the base revision and on the right otherwise', () => {
    expect(sideForRevision('base')).toBe('LEFT');
    expect(sideForRevision('head')).toBe('RIGHT');
  });

  it.each([
    [{ startLine: 4, endLine: 9 }, { first: 4, last: 9 }],
    [{ startLine: 9, endLine: 4 }, { first: 4, last: 9 }],
    [{ startLine: 7, endLine: 0 }, { first: 7, last: 7 }],
    [{ startLine: 0, endLine: 3 }, null],
    [null, null],
  ])('marks %j as %j', (focus, want) => {
    expect(fileFocusSpan(focus)).toEqual(want);
  });
});
