import { describe, expect, it } from 'vitest';

import { pullRequestRef, pullRequestSummary, repositoryRef } from '../../e2e/fixtures/records';
import { readPullRequestSummary, readReviewSession } from '../backend/records';
import { applyAnalysisState, applySession, operationSync, withoutPullRequest } from './sync';

const row = (number: number, over: Record<string, unknown> = {}) =>
  readPullRequestSummary({ ...pullRequestSummary({ ref: pullRequestRef(number) }), ...over });

describe('session synchronisation of the rows', () => {
  const session = readReviewSession({
    id: 's7',
    analysisStatus: 'ready',
    progress: { total: 4, reviewed: 1, percent: 25 },
    pullRequest: { ...pullRequestSummary({ ref: pullRequestRef(7, repositoryRef('Acme', 'Widgets')) }), riskLevel: 'high' },
  });

  it('updates the rows of the session by ID or by pull request, and no other', () => {
    const rows = [row(7), row(8, { sessionId: 's7' }), row(9, { sessionId: 'other' }), row(7, { ref: pullRequestRef(7, repositoryRef('acme', 'gadgets')) })];
    const out = applySession(rows, session);
    const state = (r: (typeof out)[number]) => [r.ref.number, r.sessionId, r.analysisStatus, r.progress.reviewed, r.riskLevel];
    expect(out.map(state)).toEqual([
      [7, 's7', 'ready', 1, 'high'],
      [8, 's7', 'ready', 1, 'high'],
      [9, 'other', 'notStarted', 0, 'unknown'],
      [7, '', 'notStarted', 0, 'unknown'],
    ]);
    // Everything else of a row stays as GitHub gave it.
    expect(out[0].title).toBe(rows[0].title);
  });

  it('keeps the row\'s risk level when the session\'s pull request carries none', () => {
    const opened = readReviewSession({ id: 's7', analysisStatus: 'ready', pullRequest: pullRequestSummary({ ref: pullRequestRef(7) }) });
    expect(opened.pullRequest.riskLevel).toBe('unknown');
    expect(applySession([row(7, { riskLevel: 'high' })], opened).map((r) => [r.sessionId, r.riskLevel])).toEqual([['s7', 'high']]);
  });

  it('removes the rows of one pull request', () => {
    const rows = [row(7), row(8), row(7, { ref: pullRequestRef(7, repositoryRef('ACME', 'widgets')) })];
    expect(withoutPullRequest(rows, pullRequestRef(7)).map((r) => r.ref.number)).toEqual([8]);
  });
});

describe('operation events', () => {
  it.each<[string, unknown, unknown]>([
    ['queued', { sessionId: 's1', state: 'queued' }, { kind: 'state', sessionId: 's1', state: 'queued' }],
    ['running', { sessionId: 's1', state: 'running' }, { kind: 'state', sessionId: 's1', state: 'running' }],
    ['completed', { sessionId: 's1', state: 'completed' }, { kind: 'reload', sessionId: 's1' }],
    ['complete', { sessionId: 's1', state: 'complete' }, { kind: 'reload', sessionId: 's1' }],
    ['failed', { sessionId: 's1', state: 'failed' }, { kind: 'reload', sessionId: 's1' }],
    ['cancelled', { sessionId: 's1', state: 'cancelled' }, { kind: 'reload', sessionId: 's1' }],
    ['another state', { sessionId: 's1', state: 'paused' }, null],
    ['no session', { state: 'queued' }, null],
    ['an empty session', { sessionId: '', state: 'queued' }, null],
    ['no payload', undefined, null],
    ['a list', [{ sessionId: 's1', state: 'queued' }], null],
  ])('%s', (_, payload, want) => {
    expect(operationSync(payload)).toEqual(want);
  });

  it('"queued" touches only the rows of that session', () => {
    const rows = [row(7, { sessionId: 's1' }), row(8, { sessionId: 's2' }), row(9)];
    expect(applyAnalysisState(rows, 's1', 'queued').map((r) => r.analysisStatus)).toEqual(['queued', 'notStarted', 'notStarted']);
  });
});
