// What an inbox row shows and offers, and how refresh errors are named.
import type { PullRequestSummary, Relationship } from '../../backend/records';

const RELATIONSHIP_ORDER: Relationship[] = ['reviewRequested', 'assigned', 'authored', 'selectedRepo'];

const RELATIONSHIP_LABELS: Record<Relationship, string> = {
  reviewRequested: 'Needs your review',
  assigned: 'Assigned to you',
  authored: 'Authored by you',
  selectedRepo: 'Selected repository',
};

// The first of review requested, assigned, authored and selected repository the row has; a
// row with none counts as a selected repository's.
export function primaryRelationship(relationships: string[]): Relationship {
  return RELATIONSHIP_ORDER.find((r) => relationships.includes(r)) ?? 'selectedRepo';
}

export function relationshipLabel(relationship: Relationship): string {
  return RELATIONSHIP_LABELS[relationship];
}

// The row's analysis action, by its analysis status.
export interface RowAction {
  kind: 'queue' | 'cancel' | 'open';
  label: string;
  help: string;
}

export function rowAction(status: string): RowAction {
  switch (status) {
    case 'notStarted':
      return { kind: 'queue', label: 'Analyze', help: 'Analyze pull request' };
    case 'stale':
      return { kind: 'queue', label: 'Reanalyze', help: 'Reanalyze latest revision' };
    case 'failed':
      return { kind: 'queue', label: 'Retry', help: 'Retry analysis' };
    case 'queued':
      return { kind: 'cancel', label: 'Cancel', help: 'Cancel queued analysis' };
    case 'running':
      return { kind: 'cancel', label: 'Cancel', help: 'Cancel analysis' };
    default:
      return { kind: 'open', label: 'Open review', help: 'Open review' };
  }
}

export const NO_ACTIVE_OPERATION = 'The analysis operation is no longer active.';

// A refresh error's source as shown: a repository's name, an organization's login with
// " organization", "Local Tamberlow data" for the store; any other key unchanged.
export function sourceKeyText(key: string): string {
  if (key.startsWith('repository:')) return key.slice('repository:'.length);
  if (key.startsWith('organization:')) return key.slice('organization:'.length) + ' organization';
  if (key === 'persistence') return 'Local Tamberlow data';
  return key;
}

// The refresh errors sorted by key.
export function sortedSourceErrors(errors: Record<string, string>): Array<{ key: string; source: string; message: string }> {
  return Object.keys(errors)
    .sort()
    .map((key) => ({ key, source: sourceKeyText(key), message: errors[key] }));
}

// The per-row key of busy flags and errors: owner, name and number.
export function rowKey(row: PullRequestSummary): string {
  const { owner, name } = row.ref.repository;
  return `${owner.toLowerCase()}/${name.toLowerCase()}#${row.ref.number}`;
}

export function distinctRepositoryCount(rows: PullRequestSummary[]): number {
  return new Set(rows.map((r) => `${r.ref.repository.owner}/${r.ref.repository.name}`)).size;
}

export function subtitle(rows: PullRequestSummary[]): string {
  const n = distinctRepositoryCount(rows);
  const across = n > 0 ? `${n} ${n === 1 ? 'repository' : 'repositories'}` : 'your selected repositories';
  return `Open work across ${across}, ordered by recent activity.`;
}

// "Showing {n}", " of {total}" when filters hide rows, then " open pull request(s)" by the
// total.
export function countText(matching: number, total: number): string {
  const of = matching < total ? ` of ${total}` : '';
  return `Showing ${matching}${of} ${total === 1 ? 'open pull request' : 'open pull requests'}`;
}

// The labels a row shows: the first two, and "+n" for the others.
export function shownLabels(labels: string[]): { shown: string[]; more: number } {
  return { shown: labels.slice(0, 2), more: Math.max(0, labels.length - 2) };
}
