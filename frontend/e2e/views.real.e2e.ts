// The sources, archive and settings views against the real App behind chromium, each on a
// fresh world (testing/ui_world.h): "noSources" and "ssoOrg" for the sources, "signedIn" for
// the rest.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { launchChromium, shot, watchErrors } from './harness';
import { startRealApp, type RealApp } from './realapp';

let chromium: Browser;
beforeAll(async () => {
  chromium = await launchChromium();
});
afterAll(async () => {
  await chromium?.close();
});

const started: RealApp[] = [];
async function start(scenario: string): Promise<RealApp> {
  const app = await startRealApp({ chromium, scenario });
  started.push(app);
  return app;
}
afterEach(async () => {
  await Promise.all(started.splice(0).map((a) => a.close()));
});

const SSO_URL = 'https://github.com/orgs/acme/sso?authorization_request=AcmeSSO1';

// What App has not bound yet; the roads that need it wait for it.
const ARCHIVE_OPERATIONS = 'the archive operations (ListArchivedSessions, RestoreSession, DeleteArchivedSession, the retention) are not bound in App yet';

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

describe('the archive on the real App', () => {
  it.skip(`lists a review archived from the inbox, restores it, and deletes it for good (${ARCHIVE_OPERATIONS})`, () => {});
});

describe('the settings on the real App', () => {
  it.skip(`"Never" stores 0 and reads "Never" after a reload (${ARCHIVE_OPERATIONS})`, () => {});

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
