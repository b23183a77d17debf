// The CI gate: whether the pull request's checks hold the reviewer back before any agent or
// reviewer attention is spent, and the label each check is shown with.
import type { CheckRun } from '../../backend/records';

export type GateStatus = 'unknown' | 'blocked' | 'waiting' | 'clear';

export interface Gate {
  status: GateStatus;
  all: CheckRun[];
  passing: CheckRun[];
  waiting: CheckRun[];
  failing: CheckRun[];
}

const PASSING = new Set(['success', 'neutral', 'skipped']);
const FAILING = new Set(['failure', 'timed_out', 'action_required', 'startup_failure']);

// The conclusion, else the status, in lower case.
export function outcomeWord(check: CheckRun): string {
  return (check.conclusion || check.status).toLowerCase();
}

// Every word that neither passes nor fails waits: the empty one, "in_progress", "queued", and
// also "cancelled" and "stale", which wait until the check is run again.
export function computeGate(checks: CheckRun[]): Gate {
  const passing: CheckRun[] = [];
  const waiting: CheckRun[] = [];
  const failing: CheckRun[] = [];
  for (const c of checks) {
    const word = outcomeWord(c);
    if (PASSING.has(word)) passing.push(c);
    else if (FAILING.has(word)) failing.push(c);
    else waiting.push(c);
  }
  const status: GateStatus =
    checks.length === 0 ? 'unknown' : failing.length > 0 ? 'blocked' : waiting.length > 0 ? 'waiting' : 'clear';
  return { status, all: checks, passing, waiting, failing };
}

export function holdsBack(status: GateStatus): boolean {
  return status === 'blocked' || status === 'waiting';
}

const CHECK_LABELS: Record<string, string> = {
  action_required: 'Action required',
  cancelled: 'Cancelled',
  failure: 'Failed',
  in_progress: 'In progress',
  queued: 'Queued',
  skipped: 'Skipped',
  stale: 'Stale',
  startup_failure: 'Workflow unavailable',
  success: 'Passed',
  timed_out: 'Timed out',
};

// The check's conclusion, else its status, as given: a known value by its label, any other
// with its underscores as blanks.
export function checkLabel(check: CheckRun): string {
  const value = check.conclusion || check.status;
  return Object.hasOwn(CHECK_LABELS, value) ? CHECK_LABELS[value] : value.replaceAll('_', ' ');
}

// The check's page: its details address, else its own.
export function checkLink(check: CheckRun): string {
  return check.detailsUrl || check.url;
}

export interface GateTexts {
  title: string;
  text: string;
  countLabel: string;
  footer: string;
}

export function gateTexts(status: 'blocked' | 'waiting'): GateTexts {
  return status === 'blocked'
    ? {
        title: 'Review paused — CI is failing',
        text: 'Tamberlow stopped before spending agent or reviewer attention. Open the failed check to determine whether the code or its infrastructure needs a rerun.',
        countLabel: 'failing',
        footer: 'Resolve or rerun the failing checks, then refresh.',
      }
    : {
        title: 'Waiting for CI before deep review',
        text: 'Tamberlow will refresh the current checks and make the review available once they finish successfully.',
        countLabel: 'not complete',
        footer: 'You can leave this page; no review judgment is needed yet.',
      };
}

export function moreChecksLabel(n: number): string {
  return `Show ${n} more ${n === 1 ? 'check' : 'checks'}`;
}
