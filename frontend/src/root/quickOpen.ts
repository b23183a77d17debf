// Quick open's matches: the inbox rows whose "owner/name number title" contains the typed
// text, without regard to case, in inbox order, at most ten.
import type { PullRequestSummary } from '../backend/records';

export const QUICK_OPEN_LIMIT = 10;

export function quickOpenText(row: PullRequestSummary): string {
  return `${row.ref.repository.owner}/${row.ref.repository.name} ${row.ref.number} ${row.title}`;
}

export function quickOpenMatches(rows: PullRequestSummary[], query: string): PullRequestSummary[] {
  const needle = query.toLowerCase();
  const out: PullRequestSummary[] = [];
  for (const row of rows) {
    if (out.length >= QUICK_OPEN_LIMIT) break;
    if (quickOpenText(row).toLowerCase().includes(needle)) out.push(row);
  }
  return out;
}

// Control-K or Meta-K, the letter in either case.
export function isQuickOpenKey(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey'>): boolean {
  return (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'k';
}
