import { describe, expect, it } from 'vitest';

import type { LineRange } from '../../code/ranges';
import {
  clampCodePoints,
  codePointLength,
  draftPlaceholder,
  draftSaveLabel,
  draftSeed,
  draftTarget,
  initialSelection,
  locationText,
  noteSaveLabel,
  previewLabel,
  selectedDraftIds,
  targetOfDraft,
  withDraft,
  type Placed,
} from './drafts';

describe('draft targets', () => {
  const cases: Array<[string, LineRange, ReturnType<typeof draftTarget>]> = [
    [
      '10–12 RIGHT keeps its start',
      { startLine: 10, startSide: 'RIGHT', endLine: 12, endSide: 'RIGHT' },
      { path: 'a.go', startLine: 10, startSide: 'RIGHT', line: 12, side: 'RIGHT' },
    ],
    ['one line has no start', { startLine: 7, startSide: 'RIGHT', endLine: 7, endSide: 'RIGHT' }, { path: 'a.go', line: 7, side: 'RIGHT' }],
    [
      '5 LEFT to 7 RIGHT keeps both sides',
      { startLine: 5, startSide: 'LEFT', endLine: 7, endSide: 'RIGHT' },
      { path: 'a.go', startLine: 5, startSide: 'LEFT', line: 7, side: 'RIGHT' },
    ],
    [
      'one line number on both sides keeps its start',
      { startLine: 4, startSide: 'LEFT', endLine: 4, endSide: 'RIGHT' },
      { path: 'a.go', startLine: 4, startSide: 'LEFT', line: 4, side: 'RIGHT' },
    ],
  ];
  it.each(cases)('%s', (_name, range, want) => {
    expect(draftTarget('a.go', range)).toEqual(want);
  });
});

describe('location text', () => {
  const cases: Array<[Placed, string]> = [
    [{ path: '' }, 'General review comment'],
    [{ path: 'a.go' }, 'a.go'],
    [{ path: 'a.go', line: 0, side: 'RIGHT' }, 'a.go'],
    [{ path: 'a.go', line: 12, side: 'RIGHT' }, 'a.go:12'],
    [{ path: 'a.go', startLine: 10, startSide: 'RIGHT', line: 12, side: 'RIGHT' }, 'a.go:10–12'],
    [{ path: 'a.go', startLine: 12, startSide: 'RIGHT', line: 12, side: 'RIGHT' }, 'a.go:12'],
    [{ path: 'a.go', startLine: 5, startSide: 'LEFT', line: 7, side: 'RIGHT' }, 'a.go:5 LEFT–7 RIGHT'],
    [{ path: 'a.go', startLine: 10, startSide: '', line: 12, side: 'RIGHT' }, 'a.go:10–12'],
  ];
  it.each(cases)('%j reads %s', (placed, want) => {
    expect(locationText(placed)).toBe(want);
  });

  it('makes the placeholder of the draft field', () => {
    expect(draftPlaceholder(null)).toBe('Write a clear, actionable review comment…');
    expect(draftPlaceholder({ path: 'a.go', line: 3, side: 'RIGHT' })).toBe('Comment on a.go:3…');
  });

  it('loads a target only for a draft with a path, a line and a side', () => {
    expect(targetOfDraft({ path: '', line: 0, side: 'RIGHT' })).toBeNull();
    expect(targetOfDraft({ path: 'a.go', line: 0, side: 'RIGHT' })).toBeNull();
    expect(targetOfDraft({ path: 'a.go', startLine: 2, startSide: 'LEFT', line: 4, side: 'RIGHT' })).toEqual({
      path: 'a.go',
      startLine: 2,
      startSide: 'LEFT',
      line: 4,
      side: 'RIGHT',
    });
    expect(targetOfDraft({ path: 'a.go', startSide: '', line: 4, side: 'LEFT' })).toEqual({ path: 'a.go', line: 4, side: 'LEFT' });
  });
});

describe('labels', () => {
  it.each([
    [false, false, 'Save draft'],
    [false, true, 'Save inline draft'],
    [true, false, 'Update draft'],
    [true, true, 'Update inline draft'],
  ])('editing %s, inline %s: %s', (editing, inline, want) => {
    expect(draftSaveLabel(editing, inline)).toBe(want);
  });

  it('labels the note button and the preview', () => {
    expect([noteSaveLabel(false), noteSaveLabel(true)]).toEqual(['Save note', 'Update note']);
    expect([previewLabel(1), previewLabel(2), previewLabel(0)]).toEqual(['Preview 1 comment', 'Preview 2 comments', 'Preview 0 comments']);
  });
});

describe('the seed of "Draft comment"', () => {
  it('holds the title and detail of a single finding', () => {
    const one = { title: 'Lost write', detail: 'The cache drops it.', observations: [{ title: 'Lost write', detail: 'The cache drops it.' }] };
    // A blank line is left after the seed, where the caret starts.
    expect(draftSeed(one)).toBe('Please address this review judgment:\n\nLost write\n\nThe cache drops it.\n\n');
  });

  it('lists the observations of a grouped finding', () => {
    const grouped = {
      title: 'Retries',
      detail: 'Two paths retry forever.',
      observations: [
        { title: 'Fetch', detail: 'No limit.' },
        { title: 'Push', detail: 'No backoff.' },
      ],
    };
    expect(draftSeed(grouped)).toBe(
      'Please address this review judgment:\n\nRetries\n\nTwo paths retry forever.\n\nSupporting observations:\n- Fetch: No limit.\n- Push: No backoff.\n\n',
    );
  });
});

describe('code point limits', () => {
  it.each([
    ['plain text', 'abc', 3],
    ['an emoji counts once', '😀', 1],
    ['mixed', 'a😀b', 3],
    ['empty', '', 0],
  ])('%s', (_name, text, n) => {
    expect(codePointLength(text)).toBe(n);
  });

  it('cuts at the limit without splitting a pair', () => {
    expect(clampCodePoints('abcdef', 4)).toBe('abcd');
    expect(clampCodePoints('ab😀😀', 3)).toBe('ab😀');
    expect(clampCodePoints('😀'.repeat(3), 3)).toBe('😀😀😀');
    expect(codePointLength(clampCodePoints('x'.repeat(499) + '😀😀', 500))).toBe(500);
  });
});

describe('the selected drafts', () => {
  const comments = [
    { id: 'd1', status: 'draft' },
    { id: 'p1', status: 'published' },
    { id: 'd2', status: 'draft' },
  ];
  it('starts as every draft and follows joins and leaves', () => {
    let s = initialSelection(comments);
    expect([...s]).toEqual(['d1', 'd2']);
    s = withDraft(s, 'd1', false);
    expect(selectedDraftIds(comments, s)).toEqual(['d2']);
    s = withDraft(s, 'd1', true);
    expect(selectedDraftIds(comments, s)).toEqual(['d1', 'd2']);
    // A published comment never counts, even when it was selected as a draft once.
    expect(selectedDraftIds(comments, new Set(['p1', 'd2']))).toEqual(['d2']);
  });
});
