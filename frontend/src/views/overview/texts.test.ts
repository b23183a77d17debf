import { describe, expect, it } from 'vitest';

import { readAnalysisCoverage, readAnalysisRun, readRevisionDelta, type AnalysisCoverage } from '../../backend/records';
import { checkLabel, computeGate, holdsBack, outcomeWord } from './gate';
import {
  completedText,
  coverageBanner,
  coverageParts,
  coverageRow,
  deltaCommitsLabel,
  deltaSummary,
  discussionSummary,
  moreFilesLabel,
  previewedEntries,
  unsupportedSummary,
} from './texts';

const check = (name: string, status: string, conclusion = '') => ({
  id: name.length,
  name,
  status,
  conclusion,
  appName: '',
  url: '',
  detailsUrl: '',
  startedAt: '',
  completedAt: '',
});

describe('the CI gate', () => {
  it.each([
    ['no check runs', [], 'unknown'],
    ['all passing, skipped in capitals too', [check('a', 'completed', 'success'), check('b', 'completed', 'SKIPPED'), check('c', 'completed', 'neutral')], 'clear'],
    ['an empty conclusion with "completed" waits', [check('a', 'completed', ''), check('b', 'completed', 'success')], 'waiting'],
    ['"cancelled" waits', [check('a', 'completed', 'cancelled')], 'waiting'],
    ['"stale" waits', [check('a', 'completed', 'stale')], 'waiting'],
    ['"in_progress" waits', [check('a', 'in_progress')], 'waiting'],
    ['"startup_failure" fails', [check('a', 'completed', 'startup_failure')], 'blocked'],
    ['"action_required" fails', [check('a', 'completed', 'action_required')], 'blocked'],
  ])('%s', (_, checks, status) => {
    expect(computeGate(checks).status).toBe(status);
  });

  it('is blocked by one failing and one waiting check, listing only the failing one', () => {
    const gate = computeGate([check('lint', 'queued'), check('test', 'completed', 'TIMED_OUT'), check('ok', 'completed', 'success')]);
    expect(gate.status).toBe('blocked');
    expect(gate.failing.map((c) => c.name)).toEqual(['test']);
    expect(gate.waiting.map((c) => c.name)).toEqual(['lint']);
    expect(gate.passing.map((c) => c.name)).toEqual(['ok']);
    expect(holdsBack(gate.status)).toBe(true);
    expect(holdsBack('unknown')).toBe(false);
    expect(holdsBack('clear')).toBe(false);
  });

  it.each([
    [check('a', 'completed', 'success'), 'success', 'Passed'],
    [check('a', 'in_progress'), 'in_progress', 'In progress'],
    [check('a', 'completed', 'startup_failure'), 'startup_failure', 'Workflow unavailable'],
    [check('a', 'completed', 'SKIPPED'), 'skipped', 'SKIPPED'],
    [check('a', 'waiting_for_runner'), 'waiting_for_runner', 'waiting for runner'],
    [check('a', 'completed', 'constructor'), 'constructor', 'constructor'],
  ])('%j reads %s and is labelled %s', (c, word, label) => {
    expect(outcomeWord(c)).toBe(word);
    expect(checkLabel(c)).toBe(label);
  });
});

const coverage = (over: Partial<AnalysisCoverage>) => readAnalysisCoverage({ changedFilesTotal: 6, ...over });

