// The sources, archive and settings views against the real App behind chromium, each on a
// fresh world (testing/ui_world.h): "noSources" and "ssoOrg" for the sources, "inbox" for the
// archive, "signedIn" for the settings.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { launchChromium, shot, watchErrors } from './harness';
import { startRealApp, type RealApp, type RealAppOptions } from './realapp';

let chromium: Browser;
beforeAll(async () => {
  chromium = await launchChromium();
});
afterAll(async () => {
  await chromium?.close();
});

const started: RealApp[] = [];
async function start(scenario: string, options: Omit<RealAppOptions, 'chromium' | 'scenario'> = {}): Promise<RealApp> {
  const app = await startRealApp({ chromium, scenario, ...options });
  started.push(app);
  return app;
}
afterEach(async () => {
  await Promise.all(started.splice(0).map((a) => a.close()));
});

const SSO_URL = 'https://github.com/orgs/acme/sso?authorization_request=AcmeSSO1';

const names = async (app: RealApp) => (await app.calls()).map((c) => c.name);

async function openSettingsOn(page: Page): Promise<Page> {
  await page.locator('.account-chip').click();
  await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
  return page;
}

async function openSettings(app: RealApp): Promise<Page> {
  return openSettingsOn(await app.open());
}

// With a source enabled the frame stays where the reviewer goes: a reviewer without one is
// sent to Sources, also by the environment refresh after a reload.
async function withSource(app: RealApp): Promise<RealApp> {
  await app.call('SaveSelections', [{ kind: 'organization', key: 'acme', enabled: true }]);
  return app;
}

describe('the sources view on the real App', () => {
  it('"noSources" lands in Sources, syncs both pages, and saving acme/widgets fills the inbox with PR 7', async () => {
    const app = await start('noSources');
    const page = await app.open();
    const errors = watchErrors(page);
    await page.getByRole('heading', { name: 'Repository sources' }).waitFor();
    // The catalogue was never synced: both pages of gh's listing, with progress.
    await page.locator('.sources-sync').getByText(/indexed|of/).waitFor();
    await shot(page, 'real-sources-syncing');
    await page.locator('.sources-sync').waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('list-count').innerText()).toBe('120');
    expect((await app.calls()).filter((c) => c.name === 'RefreshAccessibleRepositories')).toHaveLength(2);

    await page.getByPlaceholder('Search repositories you can access').fill('widgets');
    const widgets = page.getByRole('checkbox', { name: 'Include acme/widgets', exact: true });
    await widgets.check();
    await page.getByRole('button', { name: 'Save sources' }).click();
    await page.locator('li.inbox-row[data-pr="acme/widgets#7"]').waitFor();
    await shot(page, 'real-sources-saved-inbox');

    const calls = await app.calls();
    const saves = calls.filter((c) => c.name === 'SaveSelections');
    expect(saves).toEqual([{ name: 'SaveSelections', args: [[{ kind: 'repository', key: 'acme/widgets', enabled: true }]] }]);
    const after = (await names(app)).slice((await names(app)).indexOf('SaveSelections'));
    expect(after.slice(0, 3)).toEqual(['SaveSelections', 'RefreshInbox', 'Bootstrap']);
    expect((await app.ghCalls()).filter((c) => c.unexpected)).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('"ssoOrg": Authorize opens the organization’s SSO link', async () => {
    const app = await start('ssoOrg');
    const page = await app.open();
    const row = page.locator('li.organization-row[data-organization="acme"]');
    await row.getByText('SSO authorization required').waitFor();
    await row.getByRole('button', { name: 'Authorize' }).click();
    await expect.poll(() => app.runtimeCalls()).toContainEqual({ name: 'openURL', args: [SSO_URL] });
    await shot(page, 'real-sources-sso');
  });
});

const EIGHT = 'acme/widgets#8';
const inboxRow = (page: Page, pr: string) => page.locator(`li.inbox-row[data-pr="${pr}"]`);
const inboxRows = (page: Page) =>
  page.locator('li.inbox-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-pr') ?? ''));
const archiveRows = (page: Page) => page.locator('li.archive-row');

async function openArchiveOn(page: Page): Promise<void> {
  await page.locator('nav[aria-label="Primary"]').getByRole('button', { name: 'Archived', exact: true }).click();
  await page.getByRole('heading', { name: 'Archived reviews', exact: true }).waitFor();
}

async function openInboxOn(page: Page): Promise<void> {
  await page.locator('nav[aria-label="Primary"]').getByRole('button', { name: 'Inbox', exact: true }).click();
}

