import { describe, expect, it } from 'vitest';

import { pullRequestRef, pullRequestSummary, repositoryRef } from '../../../e2e/fixtures/records';
import { readPullRequestSummary } from '../../backend/records';
import { countText, primaryRelationship, relationshipLabel, rowAction, shownLabels, sortedSourceErrors, sourceKeyText, subtitle } from './rows';

describe('the primary relationship', () => {
  it.each<[string[], string]>([
    [['selectedRepo', 'authored'], 'Authored by you'],
    [['authored', 'reviewRequested'], 'Needs your review'],
    [['selectedRepo', 'assigned', 'authored'], 'Assigned to you'],
    [['selectedRepo'], 'Selected repository'],
    [[], 'Selected repository'],
    [['watching'], 'Selected repository'],
  ])('%j reads %s', (relationships, want) => {
    expect(relationshipLabel(primaryRelationship(relationships))).toBe(want);
  });
});

describe('the row action', () => {
  it.each([
    ['notStarted', 'queue', 'Analyze', 'Analyze pull request'],
    ['stale', 'queue', 'Reanalyze', 'Reanalyze latest revision'],
    ['failed', 'queue', 'Retry', 'Retry analysis'],
    ['queued', 'cancel', 'Cancel', 'Cancel queued analysis'],
    ['running', 'cancel', 'Cancel', 'Cancel analysis'],
    ['ready', 'open', 'Open review', 'Open review'],
  ])('%s: %s "%s"', (status, kind, label, help) => {
    expect(rowAction(status)).toEqual({ kind, label, help });
  });
});

describe('refresh errors', () => {
  it.each([
    ['repository:acme/widgets', 'acme/widgets'],
    ['organization:acme', 'acme organization'],
    ['persistence', 'Local Tamberlow data'],
    ['search:assigned', 'search:assigned'],
    ['repository:', ''],
  ])('%s shows as %j', (key, want) => {
    expect(sourceKeyText(key)).toBe(want);
  });

  it('are listed sorted by key', () => {
    expect(sortedSourceErrors({ persistence: 'disk full', 'organization:acme': 'SSO required' })).toEqual([
      { key: 'organization:acme', source: 'acme organization', message: 'SSO required' },
      { key: 'persistence', source: 'Local Tamberlow data', message: 'disk full' },
    ]);
  });
});

describe('the page texts', () => {
  const row = (n: number, owner: string, name: string) =>
    readPullRequestSummary(pullRequestSummary({ ref: pullRequestRef(n, repositoryRef(owner, name)) }));
  it('count the distinct repositories', () => {
    expect(subtitle([row(1, 'a', 'x'), row(2, 'a', 'x'), row(3, 'a', 'y')])).toBe(
      'Open work across 2 repositories, ordered by recent activity.',
    );
    expect(subtitle([])).toBe('Open work across your selected repositories, ordered by recent activity.');
    expect(subtitle([row(1, 'a', 'x'), row(2, 'a', 'x')])).toBe('Open work across 1 repository, ordered by recent activity.');
  });

  it.each([
    [3, 3, 'Showing 3 open pull requests'],
    [1, 1, 'Showing 1 open pull request'],
    [1, 4, 'Showing 1 of 4 open pull requests'],
    [0, 1, 'Showing 0 of 1 open pull request'],
    [0, 0, 'Showing 0 open pull requests'],
  ])('count %i of %i', (matching, total, want) => {
    expect(countText(matching, total)).toBe(want);
  });

  it('show two labels and count the others', () => {
    expect(shownLabels(['a', 'b', 'c', 'd'])).toEqual({ shown: ['a', 'b'], more: 2 });
    expect(shownLabels(['a'])).toEqual({ shown: ['a'], more: 0 });
  });
});
