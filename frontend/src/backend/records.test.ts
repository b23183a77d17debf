import { describe, expect, it } from 'vitest';

import { pullRequestSummary } from '../../e2e/fixtures/records';
import {
  list,
  readBootstrapState,
  readInboxState,
  readOperationSnapshot,
  readPullRequest,
  readReviewProgress,
  readReviewSession,
  readSoftwareUpdateStatus,
  samePullRequest,
  text,
} from './records';

describe('the list rule', () => {
  it.each([
    ['null', null, []],
    ['absent', undefined, []],
    ['an object', { a: 1 }, []],
    ['a text', 'ab', []],
    ['a list', ['a', 3, 'b'], ['a', '', 'b']],
  ])('%s gives %j', (_, value, want) => {
    expect(list(value, text)).toEqual(want);
  });
});

describe('record readers', () => {
  it('fill every member of a record the backend left short, and leave absent optionals out', () => {
    const boot = readBootstrapState({ dependencies: null, inbox: [{ title: 'T', relationships: null }] });
    expect(boot).toEqual({
      dependencies: [],
      paths: { root: '', repositories: '', worktrees: '', database: '', logs: '', cache: '' },
      gitProtocol: '',
      selections: [],
      inbox: [expect.objectContaining({ title: 'T', relationships: [], labels: [], sessionId: '' })],
      environmentCached: false,
    });
    expect(boot).not.toHaveProperty('account');
    expect(readBootstrapState({ account: { login: 'octo' } }).account).toEqual({ login: 'octo', name: '', avatarUrl: '' });
  });

  it('read anything that is not an object as an empty record, without throwing', () => {
    for (const value of [null, undefined, 'x', 4, [1, 2], true]) {
      expect(readInboxState(value)).toEqual({ items: [], errors: {}, partial: false });
    }
    // A member of the wrong type reads as its empty value.
    expect(readInboxState({ items: 'x', errors: { a: 'b', c: 3 }, partial: 'yes' })).toEqual({
      items: [],
      errors: { a: 'b' },
      partial: false,
    });
  });

  it('read a pull request whose summary keys stand at the top level', () => {
    const pr = readPullRequest({ ...pullRequestSummary(), sessionId: 's1', body: 'B', commits: null, checkRuns: [{ id: 9 }] });
    expect(pr.title).toBe('Gadgets, and the helpers renamed');
    expect(pr.sessionId).toBe('s1');
    expect(pr.body).toBe('B');
    expect(pr.commits).toEqual([]);
    expect(pr.checkRuns[0]).toMatchObject({ id: 9, completedAt: '', conclusion: '' });
  });

  it('read a session without analysis or run, and one with both', () => {
    const bare = readReviewSession({ id: 's1', decisions: null });
    expect(bare).not.toHaveProperty('analysis');
    expect(bare).not.toHaveProperty('latestAnalysisRun');
    expect(bare).not.toHaveProperty('analysisRun');
    expect(bare.decisions).toEqual([]);
    expect(bare.pullRequest.ref.repository.owner).toBe('');

    const full = readReviewSession({
      id: 's2',
      analysis: { createdAt: '2024-03-01T12:00:00Z', chapters: [{ id: 'c1', risks: null }] },
      latestAnalysisRun: { id: 'r1', status: 'failed', failure: { code: 'timeout' } },
      analysisRun: { id: 'r0', status: 'completed', coverage: { changedFilesTotal: 3 } },
    });
    expect(full.analysisRun?.id).toBe('r0');
    expect(full.analysisRun?.coverage.changedFilesTotal).toBe(3);
    expect(full.analysis?.chapters[0].risks).toEqual([]);
    expect(full.analysis?.judgments).toEqual([]);
    expect(full.latestAnalysisRun?.failure?.code).toBe('timeout');
    expect(full.latestAnalysisRun).not.toHaveProperty('completedAt');
  });

  it('give a progress without a percent the rounded share of reviewed chapters', () => {
    expect(readReviewProgress({ total: 3, reviewed: 2 }).percent).toBe(67);
    expect(readReviewProgress({ total: 3, reviewed: 2, percent: 66 }).percent).toBe(66);
    expect(readReviewProgress({ total: 0, reviewed: 0 }).percent).toBe(0);
  });

  it('read an operation snapshot and an update status', () => {
    const snap = readOperationSnapshot({ operation: { id: 'op', state: 'running' }, events: null });
    expect(snap.operation).toMatchObject({ id: 'op', state: 'running', message: '', runId: '' });
    expect(snap.events).toEqual([]);
    const status = readSoftwareUpdateStatus({ state: 'available', release: { version: '1.2.0', build: '20' } });
    expect(status.release).toEqual({ version: '1.2.0', build: '20', releaseNotesUrl: '' });
    expect(status).not.toHaveProperty('lastCheckedAt');
  });
});

describe('samePullRequest', () => {
  const ref = (owner: string, name: string, number: number) => ({
    repository: { host: 'github.com', owner, name, cloneUrl: '', databaseId: '' },
    number,
  });
  it.each([
    [ref('acme', 'widgets', 7), ref('acme', 'widgets', 7), true],
    [ref('Acme', 'Widgets', 7), ref('acme', 'widgets', 7), true],
    [ref('acme', 'widgets', 7), ref('acme', 'widgets', 8), false],
    [ref('acme', 'widgets', 7), ref('acme', 'gadgets', 7), false],
    [ref('acme', 'widgets', 7), ref('other', 'widgets', 7), false],
  ])('%j and %j: %s', (a, b, want) => {
    expect(samePullRequest(a, b)).toBe(want);
  });
});
