import { describe, expect, it } from 'vitest';

import { readOperation } from '../backend/records';
import { clientFailure, failureAction, runFailure, sessionReloadFailure } from './failures';
import {
  eventOf,
  isRunning,
  mergeEvent,
  mergeSnapshot,
  progressRows,
  quietNote,
  stageText,
  statusLine,
  timeSpan,
  timingLine,
  type ProgressEvent,
} from './progress';

const T0 = Date.parse('2024-03-01T12:00:00Z');
const at = (seconds: number) => new Date(T0 + seconds * 1000).toISOString();

function op(stage: string, state: string, message = '', seconds = 0, extra: Record<string, unknown> = {}) {
  return readOperation({ id: 'run-1', sessionId: 's', kind: 'analysis', stage, state, message, updatedAt: at(seconds), ...extra });
}
const ev = (stage: string, state: string, message = '', seconds = 0) => eventOf(op(stage, state, message, seconds));

describe('stage texts', () => {
  it.each([
    ['loadingPullRequestContext', false, 'Loading review context'],
    ['validatingOutput', false, 'Validating structured output'],
    ['cancelled', false, 'Analysis canceled'],
    ['cancelled', true, 'Analysis canceled'],
    ['failed', true, 'Analysis stopped'],
    ['queued', false, 'Analysis in progress'],
    ['complete', false, 'Analysis in progress'],
    ['toString', false, 'Analysis in progress'],
  ])('%s (failed %s) → %s', (stage, failed, label) => {
    expect(stageText(stage, failed).label).toBe(label);
  });
});

describe('events', () => {
  it.each([
    ['queued', 'running'],
    ['running', 'running'],
    ['complete', 'complete'],
    ['completed', 'complete'],
    ['cancelled', 'complete'],
    ['failed', 'failed'],
  ])('state %s → %s', (state, status) => {
    expect(eventOf(op('x', state)).status).toBe(status);
  });

  it('keeps one event per stage, the newest last', () => {
    let events: ProgressEvent[] = [];
    for (const e of [ev('queued', 'queued', 'a'), ev('loadingPullRequestContext', 'running', 'b'), ev('queued', 'queued', 'c')]) {
      events = mergeEvent(events, e);
    }
    expect(events.map((e) => [e.stage, e.message])).toEqual([
      ['loadingPullRequestContext', 'b'],
      ['queued', 'c'],
    ]);
  });

  it('puts a snapshot’s events in front, a held event of the same stage winning', () => {
    const held = [ev('analyzingChange', 'running', 'live'), ev('preparingContext', 'running', 'held')];
    const snapshot = [ev('queued', 'queued'), ev('preparingContext', 'running', 'old'), ev('loadingPullRequestContext', 'running')];
    expect(mergeSnapshot(held, snapshot).map((e) => `${e.stage}:${e.message}`)).toEqual([
      'queued:',
      'loadingPullRequestContext:',
      'analyzingChange:live',
      'preparingContext:held',
    ]);
  });

  it('runs while the session is queued or running, or the operation is not over', () => {
    expect(isRunning('queued', null)).toBe(true);
    expect(isRunning('running', null)).toBe(true);
    expect(isRunning('ready', null)).toBe(false);
    expect(isRunning('ready', op('analyzingChange', 'running'))).toBe(true);
    for (const state of ['complete', 'completed', 'failed', 'cancelled']) {
      expect(isRunning('notStarted', op('x', state))).toBe(false);
    }
  });
});

describe('progress rows', () => {
  it('groups by label: queued, loading twice, then complete', () => {
    let events: ProgressEvent[] = [];
    for (const e of [
      ev('queued', 'queued', 'Waiting for an analysis worker'),
      ev('loadingPullRequestContext', 'running', 'first message'),
      ev('loadingPullRequestContext', 'running', 'second message'),
      ev('complete', 'completed', 'Analysis ready'),
    ]) {
      events = mergeEvent(events, e);
    }
    const rows = progressRows(events, false);
    expect(rows).toEqual([
      { label: 'Analysis in progress', status: 'complete', primary: 'Analysis in progress', secondary: 'Analysis ready' },
      { label: 'Loading review context', status: 'complete', primary: 'Loading review context', secondary: 'second message' },
    ]);
  });

  it.each([
    ['a message that counts leads, the label under it', 'Reading src/a.c', { primary: 'Reading src/a.c', secondary: 'Analyzing the change' }],
    ['a blank message gives the label and the detail', '  ', { primary: 'Analyzing the change', secondary: 'Reading changed code and repository context as needed.' }],
    ['a message equal to the label does not count', 'Analyzing the change', { primary: 'Analyzing the change', secondary: 'Reading changed code and repository context as needed.' }],
    ['a message equal to the detail does not count', 'Reading changed code and repository context as needed.', { primary: 'Analyzing the change', secondary: 'Reading changed code and repository context as needed.' }],
  ])('the running row: %s', (_, message, want) => {
    const [row] = progressRows([ev('analyzingChange', 'running', message)], true);
    expect(row).toMatchObject({ status: 'running', ...want });
  });

  it('marks only the last row running, a failed row failed, and shows a running row’s percentage', () => {
    const events = [
      ev('preparingContext', 'running'),
      ev('failed', 'failed', 'provider said no'),
      eventOf(op('analyzingChange', 'running', 'Reading', 0, { progress: 41.6 })),
    ];
    const rows = progressRows(events, true);
    expect(rows.map((r) => [r.label, r.status])).toEqual([
      ['Preparing review context', 'complete'],
      ['Analysis stopped', 'failed'],
      ['Analyzing the change', 'running'],
    ]);
    expect(rows[2].percent).toBe(42);
    expect(rows[1].secondary).toBe('provider said no');
    // Not running: the last row is complete, with no percentage.
    expect(progressRows(events, false)[2]).toMatchObject({ status: 'complete', primary: 'Analyzing the change', secondary: 'Reading' });
    expect(progressRows(events, false)[2].percent).toBeUndefined();
  });

  it('leaves out a second line equal to the first', () => {
    const [row] = progressRows([ev('savingReview', 'completed', 'Saving guided review')], false);
    expect(row).toEqual({ label: 'Saving guided review', status: 'complete', primary: 'Saving guided review' });
  });
});

