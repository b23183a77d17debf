// The sources view's rules: the included set and the selections it saves, the scopes and their
// texts, the merge of owner pages, and the catalogue sync's loop.
import type {
  AccessibleRepositoryRefresh,
  Organization,
  Repository,
  RepositoryPage,
  SelectionKind,
  SourceSelection,
} from '../../backend/records';

// A scope is "accessible", "included" or an owner's login.
export type Scope = string;
export const ACCESSIBLE = 'accessible';
export const INCLUDED = 'included';

// How long the search waits after the last key before it asks.
export const ACCESSIBLE_DEBOUNCE_MS = 150;
export const OWNER_DEBOUNCE_MS = 250;

export function isOwnerScope(scope: Scope): boolean {
  return scope !== ACCESSIBLE && scope !== INCLUDED;
}

// ---- The included set ----------------------------------------------------------------------

export const organizationEntry = (login: string) => `organization:${login}`;
export const repositoryEntry = (owner: string, name: string) => `repository:${owner}/${name}`;

// The entries of the enabled selections, each once, in the selections' order.
export function includedFromSelections(selections: SourceSelection[]): string[] {
  const out: string[] = [];
  for (const s of selections) {
    if (!s.enabled) continue;
    const entry = `${s.kind}:${s.key}`;
    if (!hasEntry(out, entry)) out.push(entry);
  }
  return out;
}

// Each entry split at its first colon: the kind before it, the key (colons and all) after it.
export function selectionsFromIncluded(included: string[]): SourceSelection[] {
  return included.map((entry) => {
    const colon = entry.indexOf(':');
    const kind = (colon < 0 ? entry : entry.slice(0, colon)) as SelectionKind;
    const key = colon < 0 ? '' : entry.slice(colon + 1);
    return { kind, key, enabled: true };
  });
}

// GitHub logins and repository names do not depend on case, so neither does the set.
export function hasEntry(included: string[], entry: string): boolean {
  const wanted = entry.toLowerCase();
  return included.some((e) => e.toLowerCase() === wanted);
}

export function withEntry(included: string[], entry: string, on: boolean): string[] {
  const wanted = entry.toLowerCase();
  const rest = included.filter((e) => e.toLowerCase() !== wanted);
  return on ? [...rest, entry] : rest;
}

export function initialScope(included: string[]): Scope {
  return included.length > 0 ? INCLUDED : ACCESSIBLE;
}

export function includedCountText(n: number): string {
  return n === 1 ? '1 source included' : `${n} sources included`;
}

// The included list: the organizations first, then the repositories whose key and description
// hold the search text, sorted.
export interface IncludedRepository {
  entry: string;
  key: string;
  description: string;
}
export interface IncludedList {
  organizations: Array<{ entry: string; login: string }>;
  repositories: IncludedRepository[];
}

export function includedList(included: string[], repositories: Repository[], search: string): IncludedList {
  const descriptions = new Map<string, string>();
  for (const r of repositories) descriptions.set(`${r.ref.owner}/${r.ref.name}`.toLowerCase(), r.description);
  const wanted = search.trim().toLowerCase();
  const organizations: IncludedList['organizations'] = [];
  const repos: IncludedRepository[] = [];
  for (const entry of included) {
    const { kind, key } = selectionsFromIncluded([entry])[0];
    if (kind === 'organization') {
      organizations.push({ entry, login: key });
      continue;
    }
    const description = descriptions.get(key.toLowerCase()) ?? '';
    if (`${key} ${description}`.toLowerCase().includes(wanted)) repos.push({ entry, key, description });
  }
  repos.sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
  return { organizations, repositories: repos };
}

// ---- Organizations and owners --------------------------------------------------------------

// An organization without an access status counts as available.
export function isBlocked(org: Organization | undefined): boolean {
  return !!org && (org.accessStatus === 'ssoRequired' || org.accessStatus === 'denied');
}

export function findOrganization(organizations: Organization[], scope: Scope): Organization | undefined {
  const wanted = scope.toLowerCase();
  return organizations.find((o) => o.login.toLowerCase() === wanted);
}

export function isPersonalScope(scope: Scope, login: string): boolean {
  return login !== '' && scope.toLowerCase() === login.toLowerCase();
}

export type OwnerCounts = Record<string, number>;

export function ownerCount(counts: OwnerCounts, login: string): number | undefined {
  return counts[login.toLowerCase()];
}

export function personalCountText(count: number | undefined): string {
  if (count === undefined) return 'Open to load repositories';
  return count === 1 ? '1 personal repository' : `${count} personal repositories`;
}

export function organizationStatusText(org: Organization, count: number | undefined): string {
  if (org.accessStatus === 'ssoRequired') return 'SSO authorization required';
  if (org.accessStatus === 'denied') return 'Access denied';
  if (count === undefined) return 'Open to load repositories';
  return count === 1 ? '1 repository' : `${count} repositories`;
}

// The note over the accessible list while organizations are blocked, or none.
export function blockedNotice(blocked: Organization[]): string | null {
  if (blocked.length === 0) return null;
  const logins = blocked.map((o) => o.login).join(', ');
  const verb = blocked.length === 1 ? ' requires' : ' require';
  return `${logins}${verb} authorization or restored access. Use the organization controls, then refresh access.`;
}

// ---- Pages ---------------------------------------------------------------------------------

// What a blocked organization shows.
export const BLOCKED_PAGE: RepositoryPage = {
  items: [],
  totalCount: 0,
  endCursor: '',
  hasNextPage: false,
  cached: false,
  refreshRequired: false,
  lastSyncedAt: '',
};

