// Keeping the inbox rows current: from the sessions the views receive and from the operation
// events of running analyses.
import { isObject, samePullRequest, type PullRequestSummary, type ReviewSession } from '../backend/records';

// The rows of the session: the row's session ID is the session's, or the row is the session's
// pull request.
function matchesSession(row: PullRequestSummary, session: ReviewSession): boolean {
  return (row.sessionId !== '' && row.sessionId === session.id) || samePullRequest(row.ref, session.pullRequest.ref);
}

// The rows with the session's local state: its ID, analysis status and progress, and the risk
// level of its pull request when it carries one (an opened session's does not: the row keeps
// the inbox's level until a refresh brings a new one). Rows of other pull requests are kept as
// they are.
export function applySession(rows: PullRequestSummary[], session: ReviewSession): PullRequestSummary[] {
  return rows.map((row) =>
    matchesSession(row, session)
      ? {
          ...row,
          sessionId: session.id,
          analysisStatus: session.analysisStatus,
          progress: session.progress,
          riskLevel: session.pullRequest.riskLevel === 'unknown' ? row.riskLevel : session.pullRequest.riskLevel,
        }
      : row,
  );
}

// The rows of the session with the given analysis status.
export function applyAnalysisState(
  rows: PullRequestSummary[],
  sessionId: string,
  state: PullRequestSummary['analysisStatus'],
): PullRequestSummary[] {
  return rows.map((row) => (row.sessionId === sessionId ? { ...row, analysisStatus: state } : row));
}

export function withoutPullRequest(rows: PullRequestSummary[], ref: PullRequestSummary['ref']): PullRequestSummary[] {
  return rows.filter((row) => !samePullRequest(row.ref, ref));
}

const TERMINAL = new Set(['complete', 'completed', 'failed', 'cancelled']);

// What an operation event asks of the inbox: the rows of its session take the state "queued"
// or "running" at once; after a terminal state the session is read again. Nothing for an
// event without a session or with another state.
export type OperationSync =
  | { kind: 'state'; sessionId: string; state: 'queued' | 'running' }
  | { kind: 'reload'; sessionId: string };

export function operationSync(payload: unknown): OperationSync | null {
  if (!isObject(payload)) return null;
  const { sessionId, state } = payload;
  if (typeof sessionId !== 'string' || sessionId === '' || typeof state !== 'string') return null;
  if (state === 'queued' || state === 'running') return { kind: 'state', sessionId, state };
  if (TERMINAL.has(state)) return { kind: 'reload', sessionId };
  return null;
}
