// The sources view's state and its calls. Three generation counters keep late answers away:
// owner loads, page requests and the catalogue sync; an answer whose generation is no longer
// current is dropped, and a superseded sync stops without a word. Leaving the view does not
// stop calls already made.
import { useCallback, useEffect, useRef, useState } from 'react';

import { backend } from '../../backend/facade';
import type { Organization, RepositoryPage, SourceState } from '../../backend/records';
import { errorText } from '../../errors';
import { useShell } from '../../root/shell';
import {
  ACCESSIBLE,
  ACCESSIBLE_DEBOUNCE_MS,
  BLOCKED_PAGE,
  IDLE_SYNC,
  INCLUDED,
  OWNER_DEBOUNCE_MS,
  accessibleOffset,
  findOrganization,
  includedFromSelections,
  initialScope,
  isBlocked,
  isOwnerScope,
  mergeRepositories,
  runCatalogueSync,
  selectionsFromIncluded,
  withEntry,
  type OwnerCounts,
  type Scope,
  type SyncProgress,
} from './rules';

export const SAVED_BUT_NOT_REFRESHED = 'Sources were saved, but the inbox could not be refreshed: ';

export function useSources() {
  const shell = useShell();
  const account = shell.bootstrap.account?.login ?? '';
  const { finishSourcesSave } = shell;

  const [source, setSource] = useState<SourceState | null>(null);
  const [included, setIncluded] = useState<string[]>(() => includedFromSelections(shell.bootstrap.selections));
  const [scope, setScopeState] = useState<Scope>(() => initialScope(includedFromSelections(shell.bootstrap.selections)));
  const [search, setSearch] = useState('');
  const [page, setPage] = useState<RepositoryPage | null>(null);
  const [ownerPage, setOwnerPage] = useState<RepositoryPage | null>(null);
  const [ownerCounts, setOwnerCounts] = useState<OwnerCounts>({});
  const [sync, setSync] = useState<SyncProgress>(IDLE_SYNC);
  const [saving, setSaving] = useState(false);
  const [refreshingAccess, setRefreshingAccess] = useState(false);
  const [loading, setLoading] = useState(false);
  const [retryingOwners, setRetryingOwners] = useState(false);
  const [error, setError] = useState('');
  const [ownersError, setOwnersError] = useState('');

  const ownerGeneration = useRef(0);
  const pageGeneration = useRef(0);
  const syncGeneration = useRef(0);
  // What the calls in flight compare against when they come back.
  const scopeRef = useRef(scope);
  scopeRef.current = scope;
  const searchRef = useRef(search);
  searchRef.current = search;
  const pageRef = useRef(page);
  pageRef.current = page;
  const organizationsRef = useRef<Organization[]>([]);
  organizationsRef.current = source?.organizations ?? [];
  // Whether an owner search was made since the owner was chosen (clearing it then restores the
  // owner page), and whether the accessible list was shown before (its first showing loads
  // the list itself).
  const ownerSearched = useRef(false);
  const accessibleShown = useRef(false);

  const setScope = (next: Scope) => {
    scopeRef.current = next;
    setScopeState(next);
  };

  const setOrganizations = (organizations: Organization[]) =>
    setSource((s) => (s ? { ...s, organizations } : s));

  const updateCount = (owner: string, total: number) =>
    setOwnerCounts((c) => ({ ...c, [owner.toLowerCase()]: total }));

  // ---- Lists ----------------------------------------------------------------------------------

  const requestAccessible = useCallback(
    async (query: string, offset: number, append: boolean): Promise<RepositoryPage> => {
      const generation = ++pageGeneration.current;
      const current = () => generation === pageGeneration.current && scopeRef.current === ACCESSIBLE;
      if (!append) setLoading(true);
      try {
        const answer = await backend.listAccessibleRepositories(account, query, offset);
        if (current()) {
          setPage((shown) =>
            append && shown ? { ...answer, items: [...shown.items, ...answer.items] } : answer,
          );
        }
        return answer;
      } finally {
        if (current()) setLoading(false);
      }
    },
    [account],
  );

  const refreshSelectedRepositories = useCallback(async () => {
    try {
      const answer = await backend.refreshSelectedRepositories();
      setSource((s) => (s ? { ...s, repositories: answer.repositories } : s));
      if (answer.archivedKeys.length > 0) {
        setIncluded((set) => answer.archivedKeys.reduce((acc, key) => withEntry(acc, `repository:${key}`, false), set));
      }
    } catch (err) {
      setError(errorText(err));
    }
  }, []);

  // `shownTotal`: the total of the page just shown, which may not have rendered yet.
  const runSync = useCallback(async (shownTotal?: number) => {
    const generation = ++syncGeneration.current;
    const current = () => generation === syncGeneration.current;
    try {
      await runCatalogueSync(
        {
          refresh: (syncId, cursor) => backend.refreshAccessibleRepositories(account, syncId, cursor),
          current,
          progress: (p) => {
            if (current()) setSync(p);
          },
          showsAccessible: () => scopeRef.current === ACCESSIBLE,
          reload: () => requestAccessible(searchRef.current.trim(), 0, false),
        },
        shownTotal ?? pageRef.current?.totalCount ?? 0,
      );
    } catch (err) {
      if (current()) setError(errorText(err));
    } finally {
      if (current()) setSync((s) => ({ ...s, running: false }));
    }
  }, [account, requestAccessible]);

  const loadAccessible = useCallback(async () => {
    try {
      const answer = await requestAccessible('', 0, false);
      return answer;
    } catch (err) {
      setLoading(false);
      setError(errorText(err));
      return null;
    }
  }, [requestAccessible]);

  // ---- Start ----------------------------------------------------------------------------------

  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      setError('');
      try {
        const state = await backend.listSources();
        setSource(state);
        setOwnersError(state.organizationError);
        if (!state.organizationError) {
          backend.refreshSourceAccess(state.organizations).then(setOrganizations, (err) => setError(errorText(err)));
        }
        void refreshSelectedRepositories();
      } catch (err) {
        // The owners are not loading any more: their column offers the retry.
        setError(errorText(err));
        setOwnersError(errorText(err));
      }
      if (scopeRef.current === ACCESSIBLE) {
        const answer = await loadAccessible();
        if (answer?.refreshRequired) void runSync(answer.totalCount);
      }
    })();
  }, [loadAccessible, refreshSelectedRepositories, runSync]);

  // ---- Scopes ---------------------------------------------------------------------------------

  const showBlocked = useCallback((login: string) => {
    ownerGeneration.current++;
    pageGeneration.current++;
    setScope(login);
    setPage(BLOCKED_PAGE);
    setOwnerPage(null);
    setLoading(false);
  }, []);

  const chooseListScope = (next: typeof ACCESSIBLE | typeof INCLUDED) => {
    ownerGeneration.current++;
    pageGeneration.current++;
    ownerSearched.current = false;
    setScope(next);
    setSearch('');
    searchRef.current = '';
    setOwnerPage(null);
    setError('');
    if (next === INCLUDED) {
      setPage(null);
      setLoading(false);
      return;
    }
    void loadAccessible();
  };

  const chooseOwner = async (login: string) => {
    const org = findOrganization(organizationsRef.current, login);
    if (isBlocked(org)) {
      showBlocked(org!.login);
      return;
    }
    const ownerAt = ++ownerGeneration.current;
    const pageAt = ++pageGeneration.current;
    const ownerCurrent = () => ownerAt === ownerGeneration.current;
    const bothCurrent = () => ownerCurrent() && pageAt === pageGeneration.current;
    ownerSearched.current = false;
    setScope(login);
    setSearch('');
    searchRef.current = '';
    setPage(null);
    setOwnerPage(null);
    setLoading(true);
    try {
      const cached = await backend.listCachedOwnerRepositories(login);
      if (ownerCurrent() && cached.items.length > 0) {
        setOwnerPage(cached);
        if (pageAt === pageGeneration.current) setPage(cached);
      }
      const fresh = await backend.refreshOwnerRepositories(login, '');
      if (ownerCurrent()) {
        setOwnerPage(fresh);
        if (pageAt === pageGeneration.current) setPage(fresh);
        updateCount(login, fresh.totalCount);
      }
    } catch (err) {
      if (bothCurrent()) setError(errorText(err));
    } finally {
      if (bothCurrent()) setLoading(false);
    }
  };

  const chooseScope = (next: Scope) => {
    if (next === ACCESSIBLE || next === INCLUDED) chooseListScope(next);
    else void chooseOwner(next);
  };

  // The organization shown becomes blocked (after a refresh of access): its empty page.
  const organizations = source?.organizations;
  useEffect(() => {
    if (!organizations || !isOwnerScope(scopeRef.current)) return;
    const org = findOrganization(organizations, scopeRef.current);
    if (isBlocked(org) && pageRef.current !== BLOCKED_PAGE) showBlocked(org!.login);
  }, [organizations, showBlocked]);

  // ---- Search ---------------------------------------------------------------------------------

  useEffect(() => {
    if (scope !== ACCESSIBLE) return;
    // The first showing of the accessible list loads the list itself.
    if (!accessibleShown.current) {
      accessibleShown.current = true;
      return;
    }
    const timer = setTimeout(() => {
      setError('');
      requestAccessible(search.trim(), 0, false).catch((err) => setError(errorText(err)));
    }, ACCESSIBLE_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [scope, search, account, requestAccessible]);

  useEffect(() => {
    if (!isOwnerScope(scope)) return;
    const org = findOrganization(organizationsRef.current, scope);
    if (isBlocked(org)) return;
    const query = search.trim();
    if (query === '') {
      if (ownerSearched.current) {
        ownerSearched.current = false;
        pageGeneration.current++;
        setPage(ownerPage);
        setLoading(false);
      }
      return;
    }
    const timer = setTimeout(async () => {
      ownerSearched.current = true;
      const ownerAt = ownerGeneration.current;
      const pageAt = ++pageGeneration.current;
      const current = () => ownerAt === ownerGeneration.current && pageAt === pageGeneration.current;
      setLoading(true);
      setError('');
      try {
        const answer = await backend.searchOwnerRepositories(scope, query, '', !!org);
        if (current()) setPage(answer);
      } catch (err) {
        if (current()) setError(errorText(err));
      } finally {
        if (current()) setLoading(false);
      }
    }, OWNER_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [scope, search, ownerPage, account]);

  // ---- Actions --------------------------------------------------------------------------------

  const loadMore = async () => {
    const shown = pageRef.current;
    if (!shown) return;
    const query = searchRef.current.trim();
    setError('');
    if (scopeRef.current === ACCESSIBLE) {
      setLoading(true);
      try {
        await requestAccessible(query, accessibleOffset(shown), true);
      } catch (err) {
        setError(errorText(err));
        setLoading(false);
      }
      return;
    }
    if (!shown.endCursor) return;
    const owner = scopeRef.current;
    const org = findOrganization(organizationsRef.current, owner);
    const ownerAt = ownerGeneration.current;
    const pageAt = ++pageGeneration.current;
    const current = () => ownerAt === ownerGeneration.current && pageAt === pageGeneration.current;
    setLoading(true);
    try {
      const answer = query
        ? await backend.searchOwnerRepositories(owner, query, shown.endCursor, !!org)
        : await backend.refreshOwnerRepositories(owner, shown.endCursor);
      if (!current()) return;
      const merged = { ...answer, items: mergeRepositories(shown.items, answer.items) };
      setPage(merged);
      if (!query) setOwnerPage(merged);
      updateCount(owner, answer.totalCount);
    } catch (err) {
      if (current()) setError(errorText(err));
    } finally {
      if (current()) setLoading(false);
    }
  };

  const refreshAccess = async () => {
    setRefreshingAccess(true);
    setError('');
    try {
      setOrganizations(await backend.refreshSourceAccess(organizationsRef.current));
      await runSync();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setRefreshingAccess(false);
    }
  };

  const retryOwners = async () => {
    setRetryingOwners(true);
    try {
      const state = await backend.listSources();
      setSource((s) => ({
        ...(s ?? state),
        organizations: state.organizations,
        organizationError: state.organizationError,
      }));
      setOwnersError(state.organizationError);
      if (!state.organizationError) setOrganizations(await backend.refreshSourceAccess(state.organizations));
    } catch (err) {
      setOwnersError(errorText(err));
    } finally {
      setRetryingOwners(false);
    }
  };

  const toggle = (entry: string, on: boolean) => setIncluded((set) => withEntry(set, entry, on));

  const save = async () => {
    setSaving(true);
    setError('');
    try {
      await backend.saveSelections(selectionsFromIncluded(included));
    } catch (err) {
      setError(errorText(err));
      setSaving(false);
      return;
    }
    try {
      await finishSourcesSave();
    } catch (err) {
      setError(SAVED_BUT_NOT_REFRESHED + errorText(err));
      setSaving(false);
    }
  };

  return {
    account,
    accountUser: shell.bootstrap.account,
    source,
    included,
    scope,
    search,
    page,
    ownerCounts,
    sync,
    saving,
    refreshingAccess,
    loading,
    retryingOwners,
    error,
    ownersError,
    setSearch,
    chooseScope,
    loadMore,
    refreshAccess,
    retryOwners,
    toggle,
    save,
  };
}

export type SourcesModel = ReturnType<typeof useSources>;
