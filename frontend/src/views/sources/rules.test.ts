import { describe, expect, it } from 'vitest';

import type { AccessibleRepositoryRefresh, Organization, Repository, RepositoryPage } from '../../backend/records';
import {
  ACCESSIBLE,
  INCLUDED,
  accessibleOffset,
  blockedNotice,
  emptyText,
  includedCountText,
  includedFromSelections,
  includedList,
  listHeading,
  loadingText,
  mergeRepositories,
  organizationStatusText,
  pageFooter,
  personalCountText,
  repositoryRowState,
  runCatalogueSync,
  searchPlaceholder,
  selectionsFromIncluded,
  syncProgressText,
  visibleRepositories,
  withEntry,
  type ScopeView,
  type SyncProgress,
} from './rules';

function repo(owner: string, name: string, over: Partial<Repository> = {}): Repository {
  return {
    ref: { host: 'github.com', owner, name, cloneUrl: '', databaseId: '' },
    description: '',
    isPrivate: false,
    isArchived: false,
    updatedAt: '',
    ...over,
  };
}

function org(login: string, accessStatus: Organization['accessStatus'] = 'available'): Organization {
  return { login, name: '', avatarUrl: '', accessStatus, ssoUrl: '' };
}

function page(items: Repository[], over: Partial<RepositoryPage> = {}): RepositoryPage {
  return { items, totalCount: items.length, endCursor: '', hasNextPage: false, cached: false, refreshRequired: false, lastSyncedAt: '', ...over };
}

describe('the included set and its selections', () => {
  it.each([
    ['organization:acme', { kind: 'organization', key: 'acme', enabled: true }],
    ['repository:acme/widgets', { kind: 'repository', key: 'acme/widgets', enabled: true }],
    ['repository:a/b:c', { kind: 'repository', key: 'a/b:c', enabled: true }],
  ])('%s is sent as %j', (entry, want) => {
    expect(selectionsFromIncluded([entry])).toEqual([want]);
  });

  it('starts from the enabled selections only, each once', () => {
    const included = includedFromSelections([
      { kind: 'organization', key: 'acme', enabled: true },
      { kind: 'repository', key: 'octo/tools', enabled: false },
      { kind: 'repository', key: 'a/b:c', enabled: true },
      { kind: 'organization', key: 'ACME', enabled: true },
    ]);
    expect(included).toEqual(['organization:acme', 'repository:a/b:c']);
  });

  it('adds and removes entries without regard to case', () => {
    let set = withEntry([], 'repository:acme/widgets', true);
    set = withEntry(set, 'repository:Acme/Widgets', true);
    expect(set).toEqual(['repository:Acme/Widgets']);
    expect(withEntry(set, 'repository:acme/widgets', false)).toEqual([]);
  });

  it.each([
    [1, '1 source included'],
    [0, '0 sources included'],
    [3, '3 sources included'],
  ])('%i reads %s', (n, want) => {
    expect(includedCountText(n)).toBe(want);
  });

  it('lists organizations first, then the matching repositories sorted, with their descriptions', () => {
    const included = ['repository:octo/zeta', 'organization:acme', 'repository:acme/widgets', 'repository:octo/alpha'];
    const repositories = [repo('acme', 'widgets', { description: 'Shop widgets' }), repo('octo', 'alpha')];
    const all = includedList(included, repositories, '');
    expect(all.organizations).toEqual([{ entry: 'organization:acme', login: 'acme' }]);
    expect(all.repositories.map((r) => [r.key, r.description])).toEqual([
      ['acme/widgets', 'Shop widgets'],
      ['octo/alpha', ''],
      ['octo/zeta', ''],
    ]);
    // The search covers the key and the description, in any case.
    expect(includedList(included, repositories, ' SHOP ').repositories.map((r) => r.key)).toEqual(['acme/widgets']);
    expect(includedList(included, repositories, 'octo/').repositories.map((r) => r.key)).toEqual(['octo/alpha', 'octo/zeta']);
  });
});

