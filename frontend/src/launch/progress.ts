// Live progress of an analysis as the launch panel shows it: the stage texts, the events made
// from operations and how they merge, the rows, the status line, the timing line and the quiet
// notes. Times are milliseconds since the epoch; the clock is the caller's.
import type { AnalysisStatus, Operation } from '../backend/records';
import { parseTime } from '../ui/time';

export interface StageText {
  label: string;
  detail: string;
}

const STAGES: Record<string, StageText> = {
  loadingPullRequestContext: { label: 'Loading review context', detail: 'Collecting pull request discussion and checks.' },
  preparingContext: { label: 'Preparing review context', detail: 'Creating a bounded analysis bundle.' },
  analyzingChange: { label: 'Analyzing the change', detail: 'Reading changed code and repository context as needed.' },
  validatingOutput: {
    label: 'Validating structured output',
    detail: 'Checking the generated review against Tamberlow’s schema.',
  },
  validatingEvidence: { label: 'Checking evidence', detail: 'Verifying referenced paths and line ranges.' },
  savingReview: { label: 'Saving guided review', detail: 'Persisting the validated review and its provenance.' },
  cancelled: { label: 'Analysis canceled', detail: 'No repository files were changed.' },
};
const STOPPED: StageText = { label: 'Analysis stopped', detail: 'Tamberlow could not complete this step.' };
const IN_PROGRESS: StageText = { label: 'Analysis in progress', detail: 'Tamberlow is processing the change.' };

// A stage's texts; a stage without its own reads "Analysis stopped" in a failed event and
// "Analysis in progress" otherwise.
export function stageText(stage: string, failed = false): StageText {
  return Object.hasOwn(STAGES, stage) ? STAGES[stage] : failed ? STOPPED : IN_PROGRESS;
}

const TERMINAL_STATES = new Set(['complete', 'completed', 'failed', 'cancelled']);

export function isTerminalState(state: string): boolean {
  return TERMINAL_STATES.has(state);
}

// Running: the session's analysis is queued or running, or the current operation has not
// reached a terminal state.
export function isRunning(analysisStatus: AnalysisStatus | string, current: Operation | null | undefined): boolean {
  return analysisStatus === 'queued' || analysisStatus === 'running' || (!!current && !isTerminalState(current.state));
}

export type EventStatus = 'running' | 'complete' | 'failed';

export interface ProgressEvent {
  stage: string;
  message: string;
  progress?: number;
  status: EventStatus;
  updatedAt: string;
}

export function eventOf(op: Operation): ProgressEvent {
  const status: EventStatus =
    op.state === 'failed' ? 'failed' : op.state === 'cancelled' || op.state === 'completed' || (op.state as string) === 'complete' ? 'complete' : 'running';
  const event: ProgressEvent = { stage: op.stage, message: op.message, status, updatedAt: op.updatedAt };
  if (op.progress !== undefined) event.progress = op.progress;
  return event;
}

// At most one event per stage: the new one replaces the held one of its stage and goes last.
export function mergeEvent(events: ProgressEvent[], event: ProgressEvent): ProgressEvent[] {
  return [...events.filter((e) => e.stage !== event.stage), event];
}

// A snapshot's events go in front of the held ones; a held event of the same stage wins.
export function mergeSnapshot(held: ProgressEvent[], snapshot: ProgressEvent[]): ProgressEvent[] {
  const merged = snapshot.reduce(mergeEvent, [] as ProgressEvent[]);
  const heldStages = new Set(held.map((e) => e.stage));
  return [...merged.filter((e) => !heldStages.has(e.stage)), ...held];
}

export type RowStatus = 'running' | 'complete' | 'failed';

export interface ProgressRow {
  label: string;
  status: RowStatus;
  primary: string;
  // Left out when it would repeat the first line.
  secondary?: string;
  percent?: number;
}

function counts(message: string, text: StageText): boolean {
  const m = message.trim();
  return m !== '' && m !== text.label && m !== text.detail;
}

