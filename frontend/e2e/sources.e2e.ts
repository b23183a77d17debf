// The sources view against the scripted fake, with the page's clock in the test's hands: the
// debounced searches, late owner pages, access refreshes, the catalogue sync, paging and saving.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import {
  accessibleRefresh,
  bootstrapState,
  organization,
  pullRequestSummary,
  repositories,
  repository,
  repositoryPage,
  sourceSelection,
  sourceState,
} from './fixtures/records';
import { frameOperations, heading, inboxRow, openPage, startBench, stopBench, type FrameBench } from './frame';
import { fakeCalls, settle, shot, type FakeOperations } from './harness';

let bench: FrameBench;
beforeAll(async () => {
  bench = await startBench();
});
afterAll(async () => {
  await stopBench(bench);
});

const START = new Date('2024-03-01T12:00:00Z');

const calls = async (page: Page, name: string) =>
  (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);

const SSO_URL = 'https://github.com/orgs/acme/sso?authorization_request=abc';

// A signed-in reviewer without sources (the frame opens in Sources), the organization acme and
// an accessible catalogue of three repositories.
function sourcesOperations(over: FakeOperations = {}): FakeOperations {
  return frameOperations({
    Bootstrap: { result: bootstrapState({ environmentCached: false, selections: [] }) },
    ListSources: { result: sourceState() },
    RefreshSourceAccess: { result: [organization('acme')] },
    RefreshSelectedRepositories: { result: { repositories: [], archivedKeys: [], errors: {} } },
    ListAccessibleRepositories: {
      result: repositoryPage([repository('acme', 'widgets'), repository('acme', 'gadgets'), repository('octo', 'dotfiles')]),
    },
    ListCachedOwnerRepositories: { result: repositoryPage([]) },
    RefreshOwnerRepositories: { result: repositoryPage(repositories('octo', 3), { totalCount: 3 }) },
    SearchOwnerRepositories: { result: repositoryPage([repository('octo', 'widgets-cli')]) },
    SaveSelections: { result: null },
    ...over,
  });
}

// Opens the frame (in Sources when no source is enabled, else through the header).
async function openSources(operations: FakeOperations, fromHeader = false) {
  const opened = await openPage(bench, operations, (context) => context.clock.install({ time: START }));
  if (fromHeader) await opened.page.getByRole('button', { name: 'Sources', exact: true }).click();
  await heading(opened.page, 'Repository sources').waitFor();
  return opened;
}

const rows = (page: Page) => page.locator('.sources-list li.repository-row');
const search = (page: Page) => page.locator('.sources-list input[type="search"]');
const owner = (page: Page, name: string) => page.locator('.sources-owners .owner-row', { hasText: name });