describe('the status line', () => {
  it.each([
    [[], false, 'Ready to analyze'],
    [[], true, 'Starting analysis'],
    [[ev('analyzingChange', 'running', 'Reading')], true, 'Analyzing the change: Reading'],
    [[ev('analyzingChange', 'running', '')], true, 'Analyzing the change: Reading changed code and repository context as needed.'],
  ] as const)('%j running %s', (events, running, text) => {
    expect(statusLine([...events], running)).toBe(text);
  });

  it('reads nothing after a failed run, and the running line while a new one runs', () => {
    expect(statusLine([ev('failed', 'failed', '')], false, true)).toBe('');
    expect(statusLine([], true, true)).toBe('Starting analysis');
  });
});

describe('time spans, the timing line and the quiet notes', () => {
  it.each([
    [0, '0s'],
    [59_999, '59s'],
    [60_000, '1m'],
    [65_000, '1m 5s'],
    [3_600_000, '60m'],
    [-5_000, '0s'],
  ])('%d ms → %s', (ms, text) => expect(timeSpan(ms)).toBe(text));

  const events = [ev('queued', 'queued', '', 0), ev('analyzingChange', 'running', '', 10)];

  it.each([
    [12, 'Running 12s · Activity just now'],
    [14.9, 'Running 14s · Activity just now'],
    [15, 'Running 15s · Last activity 5s ago'],
    [75, 'Running 1m 15s · Last activity 1m 5s ago'],
  ])('at %d s: %s', (seconds, text) => {
    expect(timingLine(events, true, T0 + seconds * 1000)).toBe(text);
  });

  it('shows no timing line when not running or when a time cannot be read', () => {
    expect(timingLine(events, false, T0 + 12_000)).toBeUndefined();
    expect(timingLine([], true, T0)).toBeUndefined();
    expect(timingLine([{ ...events[0], updatedAt: 'soon' }, events[1]], true, T0 + 12_000)).toBeUndefined();
  });

  it.each([
    [29, undefined],
    [30, 'No new harness event for 30s. It may still be working; some harness phases do not expose intermediate activity.'],
    [119, 'No new harness event for 1m 59s. It may still be working; some harness phases do not expose intermediate activity.'],
    [120, 'No new harness event for 2m. The process is still running; cancel and retry if this appears stuck.'],
    [121, 'No new harness event for 2m 1s. The process is still running; cancel and retry if this appears stuck.'],
  ])('quiet for %d s', (quiet, note) => {
    expect(quietNote(events, true, T0 + (10 + quiet) * 1000)).toBe(note);
    expect(quietNote(events, false, T0 + (10 + quiet) * 1000)).toBeUndefined();
  });
});

describe('client-made failures', () => {
  it.each([
    ['INPUT EXCEEDS the context window', 'input_too_large'],
    ['prompt is over the Maximum Length', 'input_too_large'],
    ['max_chars reached', 'input_too_large'],
    ['input_too_large: Tamberlow will not repeat the unchanged oversized analysis request', 'input_too_large'],
    ['analysis is already running for this session', 'analysis_failed'],
  ])('%s → %s', (text, code) => {
    const f = clientFailure(text, false);
    expect(f.code).toBe(code);
    expect(f.technicalDetails).toBe(text);
  });

  it('says what is left of the review, and offers the right action', () => {
    const big = clientFailure('INPUT EXCEEDS', true);
    expect([big.title, failureAction(big)?.label]).toEqual(['This change exceeded the analysis limit', 'Change analysis setup']);
    expect(clientFailure('x', true).message).toBe('The previous guided review is still available.');
    expect(clientFailure('x', false).message).toBe('No guided review was created. Check the analysis setup and try again.');
    expect(failureAction(clientFailure('x', false))?.label).toBe('Try again');
    const reload = sessionReloadFailure('database is locked');
    expect([reload.title, reload.message, reload.technicalDetails]).toEqual([
      'Analysis state could not be refreshed',
      'Return to the inbox and reopen this pull request.',
      'database is locked',
    ]);
    expect(failureAction(reload)).toBeNull();
  });

  it.each([
    ['retry', 'Try again'],
    ['replan', 'Change analysis setup'],
    ['changeProfile', 'Change analysis setup'],
    ['configure', 'Open settings'],
    ['authenticate', 'Open settings'],
    ['', undefined],
  ])('action %j → %s', (action, label) => {
    expect(failureAction({ ...clientFailure('x', false), action: action as 'retry' })?.label).toBe(label);
  });

  it('takes a run’s failure only when the run failed', () => {
    const failure = clientFailure('x', false);
    const run = { status: 'failed', failure } as never;
    expect(runFailure(run)).toBe(failure);
    expect(runFailure({ status: 'completed', failure } as never)).toBeNull();
    expect(runFailure(undefined)).toBeNull();
  });
});