// The short month, day and year of the page's locale and zone.
function pageDate(page: Page, at: number): Promise<string> {
  return page.evaluate(
    (at) => new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', year: 'numeric' }).format(at),
    at,
  );
}

interface StoredSession {
  id: string;
  archivedAt?: string;
  archiveReason?: string;
  pullRequest: { ref: { number: number } };
}

describe('the archive on the real App', () => {
  it('lists a review archived from the inbox, restores it, and deletes it for good', async () => {
    const app = await start('inbox');
    const page = await app.open();
    const errors = watchErrors(page);
    await inboxRow(page, EIGHT).waitFor();
    expect(await inboxRows(page)).toEqual(['acme/widgets#7', EIGHT]);

    // Archived from the inbox: the row leaves it and the archive lists it with the store's time.
    await inboxRow(page, EIGHT).getByRole('button', { name: 'Archive review' }).click();
    await expect.poll(() => inboxRows(page)).toEqual(['acme/widgets#7']);
    await openArchiveOn(page);
    const row = archiveRows(page).first();
    await row.waitFor();
    expect(await archiveRows(page).count()).toBe(1);
    const [stored] = (await app.call('ListArchivedSessions')) as StoredSession[];
    expect(stored).toMatchObject({ archiveReason: 'manual', pullRequest: { ref: { number: 8 } } });
    const archivedAt = Date.parse(stored.archivedAt ?? '');
    expect(Math.abs(archivedAt - Date.now())).toBeLessThan(5 * 60_000);
    expect(await row.getAttribute('data-session')).toBe(stored.id);
    const text = await row.innerText();
    expect(text).toContain('acme/widgets #8');
    expect(text).toContain('A guide to widget sizes');
    // The stored retention is the default 30 days: the review is deleted 30 × 24 hours later.
    expect(await app.call('GetArchiveRetentionDays')).toBe(30);
    expect(text).toContain(
      `Archived ${await pageDate(page, archivedAt)} · Deletes ${await pageDate(page, archivedAt + 30 * 86_400_000)}`,
    );
    await shot(page, 'real-archive');

    // Restore: the archive empties and the inbox, refreshed, has the row again.
    const refreshesBefore = (await names(app)).filter((n) => n === 'RefreshInbox').length;
    await row.getByRole('button', { name: 'Restore' }).click();
    await page.getByText('No archived reviews').waitFor();
    await expect.poll(async () => (await names(app)).filter((n) => n === 'RefreshInbox').length).toBe(refreshesBefore + 1);
    const afterRestore = await names(app);
    expect(afterRestore.lastIndexOf('RestoreSession')).toBeLessThan(afterRestore.lastIndexOf('RefreshInbox'));
    expect(await app.call('ListArchivedSessions')).toEqual([]);
    const restored = (await app.call('GetSession', stored.id)) as StoredSession;
    expect(restored.archivedAt ?? '').toBe('');
    await openInboxOn(page);
    await expect.poll(() => inboxRows(page)).toEqual(['acme/widgets#7', EIGHT]);

    // Archived again, then deleted after the question in place.
    await inboxRow(page, EIGHT).getByRole('button', { name: 'Archive review' }).click();
    await expect.poll(() => inboxRows(page)).toEqual(['acme/widgets#7']);
    await openArchiveOn(page);
    await row.waitFor();
    expect(await row.getAttribute('data-session')).toBe(stored.id);
    await row.getByRole('button', { name: 'Delete now' }).click();
    await row.getByText('Delete saved analysis, notes, drafts, and history?').waitFor();
    await shot(page, 'real-archive-confirm-delete');
    await row.getByRole('button', { name: 'Confirm delete' }).click();
    await page.getByText('No archived reviews').waitFor();
    expect((await app.calls()).filter((c) => c.name === 'DeleteArchivedSession')).toEqual([
      { name: 'DeleteArchivedSession', args: [stored.id] },
    ]);

    // Each change was told to the page as it happened.
    const changes = app.events
      .filter((e) => e.event === 'tamberlow:session:v1')
      .map((e) => e.payload as { sessionId: string; reason: string });
    expect(changes).toEqual(['archived', 'restored', 'archived', 'deleted'].map((reason) => ({ sessionId: stored.id, reason })));

    // Gone for good: a reload lists nothing, nor does a new bridge on the same data, whose
    // store no longer knows the session.
    await page.reload();
    await openArchiveOn(page);
    await page.getByText('No archived reviews').waitFor();
    expect(errors).toEqual([]);
    expect((await app.ghCalls()).filter((c) => c.unexpected)).toEqual([]);
    expect(await app.shutdown()).toEqual({ code: 0, signal: null });
    const again = await start('inbox', { dataFrom: app.world.paths.data });
    expect(await again.call('ListArchivedSessions')).toEqual([]);
    await expect(again.call('GetSession', stored.id)).rejects.toThrow();
  });
});