describe('the sources view', () => {
  it('loads the accessible list once, then sends three quick letters as one query 150 ms after the last', async () => {
    const { page, errors } = await openSources(sourcesOperations());
    await expect.poll(() => rows(page).count()).toBe(3);
    await page.clock.pauseAt(new Date(START.getTime() + 60_000));
    await page.clock.runFor(1000);
    expect(await calls(page, 'ListAccessibleRepositories')).toEqual([[{ account: 'octo', query: '', offset: 0 }]]);
    expect(await search(page).getAttribute('placeholder')).toBe('Search repositories you can access');

    await search(page).pressSequentially('wid');
    await page.clock.runFor(149);
    expect(await calls(page, 'ListAccessibleRepositories')).toHaveLength(1);
    await page.clock.runFor(1);
    await expect.poll(() => calls(page, 'ListAccessibleRepositories')).toHaveLength(2);
    expect((await calls(page, 'ListAccessibleRepositories'))[1]).toEqual([{ account: 'octo', query: 'wid', offset: 0 }]);
    await shot(page, 'sources-accessible');
    expect(errors).toEqual([]);
  });

  it('searches an owner 250 ms after the last letter, and clearing the search brings its page back without a call', async () => {
    const { page, errors } = await openSources(sourcesOperations());
    await owner(page, 'octo').click();
    await heading(page, 'Personal repositories').waitFor();
    await expect.poll(() => rows(page).count()).toBe(3);
    expect(await owner(page, 'octo').innerText()).toContain('3 personal repositories');
    await page.clock.pauseAt(new Date(START.getTime() + 60_000));

    await search(page).pressSequentially('wid');
    await page.clock.runFor(249);
    expect(await calls(page, 'SearchOwnerRepositories')).toHaveLength(0);
    await page.clock.runFor(1);
    await expect.poll(() => rows(page).count()).toBe(1);
    expect(await calls(page, 'SearchOwnerRepositories')).toEqual([[{ owner: 'octo', query: 'wid', cursor: '', organization: false }]]);
    expect(await page.locator('.show-more').innerText()).toContain('Showing 1 of 1 matching repository');

    const before = (await fakeCalls(page)).length;
    await search(page).fill('');
    await page.clock.runFor(1000);
    await expect.poll(() => rows(page).count()).toBe(3);
    expect((await fakeCalls(page)).length).toBe(before);
    expect(errors).toEqual([]);
  });

  it('drops an owner page that arrives after the scope changed', async () => {
    const { page, errors } = await openSources(
      sourcesOperations({ RefreshOwnerRepositories: { deferred: true } }),
    );
    await owner(page, 'acme').click();
    await page.getByText('Loading the first 50 active repositories…').waitFor();
    await owner(page, 'Included sources').click();
    await heading(page, 'Included sources').waitFor();
    await settle(page, 'RefreshOwnerRepositories', 0, { result: repositoryPage(repositories('acme', 4)) });
    await page.clock.runFor(500);
    expect(await rows(page).count()).toBe(0);
    await page.getByText('Select a repository or include an organization to build your review inbox.').waitFor();
    // The late answer is not counted either.
    expect(await owner(page, 'acme').innerText()).toContain('Open to load repositories');
    expect(errors).toEqual([]);
  });

  it('empties an organization that "Refresh access" finds behind SSO, and authorizes through the link check', async () => {
    const { page, errors } = await openSources(
      sourcesOperations({
        RefreshSourceAccess: [
          { result: [organization('acme')] },
          { result: [organization('acme', { accessStatus: 'ssoRequired', ssoUrl: SSO_URL })] },
        ],
        RefreshOwnerRepositories: { result: repositoryPage(repositories('acme', 2)) },
        RefreshAccessibleRepositories: { result: accessibleRefresh(3, 3) },
      }),
    );
    await owner(page, 'acme').click();
    await expect.poll(() => rows(page).count()).toBe(2);
    await page.getByRole('button', { name: 'Refresh access' }).click();
    await page.getByText('Authorize SSO for acme, then refresh access to load its repositories.').waitFor();
    expect(await rows(page).count()).toBe(0);
    expect(await owner(page, 'acme').innerText()).toContain('SSO authorization required');
    await page.getByRole('button', { name: 'Authorize' }).click();
    await expect.poll(() => calls(page, 'runtime.openURL')).toEqual([[SSO_URL]]);
    // Back in the accessible list, the blocked organization is named.
    await owner(page, 'All accessible').click();
    await page.getByText('Some organization repositories are not searchable').waitFor();
    expect(await page.locator('.sources-list .warning-banner').innerText()).toContain(
      'acme requires authorization or restored access. Use the organization controls, then refresh access.',
    );
    await shot(page, 'sources-sso');
    expect(errors).toEqual([]);
  });

  it('syncs a catalogue that needs it with progress, pages by the loaded items, and saves into the inbox', async () => {
    const first = [...repositories('acme', 49), repository('acme', 'retired', { isArchived: true })];
    const { page, errors } = await openSources(
      sourcesOperations({
        ListAccessibleRepositories: [
          { result: repositoryPage(first, { totalCount: 120, hasNextPage: true, refreshRequired: true, endCursor: '50' }) },
          { result: repositoryPage(first, { totalCount: 120, hasNextPage: true, endCursor: '50' }) },
          { result: repositoryPage(first, { totalCount: 120, hasNextPage: true, endCursor: '50' }) },
          { result: repositoryPage(repositories('acme', 50, 'repo', 50), { totalCount: 120, hasNextPage: true, endCursor: '100' }) },
        ],
        RefreshAccessibleRepositories: { deferred: true },
        RefreshInbox: { result: { items: [pullRequestSummary()], errors: {}, partial: false } },
        Bootstrap: [
          { result: bootstrapState({ environmentCached: false, selections: [] }) },
          { result: bootstrapState({ environmentCached: false, selections: [sourceSelection('acme/repo-3')] }) },
        ],
      }),
    );
    const progress = page.locator('.sources-sync');
    await progress.getByText('0 of 120').waitFor();
    expect(await page.getByRole('button', { name: 'Refresh access' }).isDisabled()).toBe(true);
    await settle(page, 'RefreshAccessibleRepositories', 0, { result: accessibleRefresh(100, 120, { hasNextPage: true, endCursor: '100' }) });
    await progress.getByText('100 of 120').waitFor();
    await shot(page, 'sources-syncing');
    await settle(page, 'RefreshAccessibleRepositories', 1, { result: accessibleRefresh(20, 120, { endCursor: '' }) });
    await progress.waitFor({ state: 'detached' });
    expect(await calls(page, 'RefreshAccessibleRepositories')).toEqual([
      [{ account: 'octo', syncId: '', cursor: '' }],
      [{ account: 'octo', syncId: 'sync-1', cursor: '100' }],
    ]);
    // Reloaded after the first and the last page.
    expect(await calls(page, 'ListAccessibleRepositories')).toHaveLength(3);

    // 49 shown of 50 loaded: the next page starts after the archived one too.
    expect(await rows(page).count()).toBe(49);
    await page.getByRole('button', { name: 'Load 50 more' }).click();
    await expect.poll(() => rows(page).count()).toBe(99);
    expect((await calls(page, 'ListAccessibleRepositories'))[3]).toEqual([{ account: 'octo', query: '', offset: 50 }]);

    await page.getByRole('checkbox', { name: 'Include acme/repo-3', exact: true }).check();
    expect(await page.locator('.sources-count').innerText()).toBe('1 source included');
    await page.getByRole('button', { name: 'Save sources' }).click();
    await inboxRow(page, 'acme/widgets#7').waitFor();
    expect(await calls(page, 'SaveSelections')).toEqual([[[{ kind: 'repository', key: 'acme/repo-3', enabled: true }]]]);
    const names = (await fakeCalls(page)).map((c) => c.name);
    expect(names.slice(names.indexOf('SaveSelections'))).toEqual(['SaveSelections', 'RefreshInbox', 'Bootstrap']);
    expect(errors).toEqual([]);
  });

  it('says when the sources were saved but the inbox could not be refreshed, and stays', async () => {
    const { page } = await openSources(
      sourcesOperations({
        Bootstrap: { result: bootstrapState({ environmentCached: false, selections: [sourceSelection('acme', { enabled: false })] }) },
        RefreshInbox: { error: 'gh: rate limited' },
      }),
    );
    await owner(page, 'acme').locator('..').getByRole('checkbox', { name: 'Include every repository from acme' }).check();
    await page.getByRole('button', { name: 'Save sources' }).click();
    await expect
      .poll(() => page.getByRole('alert').first().innerText())
      .toContain('Sources were saved, but the inbox could not be refreshed: gh: rate limited');
    expect(await calls(page, 'SaveSelections')).toEqual([[[{ kind: 'organization', key: 'acme', enabled: true }]]]);
    expect(await page.getByRole('button', { name: 'Save sources' }).isEnabled()).toBe(true);
    await heading(page, 'Repository sources').waitFor();
  });

  it('ends "Loading owners…" when the sources cannot be listed, and a retry brings the owners', async () => {
    const { page } = await openSources(
      sourcesOperations({ ListSources: [{ error: 'store: database is locked' }, { result: sourceState() }] }),
    );
    const owners = page.getByRole('navigation', { name: 'Repository owners' });
    await expect.poll(() => page.locator('.error-banner').first().innerText()).toContain('store: database is locked');
    await expect.poll(() => owners.getByText('Owners unavailable').count()).toBe(1);
    expect(await owners.getByText('Loading owners…').count()).toBe(0);
    expect(await owners.getByRole('alert').innerText()).toContain('store: database is locked Saved sources still work.');
    // The accessible list is loaded all the same.
    await expect.poll(() => rows(page).count()).toBe(3);

    await owners.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => owner(page, 'acme').count()).toBe(1);
    expect(await owners.getByText('Owners unavailable').count()).toBe(0);
    expect(await owners.getByText('Loading owners…').count()).toBe(0);
    expect(await calls(page, 'ListSources')).toHaveLength(2);
  });

  it('shows repositories of an included organization checked and disabled, and drops archived selections', async () => {
    const { page, errors } = await openSources(
      sourcesOperations({
        Bootstrap: {
          result: bootstrapState({
            environmentCached: false,
            selections: [sourceSelection('acme'), sourceSelection('acme/old'), sourceSelection('octo/tools')],
          }),
        },
        RefreshSelectedRepositories: {
          result: { repositories: [repository('octo', 'tools', { description: 'Command-line tools' })], archivedKeys: ['acme/old'], errors: {} },
        },
      }),
      true,
    );
    // It starts in the included sources.
    await heading(page, 'Included sources').waitFor();
    await expect.poll(() => page.locator('.sources-count').innerText()).toBe('2 sources included');
    const included = page.locator('.sources-list li.repository-row');
    expect(await included.allInnerTexts()).toEqual([
      expect.stringContaining('Every active repository in this organization'),
      expect.stringContaining('Command-line tools'),
    ]);
    await shot(page, 'sources-included');

    await owner(page, 'All accessible').click();
    await expect.poll(() => rows(page).count()).toBe(3);
    const widgets = page.getByRole('checkbox', { name: 'Include acme/widgets' });
    expect(await widgets.isChecked()).toBe(true);
    expect(await widgets.isDisabled()).toBe(true);
    expect(await page.locator('li[data-repository="acme/widgets"]').innerText()).toContain('Included through acme');

    await owner(page, 'Included sources').click();
    await page.locator('li[data-entry="organization:acme"]').getByRole('button', { name: 'Remove' }).click();
    expect(await page.locator('.sources-count').innerText()).toBe('1 source included');
    expect(errors).toEqual([]);
  });
});
