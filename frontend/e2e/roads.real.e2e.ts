// The reviewer's roads through the real App behind chromium: the onboarding gate and signing
// in, the inbox refreshed, narrowed and opened on GitHub, the analysis followed by its events,
// archiving, and the menu's check for updates. Each road has a world of its own.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { pageIdle, shot, watchErrors } from './harness';
import { realAppsOfThisFile, type RealApp } from './realapp';

const start = realAppsOfThisFile();

const SEVEN = 'acme/widgets#7';
const EIGHT = 'acme/widgets#8';

function row(page: Page, pr: string) {
  return page.locator(`li.inbox-row[data-pr="${pr}"]`);
}

async function shownRows(page: Page): Promise<string[]> {
  return page.locator('li.inbox-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-pr') ?? ''));
}

async function callNames(app: RealApp): Promise<string[]> {
  return (await app.calls()).map((c) => c.name);
}

// Lets the page finish what it was handed, so that a call that should not come is seen: a call
// the page made by then has reached the bridge's binding before the idle signal came back (one
// connection carries both, in order), and was sent on to the bridge before any later question.
const quiet = (page: Page) => pageIdle(page);

describe('the reviewer’s roads through the real App', () => {
  it('shows a signed-out reviewer the gate, and passes it on Check again after signing in', async () => {
    const app = await start({ scenario: 'signedOut' });
    const page = await app.open();
    const errors = watchErrors(page);
    await page.getByRole('heading', { name: 'Connect your review workspace' }).waitFor();
    expect(await page.locator('.gate-sign-in').innerText()).toContain('GitHub sign-in required');
    expect(await page.locator('.gate-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-dependency')))).toEqual([
      'git',
      'gh',
    ]);
    expect(await page.locator('nav[aria-label="Primary"]').count()).toBe(0);
    await shot(page, 'road-gate-signed-out');

    // Check again while still signed out keeps the gate.
    await page.getByRole('button', { name: 'Check again' }).click();
    await expect.poll(async () => (await callNames(app)).filter((n) => n === 'RefreshEnvironment').length).toBe(1);
    await page.getByRole('button', { name: 'Check again' }).waitFor();
    expect(await page.locator('.gate-sign-in').count()).toBe(1);

    await app.control('signIn');
    await page.getByRole('button', { name: 'Check again' }).click();
    const nav = page.locator('nav[aria-label="Primary"]');
    await nav.waitFor();
    // Nobody has chosen a source yet: the reviewer goes on in the sources view.
    expect(await nav.getByRole('button', { name: 'Sources' }).getAttribute('aria-current')).toBe('page');
    expect(await page.locator('.account-login').innerText()).toBe('@octo');
    expect((await app.ghCalls()).filter((c) => c.unexpected)).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('lists the inbox with one refresh, narrows it by search and label, and opens a row on GitHub', async () => {
    const app = await start({ scenario: 'inbox' });
    const page = await app.open();
    const errors = watchErrors(page);
    await row(page, SEVEN).waitFor();
    await row(page, EIGHT).waitFor();
    expect(await shownRows(page)).toEqual([SEVEN, EIGHT]);
    await quiet(page);
    expect((await callNames(app)).filter((n) => n === 'RefreshInbox')).toHaveLength(1);
    expect(await row(page, SEVEN).innerText()).toContain('Gadgets, and the helpers renamed');
    expect(await row(page, SEVEN).locator('.inbox-row-relationship').innerText()).toBe('Needs your review');
    expect(await row(page, EIGHT).locator('.inbox-row-relationship').innerText()).toBe('Authored by you');
    expect(await page.locator('.inbox-count').innerText()).toContain('Showing 2 open pull requests');
    await shot(page, 'road-inbox');

    const search = page.getByPlaceholder('Search title, repository, author, PR number, or label');
    await search.fill('guide');
    await expect.poll(() => shownRows(page)).toEqual([EIGHT]);
    await search.fill('');
    await expect.poll(() => shownRows(page)).toEqual([SEVEN, EIGHT]);

    await page.getByRole('combobox', { name: 'Label' }).click();
    expect(await page.getByRole('option').allInnerTexts()).toEqual(['All labels', 'bug', 'docs']);
    await page.getByRole('option', { name: 'bug' }).click();
    await expect.poll(() => shownRows(page)).toEqual([SEVEN]);

    await row(page, SEVEN).getByRole('button', { name: 'Open on GitHub' }).click();
    await expect
      .poll(() => app.runtimeCalls())
      .toEqual([{ name: 'openURL', args: ['https://github.com/acme/widgets/pull/7'] }]);
    // The link opened nothing in the page itself.
    expect(await shownRows(page)).toEqual([SEVEN]);
    expect((await app.ghCalls()).filter((c) => c.unexpected)).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('analyses a row with the saved default profile, following its real events to the walkthrough', async () => {
    const app = await start({ scenario: 'inbox' });
    expect(await app.control('saveDefaultProfile')).toMatchObject({
      defaultProfile: { harness: 'codex', model: 'gpt-6.3-astra', reasoning: 'low' },
    });
    const page = await app.open();
    const errors = watchErrors(page);
    await row(page, SEVEN).waitFor();
    // Every status the row shows, in order, as the page renders it, and the badge beside it.
    await page.evaluate((pr) => {
      const w = window as unknown as { statuses: string[]; badges: string[] };
      w.statuses = [];
      w.badges = [];
      const el = document.querySelector(`li.inbox-row[data-pr="${pr}"]`)!;
      const note = () => {
        const s = el.getAttribute('data-status') ?? '';
        if (w.statuses[w.statuses.length - 1] !== s) w.statuses.push(s);
        const b = el.querySelector('.inbox-row-badges')?.textContent ?? '';
        if (w.badges[w.badges.length - 1] !== b) w.badges.push(b);
      };
      note();
      new MutationObserver(note).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
    }, SEVEN);
    await row(page, SEVEN).getByRole('button', { name: 'Analyze pull request' }).click();
    await expect
      .poll(() => row(page, SEVEN).locator('.inbox-row-badges').innerText(), { timeout: 60_000 })
      .toContain('Walkthrough ready');
    const statuses = await page.evaluate(() => (window as unknown as { statuses: string[] }).statuses);
    expect(statuses[0]).toBe('notStarted');
    // A worker takes the run at once, so its queued and running events may reach the page in one
    // frame: the row shows Queued only where the page painted it, and never after Analyzing (the
    // events below carry both, in order).
    expect(statuses).toEqual(expect.arrayContaining(['running', 'ready']));
    if (statuses.includes('queued')) expect(statuses.indexOf('queued')).toBeLessThan(statuses.indexOf('running'));
    expect(statuses[statuses.length - 1]).toBe('ready');
    const badges = await page.evaluate(() => (window as unknown as { badges: string[] }).badges);
    const queuedAt = badges.findIndex((b) => b.includes('Queued'));
    const analyzingAt = badges.findIndex((b) => b.includes('Analyzing'));
    expect(analyzingAt).toBeGreaterThan(0);
    if (queuedAt >= 0) expect(analyzingAt).toBeGreaterThan(queuedAt);
    expect(badges[badges.length - 1]).toContain('Walkthrough ready');
    expect(await row(page, SEVEN).getByRole('button', { name: 'Open review' }).count()).toBe(1);
    expect(await row(page, EIGHT).getAttribute('data-status')).toBe('notStarted');
    // The events carried the run: nothing but the boot's refresh asked GitHub for the inbox.
    expect((await callNames(app)).filter((n) => n === 'RefreshInbox')).toHaveLength(1);
    const kinds = app.events.filter((e) => e.event === 'tamberlow:operation:v1').map((e) => (e.payload as { state: string }).state);
    expect(kinds[0]).toBe('queued');
    expect(kinds.indexOf('running')).toBeGreaterThan(0);
    expect(kinds[kinds.length - 1]).toBe('completed');
    await shot(page, 'road-analysis-ready');
    expect(errors).toEqual([]);

    // A new bridge on the same data lists the ready row from its store, before any refresh.
    expect(await app.shutdown()).toEqual({ code: 0, signal: null });
    const again = await start({ scenario: 'inbox', dataFrom: app.world.paths.data });
    const reopened = await again.open();
    await row(reopened, SEVEN).waitFor();
    expect(await row(reopened, SEVEN).getAttribute('data-status')).toBe('ready');
    expect(await row(reopened, SEVEN).locator('.inbox-row-badges').innerText()).toContain('Walkthrough ready');
    await quiet(reopened);
    expect(await callNames(again)).not.toContain('RefreshInbox');
  });

  it('archives a row without a session by opening it first, and a refresh keeps it gone', async () => {
    const app = await start({ scenario: 'inbox' });
    const page = await app.open();
    const errors = watchErrors(page);
    await row(page, EIGHT).waitFor();
    expect(await shownRows(page)).toEqual([SEVEN, EIGHT]);
    await row(page, EIGHT).getByRole('button', { name: 'Archive review' }).click();
    await expect.poll(() => shownRows(page)).toEqual([SEVEN]);
    const names = await callNames(app);
    expect(names).toContain('OpenPullRequest');
    expect(names.indexOf('OpenPullRequest')).toBeLessThan(names.indexOf('ArchiveSession'));
    // The session the open made is the one archived, by hand.
    const archived = (await app.call('ListArchivedSessions')) as Array<{ archiveReason: string; pullRequest: { ref: { number: number } } }>;
    expect(archived.map((s) => [s.pullRequest.ref.number, s.archiveReason])).toEqual([[8, 'manual']]);
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expect.poll(async () => (await callNames(app)).filter((n) => n === 'RefreshInbox').length).toBe(2);
    await quiet(page);
    expect(await shownRows(page)).toEqual([SEVEN]);
    expect(errors).toEqual([]);
  });

  it('checks from the menu by reading the status only: this build cannot update', async () => {
    const app = await start({ scenario: 'inbox' });
    const page = await app.open();
    const errors = watchErrors(page);
    await row(page, SEVEN).waitFor();
    await expect.poll(async () => (await app.hooks()).domReady).toBe(1);
    const before = (await callNames(app)).filter((n) => n === 'GetUpdateStatus').length;
    expect(before).toBe(1);

    await app.control('menuCheckForUpdates');
    await expect.poll(async () => (await callNames(app)).filter((n) => n === 'GetUpdateStatus').length).toBe(2);
    await quiet(page);
    expect(await callNames(app)).not.toContain('CheckForUpdates');
    const status = (await app.call('GetUpdateStatus')) as { state: string };
    expect(status.state).toBe('unsupported');
    expect(await page.locator('.update-banner').count()).toBe(0);
    expect(await page.locator('main.view').getAttribute('data-view')).toBe('settings');
    expect(errors).toEqual([]);
  });
});