describe('the settings on the real App', () => {
  it('"Never" stores 0 and reads "Never" after a reload', async () => {
    const app = await withSource(await start('signedIn'));
    let page = await openSettings(app);
    const errors = watchErrors(page);
    const retention = () => page.locator('section[data-section="retention"]');
    const picker = () => retention().getByRole('combobox', { name: 'Delete archived reviews after' });
    await expect.poll(() => picker().isEnabled()).toBe(true);
    // Nothing stored yet: 30 days.
    expect(await picker().innerText()).toBe('30 days');
    await picker().click();
    expect(await page.getByRole('option').allInnerTexts()).toEqual(['7 days', '30 days', '90 days', 'Never']);
    await page.getByRole('option', { name: 'Never', exact: true }).click();
    await expect.poll(() => picker().innerText()).toBe('Never');
    await expect.poll(() => picker().isEnabled()).toBe(true);
    expect((await app.calls()).filter((c) => c.name === 'SetArchiveRetentionDays')).toEqual([
      { name: 'SetArchiveRetentionDays', args: [0] },
    ]);
    expect(await app.call('GetArchiveRetentionDays')).toBe(0);
    expect(await retention().getByRole('alert').count()).toBe(0);
    await shot(page, 'real-settings-retention-never');

    await page.reload();
    page = await openSettingsOn(page);
    await expect.poll(() => picker().isEnabled()).toBe(true);
    expect(await picker().innerText()).toBe('Never');
    expect(errors).toEqual([]);

    // A new bridge on the same data reads the stored 0.
    expect(await app.shutdown()).toEqual({ code: 0, signal: null });
    const again = await start('signedIn', { dataFrom: app.world.paths.data });
    expect(await again.call('GetArchiveRetentionDays')).toBe(0);
  });

  it('"Save defaults" over the probed fake harnesses shows "Defaults saved." and holds after a reload', async () => {
    const app = await withSource(await start('signedIn'));
    let page = await openSettings(app);
    const analysis = () => page.locator('section[data-section="analysis"]');
    const picked = () => analysis().getByRole('combobox').allInnerTexts();
    await analysis().getByRole('button', { name: 'Save defaults' }).waitFor({ timeout: 60_000 });
    await expect.poll(() => analysis().getByRole('button', { name: 'Save defaults' }).isEnabled(), { timeout: 60_000 }).toBe(true);
    const before = await picked();
    await analysis().getByRole('button', { name: 'Save defaults' }).click();
    await analysis().getByText('Defaults saved.').waitFor();
    const stored = (await app.call('GetAnalysisConfiguration')) as { defaultProfile?: { harness: string } };
    expect(stored.defaultProfile?.harness).toBeTruthy();
    expect((await app.calls()).filter((c) => c.name === 'SaveAnalysisDefaults')).toHaveLength(1);

    await page.reload();
    page = await openSettingsOn(page);
    await analysis().getByRole('button', { name: 'Save defaults' }).waitFor({ timeout: 60_000 });
    expect(await picked()).toEqual(before);
    await shot(page, 'real-settings-defaults');
  });

  it('sets data-theme at once from the theme buttons, and keeps it after a reload', async () => {
    const app = await withSource(await start('signedIn'));
    const page = await openSettings(app);
    await page.getByRole('button', { name: 'Dark' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await page.reload();
    await page.locator('.account-chip').waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
  });

  it('shows the world’s gh, the unsupported updater and the world’s six data folders', async () => {
    const app = await start('signedIn');
    const page = await openSettings(app);
    const gh = page.locator('section[data-section="connections"] [data-dependency="gh"]');
    await expect.poll(() => gh.innerText()).toContain('2.63.0');
    expect(await gh.locator('code').innerText()).toBe(`${app.world.paths.bin}/gh`);

    const updates = page.locator('section[data-section="updates"]');
    await updates.getByText('Automatic updates are available in signed release builds.').waitFor();
    expect(await updates.getByRole('button', { name: 'Check now' }).isDisabled()).toBe(true);

    const boot = (await app.call('Bootstrap')) as { paths: Record<string, string> };
    const shown = await page.locator('section[data-section="data"] dd code').allInnerTexts();
    expect(shown).toEqual(['root', 'repositories', 'worktrees', 'database', 'logs', 'cache'].map((k) => boot.paths[k]));
    expect(shown[0]).toBe(app.world.paths.data);
    await shot(page, 'real-settings');
  });
});