describe('repository rows', () => {
  it.each([
    ['under an included organization', ['organization:ACME'], repo('acme', 'widgets'), { checked: true, disabled: true, detail: 'Included through acme' }],
    ['included itself', ['repository:acme/widgets'], repo('acme', 'widgets', { description: 'Widgets' }), { checked: true, disabled: false, detail: 'Widgets' }],
    ['private, not included', [], repo('acme', 'vault', { isPrivate: true }), { checked: false, disabled: false, detail: 'Private repository' }],
    ['public, not included', [], repo('acme', 'site'), { checked: false, disabled: false, detail: 'GitHub repository' }],
  ])('%s', (_, included, r, want) => {
    expect(repositoryRowState(r, included)).toMatchObject(want);
  });

  it('hides archived repositories, yet counts them for the next accessible page', () => {
    const p = page([repo('a', '1'), repo('a', '2', { isArchived: true }), repo('a', '3')], { hasNextPage: true });
    expect(visibleRepositories(p).map((r) => r.ref.name)).toEqual(['1', '3']);
    expect(accessibleOffset(p)).toBe(3);
    expect(accessibleOffset(null)).toBe(0);
  });

  it('merges an owner page by lower-cased key, a repeated key overwriting in place', () => {
    const shown = [repo('acme', 'one'), repo('acme', 'Two', { description: 'old' }), repo('acme', 'three')];
    const incoming = [repo('ACME', 'two', { description: 'new' }), repo('acme', 'four')];
    const merged = mergeRepositories(shown, incoming);
    expect(merged.map((r) => [r.ref.name, r.description])).toEqual([
      ['one', ''],
      ['two', 'new'],
      ['three', ''],
      ['four', ''],
    ]);
  });
});

describe('texts by scope', () => {
  const view = (scope: string, over: Partial<ScopeView> = {}): ScopeView => ({ scope, personal: false, search: '', ...over });

  it.each([
    [view(ACCESSIBLE), 'Search repositories you can access', 'All accessible repositories', 'Loading repositories you can access…', 'No repositories are available through this GitHub account.', 'Showing 2 of 9 accessible repositories'],
    [view(INCLUDED), 'Search included repositories', 'Included sources', 'Loading the first 50 active repositories…', 'No active repositories are available for this owner.', 'Showing 2 of 9'],
    [view('octo', { personal: true }), 'Search octo repositories', 'Personal repositories', 'Loading the first 50 active repositories…', 'No active repositories are available for this owner.', 'Showing 2 of 9'],
    [view('acme', { organization: org('acme') }), 'Search acme repositories', 'acme repositories', 'Loading the first 50 active repositories…', 'No active repositories are available for this owner.', 'Showing 2 of 9'],
    [view('acme', { search: 'wid' }), 'Search acme repositories', 'acme repositories', 'Searching repositories…', 'No repositories match this search.', 'Showing 2 of 9 matching repositories'],
    [view(ACCESSIBLE, { search: ' x ' }), 'Search repositories you can access', 'All accessible repositories', 'Searching repositories…', 'No repositories match this search.', 'Showing 2 of 9 matching repositories'],
  ])('%j', (v, placeholder, heading, loading, empty, footer) => {
    expect(searchPlaceholder(v.scope)).toBe(placeholder);
    expect(listHeading(v)).toBe(heading);
    expect(loadingText(v)).toBe(loading);
    expect(emptyText(v)).toBe(empty);
    expect(pageFooter(v, 2, 9)).toBe(footer);
  });

  it.each([
    [view('acme', { search: 'wid' }), 1, 1, 'Showing 1 of 1 matching repository'],
    [view('acme', { search: 'wid' }), 0, 0, 'Showing 0 of 0 matching repositories'],
    [view(ACCESSIBLE), 1, 1, 'Showing 1 of 1 accessible repository'],
    [view(ACCESSIBLE), 1, 2, 'Showing 1 of 2 accessible repositories'],
    [view('acme'), 1, 1, 'Showing 1 of 1'],
  ])('the footer of %j showing %i of %i reads by the total', (v, shown, total, footer) => {
    expect(pageFooter(v, shown, total)).toBe(footer);
  });

  it.each([
    ['ssoRequired', 'Authorize SSO for acme, then refresh access to load its repositories.'],
    ['denied', 'GitHub denied access to acme.'],
  ] as const)('a blocked organization (%s) explains itself, even with a search', (status, want) => {
    expect(emptyText(view('acme', { organization: org('acme', status), search: 'x' }))).toBe(want);
  });

  it('names the blocked organizations with "requires" for one and "require" for several', () => {
    expect(blockedNotice([])).toBeNull();
    expect(blockedNotice([org('acme', 'ssoRequired')])).toBe(
      'acme requires authorization or restored access. Use the organization controls, then refresh access.',
    );
    expect(blockedNotice([org('acme', 'ssoRequired'), org('globex', 'denied')])).toBe(
      'acme, globex require authorization or restored access. Use the organization controls, then refresh access.',
    );
  });

  it.each([
    [org('acme', 'ssoRequired'), 5, 'SSO authorization required'],
    [org('acme', 'denied'), undefined, 'Access denied'],
    [org('acme'), undefined, 'Open to load repositories'],
    [org('acme', 'unknown'), 1, '1 repository'],
    [org('acme'), 12, '12 repositories'],
  ])('organization %j counted %j reads %s', (o, count, want) => {
    expect(organizationStatusText(o, count)).toBe(want);
  });

  it.each([
    [undefined, 'Open to load repositories'],
    [1, '1 personal repository'],
    [0, '0 personal repositories'],
  ])('the personal account counted %j reads %s', (count, want) => {
    expect(personalCountText(count)).toBe(want);
  });
});