describe('coverage texts', () => {
  it('is hidden when every diff was read in full', () => {
    expect(coverageBanner(coverage({ diffFilesFullyRead: 6 }))).toBeUndefined();
    expect(coverageBanner(coverage({ diffFilesFullyRead: 6, diffFilesPartiallyRead: 1 }))).toBeDefined();
  });

  it.each([
    [{ diffFilesFullyRead: 3, diffFilesPreviewed: 1, diffFilesUnseen: 2 }, true, 'unseen',
      '2 changed files were not inspected. 3 fully read · 1 previewed · 2 unseen. Findings may not cover the unseen changes.'],
    [{ diffFilesFullyRead: 5, diffFilesUnseen: 1 }, true, 'unseen',
      '1 changed file was not inspected. 5 fully read · 1 unseen. Findings may not cover the unseen changes.'],
    [{ diffFilesFullyRead: 4, diffFilesPartiallyRead: 1, diffFilesPreviewed: 1 }, false, 'previewed',
      'All 6 changed files were inspected. 4 fully read · 1 partially read · 1 previewed. Previewed files were triaged but their full diffs were not read.'],
    [{ diffFilesFullyRead: 5, diffFilesPartiallyRead: 1 }, false, undefined,
      'All 6 changed files were inspected. 5 fully read · 1 partially read.'],
    [{ changedFilesTotal: 1, diffFilesFullyRead: 0, diffFilesPartiallyRead: 1 }, false, undefined,
      'The 1 changed file was inspected. 0 fully read · 1 partially read.'],
  ])('%j', (over, warning, section, text) => {
    expect(coverageBanner(coverage(over))).toEqual({ warning, section, text });
  });

  it('lists the parts above zero and the details row', () => {
    expect(coverageParts(coverage({}))).toEqual(['0 fully read']);
    expect(coverageRow(coverage({ diffFilesFullyRead: 5, diffFilesUnseen: 1 }))).toBe('6 changed files · 5 fully read · 1 unseen');
    expect(coverageRow(coverage({ changedFilesTotal: 1, diffFilesFullyRead: 1 }))).toBe('1 changed file · 1 fully read');
  });

  it('gives each previewed file its harness reason and the source ranges opened in it', () => {
    const c = coverage({
      previewedPaths: ['a.c', 'b.c', 'c.c'],
      previewDecisions: [{ path: 'a.c', category: 'generated', reason: 'Generated code.' }],
      accesses: [
        { kind: 'read_file', path: 'a.c' },
        { kind: 'read_diff', path: 'a.c' },
        { kind: 'read_file', path: 'a.c' },
        { kind: 'read_file', path: 'b.c' },
      ] as never,
    });
    expect(previewedEntries(c)).toEqual([
      { path: 'a.c', reason: 'Harness reason · Generated code.', opened: '2 source ranges opened separately' },
      { path: 'b.c', reason: 'No harness reason recorded for this run', opened: '1 source range opened separately' },
      { path: 'c.c', reason: 'No harness reason recorded for this run' },
    ]);
  });

  it('shows a run without an end as in progress', () => {
    expect(completedText(readAnalysisRun({}))).toBe('In progress');
    expect(completedText(readAnalysisRun({ completedAt: '2024-03-01T12:00:00Z' }), 'en-GB', 'UTC')).toBe('1 Mar 2024, 12:00');
  });
});

const deltaFile = (path: string, over: Record<string, unknown> = {}) => ({ file: { path }, citedByFindings: null, ...over });

describe('revision delta texts', () => {
  it.each([
    [{ commitCount: 1, files: [] }, '1 commit · no file content changed'],
    [{ commitCount: 2, files: [deltaFile('a')] }, '2 commits · 1 file changed'],
    [{ commitCount: 3, files: [deltaFile('a', { citedByFindings: ['risk:r1'] }), deltaFile('b', { hasDraftComment: true }), deltaFile('c')] },
      '3 commits · 3 files changed · 2 tied to your review'],
    [{ commitCount: 1, files: null, commits: null }, '1 commit · no file content changed'],
  ])('%j', (over, text) => {
    expect(deltaSummary(readRevisionDelta({ available: true, ...over }))).toBe(text);
  });

  it('counts the commits listed and the files left out', () => {
    expect(deltaCommitsLabel(readRevisionDelta({ commitCount: 5, commits: [{ sha: 'a' }, { sha: 'b' }] }))).toBe('5 new commits (showing 2)');
    expect(deltaCommitsLabel(readRevisionDelta({ commitCount: 1, commits: [{ sha: 'a' }] }))).toBe('1 new commit');
    expect(moreFilesLabel(2)).toBe('Show 2 more files');
    expect(moreFilesLabel(1)).toBe('Show 1 more file');
  });
});

describe('supporting context summaries', () => {
  it.each([
    [2, 1, '3 messages'],
    [0, 1, '1 message'],
    [5, 0, 'Latest 3 of 5'],
    [4, 4, 'Latest 6 of 8'],
  ])('%d reviews, %d comments → %s', (reviews, comments, text) => {
    expect(discussionSummary(reviews, comments)).toBe(text);
  });

  it.each([
    [1, '1 reference'],
    [3, '3 references'],
    [5, '5 references'],
    [6, 'Showing 5 of 6'],
  ])('%d issues → %s', (n, text) => expect(unsupportedSummary(n)).toBe(text));
});