// The rows: events grouped by their stage's label, each row in the place of the first event
// with its label and showing the latest.
export function progressRows(events: ProgressEvent[], running: boolean): ProgressRow[] {
  const order: string[] = [];
  const latest = new Map<string, { event: ProgressEvent; text: StageText }>();
  for (const event of events) {
    const text = stageText(event.stage, event.status === 'failed');
    if (!latest.has(text.label)) order.push(text.label);
    latest.set(text.label, { event, text });
  }
  return order.map((label, i) => {
    const { event, text } = latest.get(label)!;
    const status: RowStatus =
      event.status === 'failed'
        ? 'failed'
        : i === order.length - 1 && running && event.status !== 'complete'
          ? 'running'
          : 'complete';
    let primary: string;
    let secondary: string;
    if (status === 'running') {
      const counted = counts(event.message, text);
      primary = counted ? event.message : label;
      secondary = counted ? label : text.detail;
    } else {
      primary = label;
      secondary = event.message.trim() !== '' ? event.message : text.detail;
    }
    const row: ProgressRow = { label, status, primary };
    if (secondary !== primary) row.secondary = secondary;
    if (status === 'running' && event.progress !== undefined) row.percent = Math.round(event.progress);
    return row;
  });
}

// The live status line: the last event's label and message (or detail), "Starting analysis"
// before any event, and "Ready to analyze" when nothing runs; none when nothing runs after a
// failed run (the failure says why it stopped).
export function statusLine(events: ProgressEvent[], running: boolean, failed = false): string {
  if (!running) return failed ? '' : 'Ready to analyze';
  const last = events[events.length - 1];
  if (!last) return 'Starting analysis';
  const text = stageText(last.stage, last.status === 'failed');
  return `${text.label}: ${last.message.trim() !== '' ? last.message : text.detail}`;
}

export function progressHeading(running: boolean, hasAnalysis: boolean): string {
  if (running) return hasAnalysis ? 'Reanalysis progress' : 'Analysis progress';
  return 'What happens next';
}

export function emptyProgressText(running: boolean): string {
  return running
    ? 'Preparing the read-only analysis context…'
    : 'Tamberlow prepares a bounded context, validates the structured result, checks evidence, and saves the guided review.';
}

// A span: "59s" under a minute, else "1m 5s", or "2m" on a whole minute. Negative spans read
// as zero.
export function timeSpan(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds}s`;
  const rest = seconds % 60;
  return `${Math.floor(seconds / 60)}m${rest ? ` ${rest}s` : ''}`;
}

function ages(events: ProgressEvent[], now: number): { sinceFirst: number; sinceLast: number } | undefined {
  if (events.length === 0) return undefined;
  const first = parseTime(events[0].updatedAt);
  const last = parseTime(events[events.length - 1].updatedAt);
  if (first === undefined || last === undefined) return undefined;
  return { sinceFirst: now - first, sinceLast: now - last };
}

// "Running 1m 5s · Activity just now" (or "· Last activity 40s ago"), while running and both
// times can be read.
export function timingLine(events: ProgressEvent[], running: boolean, now: number): string | undefined {
  const a = running ? ages(events, now) : undefined;
  if (!a) return undefined;
  const activity = a.sinceLast < 5000 ? 'Activity just now' : `Last activity ${timeSpan(a.sinceLast)} ago`;
  return `Running ${timeSpan(a.sinceFirst)} · ${activity}`;
}

// The note while the harness has been quiet for 30 seconds, and the stronger one from 120.
export function quietNote(events: ProgressEvent[], running: boolean, now: number): string | undefined {
  const a = running ? ages(events, now) : undefined;
  if (!a) return undefined;
  const age = timeSpan(a.sinceLast);
  if (a.sinceLast >= 120_000) {
    return `No new harness event for ${age}. The process is still running; cancel and retry if this appears stuck.`;
  }
  if (a.sinceLast >= 30_000) {
    return `No new harness event for ${age}. It may still be working; some harness phases do not expose intermediate activity.`;
  }
  return undefined;
}
