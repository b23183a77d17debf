// The decision dialog and the publish previews as pure rules: which findings are accepted,
// whether the pull request can be approved, the footer's titles and the previews' texts.
import type { ReviewEvent } from '../../backend/types';
import { isAccepted, needsRationale, type Finding } from '../../brief/brief';
import type { DecisionMap } from '../../root/decisions';
import { holdsBack, type Gate, type GateStatus } from '../../views/overview/gate';

export interface FindingSplit {
  accepted: Finding[];
  open: Finding[];
}

// Accepted findings (with a note where a rationale is needed) and the open rest, in order.
export function splitFindings(findings: readonly Finding[], decisions: DecisionMap): FindingSplit {
  const accepted: Finding[] = [];
  const open: Finding[] = [];
  for (const f of findings) (isAccepted(f, decisions) ? accepted : open).push(f);
  return { accepted, open };
}

// What the decision dialog weighs.
export interface DecisionState {
  stale: boolean;
  gate: GateStatus;
  open: number;
  selectedDrafts: number;
}

export function approvalPossible(s: DecisionState): boolean {
  return s.open === 0 && !s.stale && !holdsBack(s.gate);
}

// The title of "Request changes": the first reason it cannot be used, else none.
export function requestChangesTitle(s: DecisionState): string {
  if (s.stale) return 'Reanalyze the latest revision before requesting changes.';
  if (holdsBack(s.gate)) return 'Wait for CI to finish before completing this review.';
  if (s.selectedDrafts === 0) return 'Select at least one draft explaining the requested changes.';
  return '';
}

// The title of "Approve": every reason that applies, joined, else none.
export function approveTitle(s: DecisionState): string {
  const reasons: string[] = [];
  if (s.stale) reasons.push('Reanalyze the latest revision');
  if (holdsBack(s.gate)) reasons.push('wait for CI to pass');
  if (s.open > 0) reasons.push(`resolve ${s.open} agent ${s.open === 1 ? 'judgment' : 'judgments'}`);
  return reasons.length ? `${reasons.join(' and ')} before approving.` : '';
}

export function decisionHeadline(possible: boolean): string {
  return possible
    ? 'No decision-critical findings remain. Confirm the external signals, then approve.'
    : 'Complete only the findings that can change the approval decision.';
}

export function ciHoldText(status: GateStatus): string {
  return `${status === 'blocked' ? 'CI is failing.' : 'CI is still running.'} Review completion is paused until the checks pass.`;
}

export const STALE_TEXT =
  'This PR changed since it was analyzed. You can inspect the previous analysis, but it cannot support approval. Reanalyze the latest revision to continue.';

export function automatedChecksText(gate: Pick<Gate, 'status' | 'all' | 'passing' | 'failing' | 'waiting'>): string {
  switch (gate.status) {
    case 'unknown':
      return 'No checks configured';
    case 'clear':
      return `${gate.passing.length}/${gate.all.length} passing`;
    case 'blocked':
      return `${gate.failing.length} failing`;
    case 'waiting':
      return `${gate.waiting.length} not complete`;
  }
}

export function reviewDraftsLabel(n: number): string {
  return `Review ${n} ${n === 1 ? 'draft' : 'drafts'}`;
}

export function noAcceptedText(findings: number): string {
  return findings > 0 ? 'No tradeoffs have been accepted.' : 'The agent reported no decision-critical findings.';
}

// ---- The accept button and the decision text of the finding panel ---------------------------

export type AcceptAction = 'undo' | 'rationale' | 'accept';

export function acceptAction(f: Finding, decisions: DecisionMap): AcceptAction {
  if (isAccepted(f, decisions)) return 'undo';
  return needsRationale(f) ? 'rationale' : 'accept';
}

export const ACCEPT_LABELS: Record<AcceptAction, string> = {
  undo: 'Accepted as tradeoff',
  rationale: 'Accept with rationale',
  accept: 'Accept tradeoff',
};

export function decisionText(f: Finding): string {
  const first = needsRationale(f)
    ? 'Accept only when you can explain why the remaining tradeoff is safe enough for this PR. Otherwise draft a change for the author.'
    : 'Accept this as an understood tradeoff, or turn it into an editable local draft for the author.';
  return `${first} Nothing is published without confirmation.`;
}

export function decisionFooter(accepted: boolean): string {
  return accepted
    ? 'Accepted as a tradeoff for this local review.'
    : 'The judgment remains open until you accept it or request a change.';
}

// ---- The previews ------------------------------------------------------------------------------

export function previewTitle(event: ReviewEvent | string): string {
  if (event === 'APPROVE') return 'Approve pull request';
  if (event === 'REQUEST_CHANGES') return 'Request changes';
  return 'Publish comments';
}

export function confirmLabel(event: ReviewEvent | string): string {
  return `Confirm ${previewTitle(event).toLowerCase()}`;
}

// The event in lower case with its first underscore as a blank: "request changes".
export function eventText(event: string): string {
  return event.toLowerCase().replace('_', ' ');
}

export const DECISION_SAVE_FAILED = 'The decision could not be saved locally: ';
export const PUBLISH_DISCARD_FAILED = 'Review preview could not be discarded: ';
export const PUBLISH_CONFIRM_FAILED =
  'Publishing could not be confirmed locally. Refresh the pull request on GitHub before retrying: ';
// The application's words when GitHub did not publish a confirmed review (its drafts are free
// again), when a preview's token can no longer be confirmed (it sent nothing), and when an
// earlier confirmation already published part of it.
export const PUBLICATION_NOT_CREATED = 'GitHub did not publish the review; its drafts can be published again';
export const PUBLISH_CONFIRMATION_SPENT = 'publish confirmation is invalid or expired';
export const PUBLISHED_EARLIER = 'an earlier confirmation already published ';
// Follows the application's words in the fresh preview made after GitHub did not publish.
export const PUBLISH_PREVIEWED_AGAIN = 'This new preview holds the same drafts: confirm it to publish them.';
export const PUBLISH_PREVIEW_AGAIN_FAILED = 'A new preview of the same drafts could not be made: ';

// What a failed confirmation leaves to do: "again" when GitHub did not publish the review or
// the preview's token is spent (a fresh preview of the same drafts can send it), "settled" when an earlier confirmation
// published part of it (the preview is spent and the session changed), else "retry" (the outcome
// is not known here; the preview stays).
export type ConfirmFailure = 'again' | 'settled' | 'retry';

export function confirmFailure(text: string): ConfirmFailure {
  if (text.includes(PUBLICATION_NOT_CREATED) || text === PUBLISH_CONFIRMATION_SPENT) return 'again';
  if (text.startsWith(PUBLISHED_EARLIER)) return 'settled';
  return 'retry';
}

export const PUBLISH_REFRESH_FAILED = 'Published on GitHub, but Tamberlow could not refresh the local session: ';
export const REPLY_DISCARD_FAILED = 'Reply preview could not be discarded: ';
export const REPLY_CONFIRM_FAILED =
  'Reply publication could not be confirmed locally. Check the GitHub thread, then review the reply again before retrying: ';
export const REPLY_REFRESH_FAILED = 'Reply published on GitHub, but Tamberlow could not refresh the conversation: ';
