// The reading side of the review workspace as pure rules: which finding and chapter are
// current, where the walk goes next, which path a finding opens, and the finding panel's texts.
import type {
  ChangedFile,
  ChapterProgress,
  ChapterStatus,
  EvidenceReference,
  PullRequestReview,
  PullRequestReviewComment,
  ReviewChapter,
} from '../../backend/records';
import type { Finding } from '../../brief/brief';

// A finding of the agent brief, the unit of the walk.
export type WalkFinding = Finding;

// The finding with the current ID, else the first finding of the requested chapter, else the
// first finding; null without findings.
export function currentFinding<F extends WalkFinding>(findings: readonly F[], currentId: string, requestedChapter: string): F | null {
  return (
    findings.find((f) => f.id === currentId) ??
    (requestedChapter ? findings.find((f) => f.chapterId === requestedChapter) : undefined) ??
    findings[0] ??
    null
  );
}

// The chapter of the current finding, else the requested chapter, else the first chapter.
export function currentChapter<C extends Pick<ReviewChapter, 'id'>>(
  chapters: readonly C[],
  finding: Pick<WalkFinding, 'chapterId'> | null,
  requestedChapter: string,
): C | null {
  const byId = (id: string) => (id ? chapters.find((c) => c.id === id) : undefined);
  return byId(finding?.chapterId ?? '') ?? byId(requestedChapter) ?? chapters[0] ?? null;
}

export interface WalkPosition<F> {
  // 1-based position of the current finding.
  index: number;
  count: number;
  previous: F | null;
  next: F | null;
}

// Where the current finding stands in the list, with its neighbours.
export function walkPosition<F extends WalkFinding>(findings: readonly F[], finding: F | null): WalkPosition<F> | null {
  if (!finding) return null;
  const i = findings.findIndex((f) => f.id === finding.id);
  if (i < 0) return null;
  return { index: i + 1, count: findings.length, previous: findings[i - 1] ?? null, next: findings[i + 1] ?? null };
}

export function positionText(position: Pick<WalkPosition<unknown>, 'index' | 'count'>): string {
  return `${position.index} of ${position.count}`;
}

// The path a finding opens on: its first evidence path, else the chapter's first file, else none.
export function defaultPath(
  finding: Pick<WalkFinding, 'evidence'> | null,
  chapter: { files: readonly Pick<ReviewChapter['files'][number], 'path'>[] } | null,
): string {
  return finding?.evidence.find((e) => e.path !== '')?.path ?? chapter?.files.find((f) => f.path !== '')?.path ?? '';
}

// The path "Full diff" and "View file diff" without a path open: the selected path, else the
// current chapter's first file, else the first changed file.
export function diffPath(
  selected: string,
  chapter: { files: readonly Pick<ReviewChapter['files'][number], 'path'>[] } | null,
  changed: readonly Pick<ChangedFile, 'path'>[],
): string {
  return selected || chapter?.files.find((f) => f.path !== '')?.path || changed[0]?.path || '';
}

// ---- The finding panel ------------------------------------------------------------------------

// The kind line: "high risk", "Unrated risk" or "Unresolved uncertainty".
export function findingKindText(finding: Pick<WalkFinding, 'kind' | 'riskLevel'>): string {
  if (finding.kind === 'unknown') return 'Unresolved uncertainty';
  const level = finding.riskLevel || 'unrated';
  return `${level.charAt(0).toUpperCase()}${level.slice(1)} risk`;
}

// What follows the kind: "{n} observations" for a grouped finding, else where it comes from.
export function findingOriginText(finding: Pick<WalkFinding, 'observations'>, chapterTitle: string): string {
  return finding.observations.length > 1 ? `${finding.observations.length} observations` : `From “${chapterTitle}”`;
}

export function whyThisMatters(finding: Pick<WalkFinding, 'kind' | 'riskLevel'>): string {
  if (finding.kind === 'unknown') {
    return 'The available repository evidence did not resolve this. Approval means explicitly accepting the remaining uncertainty.';
  }
  if (finding.riskLevel === 'critical' || finding.riskLevel === 'high') {
    return 'This could materially affect correctness or availability. It should be resolved or explicitly accepted before approval.';
  }
  return 'This tradeoff can affect the behavior under review. Confirm that it is acceptable before approval.';
}

