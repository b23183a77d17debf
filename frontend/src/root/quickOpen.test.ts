import { describe, expect, it } from 'vitest';

import { pullRequestRef, pullRequestSummary, repositoryRef } from '../../e2e/fixtures/records';
import { readPullRequestSummary } from '../backend/records';
import { isQuickOpenKey, quickOpenMatches } from './quickOpen';

const rows = [
  ...Array.from({ length: 12 }, (_, i) =>
    readPullRequestSummary(pullRequestSummary({ ref: pullRequestRef(i + 1), title: `Widget fix ${i + 1}` })),
  ),
  readPullRequestSummary(pullRequestSummary({ ref: pullRequestRef(40, repositoryRef('acme', 'gadgets')), title: 'Gadget Cache' })),
];

describe('quick open', () => {
  it.each<[string, string, number[]]>([
    ['twelve matches list the first ten, in inbox order', 'widget fix', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ['an empty text matches every row, ten at most', '', [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ['case does not count', 'GADGET cache', [40]],
    ['owner/name and number', 'acme/gadgets 40', [40]],
    ['the number alone', ' 12 ', [12]],
    ['nothing matches', 'nothing', []],
  ])('%s', (_, query, want) => {
    expect(quickOpenMatches(rows, query).map((r) => r.ref.number)).toEqual(want);
  });

  it.each<[string, Partial<KeyboardEvent>, boolean]>([
    ['Control-K', { key: 'k', ctrlKey: true }, true],
    ['Control-Shift-K', { key: 'K', ctrlKey: true }, true],
    ['Meta-K', { key: 'k', metaKey: true }, true],
    ['K alone', { key: 'k' }, false],
    ['Control-L', { key: 'l', ctrlKey: true }, false],
  ])('%s opens it: %s', (_, event, want) => {
    expect(isQuickOpenKey({ ctrlKey: false, metaKey: false, ...event } as KeyboardEvent)).toBe(want);
  });
});
