import { describe, expect, it } from 'vitest';

import { readReviewSession } from '../backend/records';
import { buildDecisionMap, decisionMapKey } from './decisions';

describe('the decision map', () => {
  it('keeps the accepted, concern and needs-evidence decisions by finding', () => {
    const session = readReviewSession({
      id: 's1',
      decisions: [
        { findingId: 'f1', disposition: 'accepted' },
        { findingId: 'f2', disposition: 'concern', note: 'why' },
        { findingId: 'f3', disposition: 'needsEvidence', note: 'show me' },
        { findingId: 'f4', disposition: 'unreviewed', note: 'gone' },
        { findingId: 'f5', disposition: 'maybe' },
      ],
    });
    expect(buildDecisionMap(session)).toEqual({
      f1: { disposition: 'accepted', note: '' },
      f2: { disposition: 'concern', note: 'why' },
      f3: { disposition: 'needsEvidence', note: 'show me' },
    });
    expect(buildDecisionMap(null)).toEqual({});
  });

  it('is rebuilt when the session or its analysis changes, not on other changes', () => {
    const a = readReviewSession({ id: 's1', analysis: { createdAt: '2024-03-01T12:00:00Z' } });
    const sameAgain = readReviewSession({ id: 's1', analysis: { createdAt: '2024-03-01T12:00:00Z' }, notes: [{ id: 'n' }] });
    const newAnalysis = readReviewSession({ id: 's1', analysis: { createdAt: '2024-03-02T12:00:00Z' } });
    const other = readReviewSession({ id: 's2', analysis: { createdAt: '2024-03-01T12:00:00Z' } });
    expect(decisionMapKey(sameAgain)).toBe(decisionMapKey(a));
    expect(new Set([a, newAnalysis, other, null].map(decisionMapKey)).size).toBe(4);
  });
});
