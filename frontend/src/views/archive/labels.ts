// The archive's row texts: when a review was archived and when the clean-up job deletes it.
import type { Retention } from '../../backend/facade';
import type { ReviewSession } from '../../backend/records';
import { countOf } from '../../ui/labels';
import { parseTime } from '../../ui/time';

export const DAY_MS = 86_400_000;

// Both views start from 30 days until the stored value arrives.
export const DEFAULT_RETENTION: Retention = 30;

export interface DateOptions {
  locale?: string;
  timeZone?: string;
}

// The short month, day and year in the user's locale.
export function shortDate(at: number, options: DateOptions = {}): string {
  return new Intl.DateTimeFormat(options.locale, {
    month: 'short',
    day: 'numeric',
    year: 'numeric',
    timeZone: options.timeZone,
  }).format(at);
}

export function archiveLabel(archivedAt: string | undefined, options: DateOptions = {}): string {
  const at = parseTime(archivedAt);
  return at === undefined ? 'Archived review' : `Archived ${shortDate(at, options)}`;
}

// The clean-up job deletes a review once its archive time plus the retention in whole days of
// 86,400 seconds has passed, at whatever hour it runs. The date shown is the local date of that
// instant: adding calendar days instead would, across a change of the clock, name a day after
// the one the review is deleted on.
export function deletionLabel(archivedAt: string | undefined, retention: Retention, options: DateOptions = {}): string {
  if (retention === 'never') return 'Kept until you delete it';
  const at = parseTime(archivedAt);
  if (at === undefined) return `Deleted ${countOf(retention, 'day', 'days')} after archiving`;
  return `Deletes ${shortDate(at + retention * DAY_MS, options)}`;
}

export function rowTitle(session: ReviewSession): string {
  const { owner, name } = session.pullRequest.ref.repository;
  return `${owner}/${name} #${session.pullRequest.ref.number}`;
}

export function rowDetail(session: ReviewSession, retention: Retention, options: DateOptions = {}): string {
  return `${archiveLabel(session.archivedAt, options)} · ${deletionLabel(session.archivedAt, retention, options)}`;
}