describe('the catalogue sync', () => {
  // A catalogue of `total` repositories answered `size` a page.
  function catalogue(total: number, size: number) {
    let served = 0;
    const calls: Array<[string, string]> = [];
    const refresh = async (syncId: string, cursor: string): Promise<AccessibleRepositoryRefresh> => {
      calls.push([syncId, cursor]);
      const processed = Math.min(size, total - served);
      served += processed;
      return { syncId: 'sync-1', processed, totalCount: total, endCursor: String(served), hasNextPage: served < total, completedAt: '' };
    };
    return { refresh, calls };
  }

  it('reloads a catalogue of 1234 in pages of 100 after pages 1, 5, 10 and 13', async () => {
    const { refresh, calls } = catalogue(1234, 100);
    const reloads: number[] = [];
    const progress: SyncProgress[] = [];
    await runCatalogueSync(
      {
        refresh,
        current: () => true,
        progress: (p) => progress.push(p),
        showsAccessible: () => true,
        reload: async () => reloads.push(calls.length),
      },
      40,
    );
    expect(reloads).toEqual([1, 5, 10, 13]);
    expect(calls[0]).toEqual(['', '']);
    expect(calls[1]).toEqual(['sync-1', '100']);
    expect(progress[0]).toEqual({ running: true, processed: 0, total: 40 });
    expect(progress.at(-1)).toEqual({ running: false, processed: 1234, total: 1234 });
    expect(syncProgressText(progress[3])).toBe('300 of 1234');
  });

  it('stops without a word once superseded, and reloads nothing outside the accessible list', async () => {
    const { refresh, calls } = catalogue(1234, 100);
    let current = true;
    let reloads = 0;
    await runCatalogueSync(
      {
        refresh: async (s, c) => {
          const answer = await refresh(s, c);
          if (calls.length === 3) current = false;
          return answer;
        },
        current: () => current,
        progress: () => {},
        showsAccessible: () => false,
        reload: async () => reloads++,
      },
      0,
    );
    expect(calls).toHaveLength(3);
    expect(reloads).toBe(0);
  });

  it.each([
    [{ running: true, processed: 250, total: 1234 }, '250 of 1234'],
    [{ running: true, processed: 1300, total: 1234 }, '1234 of 1234'],
    [{ running: true, processed: 250, total: 0 }, '250 indexed'],
  ])('progress %j reads %s', (p, want) => {
    expect(syncProgressText(p)).toBe(want);
  });
});
