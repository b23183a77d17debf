// The inbox's filters: their values, the drop-downs' options, the saved views, what they keep
// of the rows, and the three filters kept in local storage.
import type { AnalysisStatus, PullRequestSummary, Relationship } from '../../backend/records';

export const ALL = 'all';
// "All organizations", "All repositories" and "All labels": a blank, which no owner, repository
// or listed label can be (blank labels are not listed), so that one named "all" is one like any
// other.
export const ANY = ' ';

export type RelationshipFilter = typeof ALL | Relationship;
export type AnalysisFilter = typeof ALL | AnalysisStatus;

export interface Filters {
  search: string;
  relationship: RelationshipFilter;
  organization: string;
  repository: string;
  label: string;
  analysis: AnalysisFilter;
}

export const NO_FILTERS: Filters = {
  search: '',
  relationship: ALL,
  organization: ANY,
  repository: ANY,
  label: ANY,
  analysis: ALL,
};

export interface Option {
  value: string;
  label: string;
}

export const RELATIONSHIP_OPTIONS: Option[] = [
  { value: ALL, label: 'All relationships' },
  { value: 'reviewRequested', label: 'Needs your review' },
  { value: 'assigned', label: 'Assigned' },
  { value: 'authored', label: 'Authored by you' },
  { value: 'selectedRepo', label: 'All selected' },
];

export const ANALYSIS_OPTIONS: Option[] = [
  { value: ALL, label: 'All analysis states' },
  { value: 'ready', label: 'Guided review ready' },
  { value: 'notStarted', label: 'Not analyzed' },
  { value: 'queued', label: 'Queued' },
  { value: 'running', label: 'Analyzing' },
  { value: 'stale', label: 'Stale' },
  { value: 'failed', label: 'Failed' },
];

const RELATIONSHIPS = new Set(RELATIONSHIP_OPTIONS.map((o) => o.value));
const ANALYSES = new Set(ANALYSIS_OPTIONS.map((o) => o.value));

// Labels are the same when they differ at most in letter case; accents count.
export function sameLabel(a: string, b: string): boolean {
  return a.localeCompare(b, undefined, { sensitivity: 'accent' }) === 0;
}

export function repositoryKey(row: PullRequestSummary): string {
  return `${row.ref.repository.owner}/${row.ref.repository.name}`;
}

function sortedDistinct(values: string[]): string[] {
  return [...new Set(values)].sort();
}

export function organizationOptions(rows: PullRequestSummary[]): Option[] {
  return [
    { value: ANY, label: 'All organizations' },
    ...sortedDistinct(rows.map((r) => r.ref.repository.owner)).map((v) => ({ value: v, label: v })),
  ];
}

export function repositoryOptions(rows: PullRequestSummary[]): Option[] {
  return [
    { value: ANY, label: 'All repositories' },
    ...sortedDistinct(rows.map(repositoryKey)).map((v) => ({ value: v, label: v })),
  ];
}

// The rows' labels without blank ones, one per spelling that differs only in case (the first
// met is kept), sorted in the user's locale.
export function distinctLabels(rows: PullRequestSummary[]): string[] {
  const labels: string[] = [];
  for (const row of rows) {
    for (const label of row.labels) {
      if (label.trim() === '') continue;
      if (!labels.some((l) => sameLabel(l, label))) labels.push(label);
    }
  }
  return labels.sort((a, b) => a.localeCompare(b));
}

export function labelOptions(labels: string[]): Option[] {
  return [{ value: ANY, label: 'All labels' }, ...labels.map((v) => ({ value: v, label: v }))];
}

// The chosen label once the listed labels change: kept when listed, else the listed spelling
// that matches it, else all labels.
export function resolveLabel(chosen: string, labels: string[]): string {
  if (chosen === ANY || labels.includes(chosen)) return chosen;
  return labels.find((l) => sameLabel(l, chosen)) ?? ANY;
}

// What a search matches: owner/name, title, author, number and labels, lower-cased.
export function rowSearchText(row: PullRequestSummary): string {
  return [repositoryKey(row), row.title, row.author.login, String(row.ref.number), row.labels.join(' ')]
    .join(' ')
    .toLowerCase();
}

