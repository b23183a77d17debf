// The open session's judgment decisions as the page shows them: finding ID to disposition and
// note, for the dispositions that are decisions ("unreviewed" is none).
import type { ReviewSession } from '../backend/records';

export type DecisionDisposition = 'accepted' | 'concern' | 'needsEvidence';

export interface Decision {
  disposition: DecisionDisposition;
  note: string;
}

export type DecisionMap = Record<string, Decision>;

const DECISIONS = new Set<string>(['accepted', 'concern', 'needsEvidence']);

export function buildDecisionMap(session: ReviewSession | null): DecisionMap {
  const map: DecisionMap = {};
  for (const d of session?.decisions ?? []) {
    if (DECISIONS.has(d.disposition)) {
      map[d.findingId] = { disposition: d.disposition as DecisionDisposition, note: d.note };
    }
  }
  return map;
}

// What a change of the open session rebuilds the map on: its ID and its analysis's time.
export function decisionMapKey(session: ReviewSession | null): string {
  return session ? JSON.stringify([session.id, session.analysis?.createdAt ?? '']) : '';
}