export function repositoryKey(repo: Repository): string {
  return `${repo.ref.owner}/${repo.ref.name}`.toLowerCase();
}

// The shown items, then the answer's, by lower-cased "owner/name": a repeated key overwrites
// the earlier entry where it stands.
export function mergeRepositories(shown: Repository[], incoming: Repository[]): Repository[] {
  const merged = new Map<string, Repository>();
  for (const r of shown) merged.set(repositoryKey(r), r);
  for (const r of incoming) merged.set(repositoryKey(r), r);
  return [...merged.values()];
}

// Archived repositories are never offered.
export function visibleRepositories(page: RepositoryPage | null): Repository[] {
  return page ? page.items.filter((r) => !r.isArchived) : [];
}

// Where the next accessible page starts: after every item the loaded pages hold. The shown
// list leaves archived repositories out, so counting it would fetch repeats.
export function accessibleOffset(page: RepositoryPage | null): number {
  return page ? page.items.length : 0;
}

export interface RepositoryRowState {
  entry: string;
  checked: boolean;
  disabled: boolean;
  detail: string;
}

export function repositoryRowState(repo: Repository, included: string[]): RepositoryRowState {
  const { owner, name } = repo.ref;
  const entry = repositoryEntry(owner, name);
  if (hasEntry(included, organizationEntry(owner))) {
    return { entry, checked: true, disabled: true, detail: `Included through ${owner}` };
  }
  const detail = repo.description || (repo.isPrivate ? 'Private repository' : 'GitHub repository');
  return { entry, checked: hasEntry(included, entry), disabled: false, detail };
}

export interface ScopeView {
  scope: Scope;
  // The account's login is this scope.
  personal: boolean;
  // The organization whose login is the scope, when there is one.
  organization?: Organization;
  search: string;
}

export function searchPlaceholder(scope: Scope): string {
  if (scope === ACCESSIBLE) return 'Search repositories you can access';
  if (scope === INCLUDED) return 'Search included repositories';
  return `Search ${scope} repositories`;
}

export function listHeading(v: ScopeView): string {
  if (v.scope === ACCESSIBLE) return 'All accessible repositories';
  if (v.scope === INCLUDED) return 'Included sources';
  if (v.personal) return 'Personal repositories';
  return `${v.scope} repositories`;
}

export function loadingText(v: ScopeView): string {
  if (v.search.trim() !== '') return 'Searching repositories…';
  if (v.scope === ACCESSIBLE) return 'Loading repositories you can access…';
  return 'Loading the first 50 active repositories…';
}

export function emptyText(v: ScopeView): string {
  const org = v.organization;
  if (org?.accessStatus === 'ssoRequired') {
    return `Authorize SSO for ${org.login}, then refresh access to load its repositories.`;
  }
  if (org?.accessStatus === 'denied') return `GitHub denied access to ${org.login}.`;
  if (v.search.trim() !== '') return 'No repositories match this search.';
  if (v.scope === ACCESSIBLE) return 'No repositories are available through this GitHub account.';
  return 'No active repositories are available for this owner.';
}

export function pageFooter(v: ScopeView, shown: number, total: number): string {
  const repositories = total === 1 ? 'repository' : 'repositories';
  if (v.search.trim() !== '') return `Showing ${shown} of ${total} matching ${repositories}`;
  if (v.scope === ACCESSIBLE) return `Showing ${shown} of ${total} accessible ${repositories}`;
  return `Showing ${shown} of ${total}`;
}

// ---- The catalogue sync --------------------------------------------------------------------

export interface SyncProgress {
  running: boolean;
  processed: number;
  total: number;
}

export const IDLE_SYNC: SyncProgress = { running: false, processed: 0, total: 0 };

export function syncProgressText(p: SyncProgress): string {
  if (p.total > 0) return `${Math.min(p.processed, p.total)} of ${p.total}`;
  return `${p.processed} indexed`;
}

// With k the pages' worth of repositories indexed so far (100 a page, rounded up), the shown
// list is reloaded after the first, every fifth and the last page.
export function syncReloadDue(processed: number, lastPage: boolean): boolean {
  const k = Math.ceil(processed / 100);
  return lastPage || k === 1 || k % 5 === 0;
}

export interface SyncSteps {
  refresh: (syncId: string, cursor: string) => Promise<AccessibleRepositoryRefresh>;
  // Whether this sync is still the newest one; a superseded sync stops without a word.
  current: () => boolean;
  progress: (p: SyncProgress) => void;
  // Whether the accessible list is shown (only then is it reloaded).
  showsAccessible: () => boolean;
  reload: () => Promise<unknown>;
}

// Walks the catalogue page by page until GitHub has no next page. Failures reject; the caller
// shows them and stops the progress when the sync is still current.
export async function runCatalogueSync(steps: SyncSteps, shownTotal: number): Promise<void> {
  let syncId = '';
  let cursor = '';
  let processed = 0;
  steps.progress({ running: true, processed: 0, total: shownTotal });
  for (;;) {
    const answer = await steps.refresh(syncId, cursor);
    if (!steps.current()) return;
    syncId = answer.syncId;
    cursor = answer.endCursor;
    processed += answer.processed;
    steps.progress({ running: answer.hasNextPage, processed, total: answer.totalCount });
    if (steps.showsAccessible() && syncReloadDue(processed, !answer.hasNextPage)) {
      await steps.reload();
      if (!steps.current()) return;
    }
    if (!answer.hasNextPage) return;
  }
}