export function matchesFilters(row: PullRequestSummary, f: Filters): boolean {
  const search = f.search.trim().toLowerCase();
  if (search !== '' && !rowSearchText(row).includes(search)) return false;
  if (f.relationship !== ALL && !row.relationships.includes(f.relationship)) return false;
  if (f.repository !== ANY && repositoryKey(row) !== f.repository) return false;
  if (f.label !== ANY && !row.labels.some((l) => sameLabel(l, f.label))) return false;
  if (f.analysis !== ALL && row.analysisStatus !== f.analysis) return false;
  if (f.organization !== ANY && row.ref.repository.owner !== f.organization) return false;
  return true;
}

export function filterRows(rows: PullRequestSummary[], f: Filters): PullRequestSummary[] {
  return rows.filter((row) => matchesFilters(row, f));
}

export function anyFilterSet(f: Filters): boolean {
  return (
    f.search !== '' ||
    f.relationship !== ALL ||
    f.organization !== ANY ||
    f.repository !== ANY ||
    f.label !== ANY ||
    f.analysis !== ALL
  );
}

// The saved views under "Views": what each sets, and whether it shows pressed.
export interface SavedView {
  label: string;
  apply: (f: Filters) => Filters;
  pressed: (f: Filters) => boolean;
}

export const SAVED_VIEWS: SavedView[] = [
  {
    label: 'Needs my review',
    apply: (f) => ({ ...f, relationship: 'reviewRequested' }),
    pressed: (f) => f.relationship === 'reviewRequested',
  },
  {
    label: 'Authored by me',
    apply: (f) => ({ ...f, relationship: 'authored' }),
    pressed: (f) => f.relationship === 'authored',
  },
  {
    label: 'Guided review ready',
    apply: (f) => ({ ...f, analysis: 'ready' }),
    pressed: (f) => f.analysis === 'ready',
  },
  { label: 'All open', apply: () => NO_FILTERS, pressed: (f) => !anyFilterSet(f) },
];

// Rows shown at first and added by each "Show more".
export const PAGE_SIZE = 100;

// ---- Local storage ------------------------------------------------------------------------

export const INBOX_VIEW_KEY = 'tamberlow:inbox-view';

export interface StoredInboxView {
  relationship: RelationshipFilter;
  label: string;
  analysis: AnalysisFilter;
}

// The stored three filters. Text that does not parse, JSON that is not an object (null, a
// list), a missing value or a relationship or analysis value that no drop-down offers reads
// as "all"; a label is any non-blank text (it is matched against the rows' labels later).
// "label" holds "all" for all labels, as it always did, and "labelByName" says whether the
// label was chosen by name, so that a label named "all" comes back as itself; a file without
// that member (an older one) reads "all" as all labels.
export function parseInboxView(raw: string | null | undefined): StoredInboxView {
  let value: unknown = {};
  try {
    value = raw ? JSON.parse(raw) : {};
  } catch {
    value = {};
  }
  const v = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const pick = (x: unknown, allowed?: Set<string>) =>
    typeof x === 'string' && x !== '' && (!allowed || allowed.has(x)) ? x : ALL;
  const label = pick(v.label);
  const byName = typeof v.labelByName === 'boolean' ? v.labelByName : label !== ALL;
  return {
    relationship: pick(v.relationship, RELATIONSHIPS) as RelationshipFilter,
    label: !byName || typeof v.label !== 'string' || label.trim() === '' ? ANY : label,
    analysis: pick(v.analysis, ANALYSES) as AnalysisFilter,
  };
}

export function readInboxView(storage: Pick<Storage, 'getItem'> | undefined): StoredInboxView {
  try {
    return parseInboxView(storage?.getItem(INBOX_VIEW_KEY));
  } catch {
    return parseInboxView(null);
  }
}

// A failure to write is ignored.
export function writeInboxView(storage: Pick<Storage, 'setItem'> | undefined, view: StoredInboxView): void {
  try {
    storage?.setItem(
      INBOX_VIEW_KEY,
      JSON.stringify({
        relationship: view.relationship,
        label: view.label === ANY ? ALL : view.label,
        labelByName: view.label !== ANY,
        analysis: view.analysis,
      }),
    );
  } catch {
    // The default applies next time.
  }
}
