import { describe, expect, it } from 'vitest';

import type { EvidenceReference, ReviewChapter } from '../../backend/records';
import { previewSpan } from '../../code/text';
import { chapterPosition, chapterReferences, claimCounts, counted, referenceText, reviewCloselyCounts } from './chapter';

const ref = (path: string, startLine: number, endLine: number, revision: 'base' | 'head' = 'head'): EvidenceReference => ({
  id: `${path}:${startLine}`,
  path,
  revision,
  startLine,
  endLine,
  symbol: '',
  validationStatus: 'valid',
  validationMessage: '',
});

describe('chapter counts', () => {
  it.each([
    [1, 2, '1 risk · 2 open questions'],
    [0, 1, '0 risks · 1 open question'],
    [2, 0, '2 risks · 0 open questions'],
    [1, 1, '1 risk · 1 open question'],
  ])('%i risks and %i unknowns read %s', (r, u, want) => {
    expect(reviewCloselyCounts(r, u)).toBe(want);
  });

  it.each([
    [1, 'change', 'changes', '1 change'],
    [3, 'change', 'changes', '3 changes'],
    [0, 'related test', 'related tests', '0 related tests'],
    [1, 'prompt', 'prompts', '1 prompt'],
    [1, 'unique reference in this chapter', 'unique references in this chapter', '1 unique reference in this chapter'],
  ])('%i of %s', (n, one, many, want) => {
    expect(counted(n, one, many)).toBe(want);
  });

  it('words the claims and the position', () => {
    expect(claimCounts(2, 3)).toBe('2 facts · 3 inferences');
    expect(claimCounts(1, 1)).toBe('1 fact · 1 inference');
    expect(claimCounts(0, 0)).toBe('0 facts · 0 inferences');
    expect(chapterPosition(0, 4)).toBe('Chapter 1 of 4');
  });
});

describe('references', () => {
  it.each([
    [4, 4, 'a.ts L4'],
    [4, 9, 'a.ts L4–9'],
  ])('lines %i to %i read %s', (start, end, want) => {
    expect(referenceText(ref('a.ts', start, end))).toBe(want);
  });

  it.each([
    ['lines 1–2 of a 3-line file', 1, 2, 3, { first: 1, last: 3 }],
    ['a range in the middle', 10, 12, 100, { first: 7, last: 15 }],
    ['a range at the end', 98, 100, 100, { first: 95, last: 100 }],
    ['a reversed range', 9, 5, 100, { first: 6, last: 12 }],
  ])('a preview of %s spans three lines around it', (_, start, end, count, want) => {
    expect(previewSpan(start, end, count)).toEqual(want);
  });

  it('indexes every section of a chapter once, own evidence first', () => {
    const chapter = {
      evidence: [ref('a.ts', 1, 2)],
      behavioralChanges: [{ evidence: [ref('b.ts', 3, 3), ref('a.ts', 1, 2)] }],
      risks: [{ evidence: [ref('c.ts', 1, 1)] }],
      facts: [{ evidence: [ref('a.ts', 1, 2, 'base')] }],
      inferences: [{ evidence: [ref('d.ts', 5, 6)] }],
      unknowns: [{ evidence: [ref('e.ts', 1, 1)] }],
      relatedTests: [{ evidence: [ref('f_test.ts', 1, 9), ref('c.ts', 1, 1)] }],
    } as unknown as ReviewChapter;
    expect(chapterReferences(chapter).map((r) => `${r.path}@${r.revision}:${r.startLine}-${r.endLine}`)).toEqual([
      'a.ts@head:1-2',
      'b.ts@head:3-3',
      'c.ts@head:1-1',
      'a.ts@base:1-2',
      'd.ts@head:5-6',
      'e.ts@head:1-1',
      'f_test.ts@head:1-9',
    ]);
  });
});