export const SINGLE_ROOT_CAUSE = 'The agent identified one shared root cause and one approval decision.';

// How well the references back a finding.
export function evidenceSupportText(evidence: readonly Pick<EvidenceReference, 'validationStatus'>[]): string {
  const valid = evidence.filter((e) => e.validationStatus === 'valid').length;
  const word =
    evidence.length > 0 && valid === evidence.length
      ? 'Code references validated'
      : valid > 0
        ? 'Some code references validated'
        : 'No validated code reference';
  return `${word}. Open the surrounding code only when you need to challenge the agent’s assessment.`;
}

export function referenceCountText(n: number): string {
  return n === 1 ? '1 reference' : `${n} references`;
}

// One entry of "Existing discussion": a review with a body, or a review comment on a path the
// finding cites.
export type DiscussionEntry =
  | { kind: 'review'; review: PullRequestReview }
  | { kind: 'comment'; comment: PullRequestReviewComment };

export const DISCUSSION_SHOWN = 4;

// The reviews with a non-blank body, then the review comments on one of the finding's evidence
// paths; the last four of them.
export function existingDiscussion(
  reviews: readonly PullRequestReview[],
  comments: readonly PullRequestReviewComment[],
  finding: Pick<WalkFinding, 'evidence'>,
): DiscussionEntry[] {
  const paths = new Set(finding.evidence.map((e) => e.path));
  const entries: DiscussionEntry[] = [
    ...reviews.filter((r) => r.body.trim() !== '').map((review) => ({ kind: 'review' as const, review })),
    ...comments.filter((c) => paths.has(c.path)).map((comment) => ({ kind: 'comment' as const, comment })),
  ];
  return entries.slice(-DISCUSSION_SHOWN);
}

// "path:line" for a comment with a line, else its path.
export function commentPlace(comment: Pick<PullRequestReviewComment, 'path' | 'line'>): string {
  return comment.line !== undefined && comment.line > 0 ? `${comment.path}:${comment.line}` : comment.path;
}

// ---- The chapter state ------------------------------------------------------------------------

export const CHAPTER_STATES: ReadonlyArray<{ value: ChapterStatus; label: string }> = [
  { value: 'notReviewed', label: 'Not reviewed' },
  { value: 'inProgress', label: 'In progress' },
  { value: 'reviewed', label: 'Reviewed' },
  { value: 'needsClarification', label: 'Needs clarification' },
  { value: 'blocked', label: 'Blocked' },
];

// The state shown for a chapter: the session's progress entry, else the chapter's own status.
export function chapterState(progress: readonly ChapterProgress[], chapter: Pick<ReviewChapter, 'id' | 'status'>): ChapterStatus {
  const entry = progress.find((p) => p.chapterId === chapter.id && p.status);
  return entry?.status || chapter.status || 'notReviewed';
}

// ---- The tools panel --------------------------------------------------------------------------

export type ToolsTab = 'context' | 'notes' | 'drafts';

// The tab a key moves to from tab `index` of `count`: Left and Right wrap, Home and End go to
// the ends; null for any other key.
export function tabForKey(key: string, index: number, count: number): number | null {
  switch (key) {
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    case 'ArrowRight':
      return (index + 1) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return null;
  }
}

// Windows at most this wide show the tools panel as a dialog.
export const NARROW_WINDOW = 1040;

// Whether a key press toggles focus mode: F in either case, with no Ctrl, Alt or Meta held,
// outside text fields and selects.
export function togglesFocusMode(
  event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'altKey' | 'metaKey'>,
  target: { tagName?: string; isContentEditable?: boolean; closest?: (selector: string) => unknown } | null,
): boolean {
  if (event.key !== 'f' && event.key !== 'F') return false;
  if (event.ctrlKey || event.altKey || event.metaKey) return false;
  return !isTextEntry(target);
}

// Text fields and selects (native ones and the select primitive's trigger and list).
export function isTextEntry(target: { tagName?: string; isContentEditable?: boolean; closest?: (selector: string) => unknown } | null): boolean {
  if (!target) return false;
  const tag = (target.tagName ?? '').toUpperCase();
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable) return true;
  return Boolean(target.closest?.('[role="combobox"], [role="listbox"]'));
}
