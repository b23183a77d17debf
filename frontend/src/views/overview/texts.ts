// The overview's own texts: the coverage of a run, the revision delta, the analysis details,
// the header's line and the summary lines of the supporting context.
import type {
  AnalysisCoverage,
  AnalysisRun,
  PullRequest,
  RevisionDelta,
  RevisionDeltaFile,
} from '../../backend/records';

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function shortSha(sha: string): string {
  return sha.slice(0, 8);
}

// "{n} fully read", then the partially read, previewed and unseen counts above zero.
export function coverageParts(c: AnalysisCoverage): string[] {
  const parts = [`${c.diffFilesFullyRead} fully read`];
  if (c.diffFilesPartiallyRead > 0) parts.push(`${c.diffFilesPartiallyRead} partially read`);
  if (c.diffFilesPreviewed > 0) parts.push(`${c.diffFilesPreviewed} previewed`);
  if (c.diffFilesUnseen > 0) parts.push(`${c.diffFilesUnseen} unseen`);
  return parts;
}

export interface CoverageBanner {
  warning: boolean;
  text: string;
  // The section "View coverage details" brings into view.
  section: 'unseen' | 'previewed' | undefined;
}

// None when every changed file's diff was read in full.
export function coverageBanner(c: AnalysisCoverage): CoverageBanner | undefined {
  if (c.diffFilesFullyRead >= c.changedFilesTotal && c.diffFilesPartiallyRead === 0) return undefined;
  const parts = coverageParts(c).join(' · ');
  const section = c.diffFilesUnseen > 0 ? 'unseen' : c.diffFilesPreviewed > 0 ? 'previewed' : undefined;
  if (c.diffFilesUnseen > 0) {
    const head = c.diffFilesUnseen === 1 ? '1 changed file was not inspected.' : `${c.diffFilesUnseen} changed files were not inspected.`;
    return { warning: true, text: `${head} ${parts}. Findings may not cover the unseen changes.`, section };
  }
  const all = c.changedFilesTotal === 1 ? 'The 1 changed file was inspected.' : `All ${c.changedFilesTotal} changed files were inspected.`;
  const previewed = c.diffFilesPreviewed > 0 ? ' Previewed files were triaged but their full diffs were not read.' : '';
  return { warning: false, text: `${all} ${parts}.${previewed}`, section };
}

export interface PreviewedEntry {
  path: string;
  reason: string;
  // "{k} source range(s) opened separately", when the run read the file's source.
  opened?: string;
}

// The files whose diffs were only previewed, each with the harness's reason and the source
// ranges the run opened in it.
export function previewedEntries(c: AnalysisCoverage): PreviewedEntry[] {
  return c.previewedPaths.map((path) => {
    const decision = c.previewDecisions.find((d) => d.path === path);
    const reads = c.accesses.filter((a) => a.kind === 'read_file' && a.path === path).length;
    const entry: PreviewedEntry = {
      path,
      reason: decision ? `Harness reason · ${decision.reason}` : 'No harness reason recorded for this run',
    };
    if (reads > 0) entry.opened = `${plural(reads, 'source range', 'source ranges')} opened separately`;
    return entry;
  });
}

export const previewedHeading = (n: number) => plural(n, 'file previewed only', 'files previewed only');
export const unseenHeading = (n: number) => plural(n, 'file not inspected', 'files not inspected');

export function coverageRow(c: AnalysisCoverage): string {
  return `${plural(c.changedFilesTotal, 'changed file', 'changed files')} · ${coverageParts(c).join(' · ')}`;
}

export function completedText(run: AnalysisRun, locale?: string, timeZone?: string): string {
  const at = run.completedAt ? Date.parse(run.completedAt) : NaN;
  if (Number.isNaN(at)) return 'In progress';
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short', timeZone }).format(at);
}

// ---- The revision delta --------------------------------------------------------------------

export function isTied(f: RevisionDeltaFile): boolean {
  return f.citedByFindings.length > 0 || f.hasDraftComment;
}

// "2 commits · 3 files changed · 1 tied to your review", or "· no file content changed".
export function deltaSummary(d: RevisionDelta): string {
  let text = plural(d.commitCount, 'commit', 'commits');
  if (d.files.length === 0) return `${text} · no file content changed`;
  text += ` · ${plural(d.files.length, 'file changed', 'files changed')}`;
  const tied = d.files.filter(isTied).length;
  if (tied > 0) text += ` · ${tied} tied to your review`;
  return text;
}

export const DELTA_FILES_SHOWN = 6;

export function moreFilesLabel(n: number): string {
  return `Show ${plural(n, 'more file', 'more files')}`;
}

export function deltaCommitsLabel(d: RevisionDelta): string {
  const head = plural(d.commitCount, 'new commit', 'new commits');
  return d.commits.length < d.commitCount ? `${head} (showing ${d.commits.length})` : head;
}

// ---- The header and the supporting context --------------------------------------------------

export function reviewersText(pr: PullRequest): string | undefined {
  if (pr.requestedReviewers.length === 0) return undefined;
  return `Review: ${pr.requestedReviewers.map((u) => `@${u.login}`).join(', ')}`;
}

export function reviewStateText(state: string): string {
  return state.replaceAll('_', ' ').toLowerCase();
}

export function checksSummary(passing: number, total: number): string {
  return `${passing} of ${total} passing`;
}

export const DISCUSSION_SHOWN = 3;

export function discussionSummary(reviews: number, comments: number): string {
  const total = reviews + comments;
  const shown = Math.min(reviews, DISCUSSION_SHOWN) + Math.min(comments, DISCUSSION_SHOWN);
  return shown < total ? `Latest ${shown} of ${total}` : plural(total, 'message', 'messages');
}

export const ISSUES_SHOWN = 5;

export function unsupportedSummary(n: number): string {
  return n > ISSUES_SHOWN ? `Showing ${ISSUES_SHOWN} of ${n}` : plural(n, 'reference', 'references');
}

export function affectedAreasSummary(n: number): string {
  return plural(n, 'affected area', 'affected areas');
}
