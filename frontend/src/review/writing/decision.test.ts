import { describe, expect, it } from 'vitest';

import type { Finding } from '../../brief/brief';
import type { DecisionMap } from '../../root/decisions';
import {
  acceptAction,
  approvalPossible,
  approveTitle,
  automatedChecksText,
  confirmFailure,
  confirmLabel,
  eventText,
  previewTitle,
  requestChangesTitle,
  splitFindings,
  type DecisionState,
} from './decision';

function finding(id: string, kind: string, riskLevel?: string): Finding {
  return { id, title: id, detail: '', kind, riskLevel, evidence: [], chapterId: '', observations: [] };
}

describe('accepted or open', () => {
  const cases: Array<[string, Finding, DecisionMap[string] | undefined, boolean]> = [
    ['high risk with a note', finding('f', 'risk', 'high'), { disposition: 'accepted', note: 'guarded upstream' }, true],
    ['high risk without a note', finding('f', 'risk', 'high'), { disposition: 'accepted', note: '' }, false],
    ['critical risk with a blank note', finding('f', 'risk', 'critical'), { disposition: 'accepted', note: '   ' }, false],
    ['medium risk without a note', finding('f', 'risk', 'medium'), { disposition: 'accepted', note: '' }, true],
    ['unknown without a note', finding('f', 'unknown'), { disposition: 'accepted', note: '' }, false],
    ['unknown with a note', finding('f', 'unknown'), { disposition: 'accepted', note: 'checked by hand' }, true],
    ['concern', finding('f', 'risk', 'low'), { disposition: 'concern', note: 'x' }, false],
    ['needsEvidence', finding('f', 'risk', 'low'), { disposition: 'needsEvidence', note: 'x' }, false],
    ['no decision', finding('f', 'risk', 'low'), undefined, false],
  ];
  it.each(cases)('%s', (_name, f, decision, accepted) => {
    const split = splitFindings([f], decision ? { f: decision } : {});
    expect(split.accepted.length === 1).toBe(accepted);
    expect(split.open.length === 1).toBe(!accepted);
  });

  it('keeps the findings in order in both lists', () => {
    const fs = [finding('a', 'risk', 'low'), finding('b', 'risk', 'low'), finding('c', 'risk', 'low')];
    const split = splitFindings(fs, { c: { disposition: 'accepted', note: '' }, a: { disposition: 'accepted', note: '' } });
    expect(split.accepted.map((f) => f.id)).toEqual(['a', 'c']);
    expect(split.open.map((f) => f.id)).toEqual(['b']);
  });

  it.each([
    ['undo on an accepted finding', finding('f', 'risk', 'high'), { f: { disposition: 'accepted', note: 'ok' } }, 'undo'],
    ['rationale for a high risk', finding('f', 'risk', 'high'), {}, 'rationale'],
    ['rationale for an unknown accepted without a note', finding('f', 'unknown'), { f: { disposition: 'accepted', note: '' } }, 'rationale'],
    ['plain acceptance for a low risk', finding('f', 'risk', 'low'), {}, 'accept'],
  ] as const)('the accept button: %s', (_name, f, decisions, want) => {
    expect(acceptAction(f, decisions as DecisionMap)).toBe(want);
  });
});

describe('the decision footer', () => {
  const state = (s: Partial<DecisionState>): DecisionState => ({ stale: false, gate: 'clear', open: 0, selectedDrafts: 0, ...s });

  const cases: Array<[string, Partial<DecisionState>, string, string, boolean]> = [
    ['all clear', { selectedDrafts: 1 }, '', '', true],
    ['no draft selected', {}, 'Select at least one draft explaining the requested changes.', '', true],
    ['CI waiting with drafts', { gate: 'waiting', selectedDrafts: 2 }, 'Wait for CI to finish before completing this review.', 'wait for CI to pass before approving.', false],
    ['CI waiting without drafts', { gate: 'waiting' }, 'Wait for CI to finish before completing this review.', 'wait for CI to pass before approving.', false],
    ['CI failing', { gate: 'blocked', selectedDrafts: 1 }, 'Wait for CI to finish before completing this review.', 'wait for CI to pass before approving.', false],
    ['no checks', { gate: 'unknown', selectedDrafts: 1 }, '', '', true],
    [
      'stale with CI waiting and open judgments',
      { stale: true, gate: 'waiting', open: 2 },
      'Reanalyze the latest revision before requesting changes.',
      'Reanalyze the latest revision and wait for CI to pass and resolve 2 agent judgments before approving.',
      false,
    ],
    ['one open judgment', { open: 1, selectedDrafts: 1 }, '', 'resolve 1 agent judgment before approving.', false],
  ];
  it.each(cases)('%s', (_name, s, requestTitle, approve, possible) => {
    expect(requestChangesTitle(state(s))).toBe(requestTitle);
    expect(approveTitle(state(s))).toBe(approve);
    expect(approvalPossible(state(s))).toBe(possible);
  });

  it('reads the automated checks', () => {
    const check = {} as never;
    expect(automatedChecksText({ status: 'unknown', all: [], passing: [], failing: [], waiting: [] })).toBe('No checks configured');
    expect(automatedChecksText({ status: 'clear', all: [check, check], passing: [check, check], failing: [], waiting: [] })).toBe('2/2 passing');
    expect(automatedChecksText({ status: 'blocked', all: [check, check], passing: [check], failing: [check], waiting: [] })).toBe('1 failing');
    expect(automatedChecksText({ status: 'waiting', all: [check, check], passing: [], failing: [], waiting: [check, check] })).toBe('2 not complete');
  });
});

describe('the publish preview', () => {
  it.each([
    ['APPROVE', 'Approve pull request', 'Confirm approve pull request', 'approve'],
    ['REQUEST_CHANGES', 'Request changes', 'Confirm request changes', 'request changes'],
    ['COMMENT', 'Publish comments', 'Confirm publish comments', 'comment'],
  ])('%s', (event, title, confirm, text) => {
    expect(previewTitle(event)).toBe(title);
    expect(confirmLabel(event)).toBe(confirm);
    expect(eventText(event)).toBe(text);
  });

  it('turns only the first underscore into a blank', () => {
    expect(eventText('A_B_C')).toBe('a b_c');
  });
});

describe('a failed confirmation', () => {
  it('is previewed again when GitHub did not publish or its token is spent, settled when published in part, else kept', () => {
    const cases: Array<[string, ReturnType<typeof confirmFailure>]> = [
      ['GitHub did not publish the review; its drafts can be published again', 'again'],
      ['confirm: GitHub did not publish the review; its drafts can be published again', 'again'],
      ['an earlier confirmation already published part of this review on GitHub; not sent: the approval; make a new preview to send the rest', 'settled'],
      ['an earlier confirmation already published these drafts on GitHub in a review that differs from this preview; nothing was sent', 'settled'],
      ['publication outcome on GitHub is not yet known; it will be checked again on the next confirmation or refresh', 'retry'],
      ['publish GitHub review: gh exited with code 1: exit status 1: gh: Bad Gateway (HTTP 502)', 'retry'],
      ['publish confirmation is invalid or expired', 'again'],
      ['pull request changed; refresh before publishing', 'retry'],
    ];
    for (const [text, want] of cases) expect(confirmFailure(text), text).toBe(want);
  });
});
