// The reviewer's whole road through the real App behind chromium, once, as a person walks it, on
// the world's "road" scenario (testing/ui_world.h): choose the sources, open pull request 7,
// wait for its CI, let the analysis run, read the review, archive and restore it, see it go
// stale when the head moves and reanalyse, then start again on the same data folder. Every step
// leaves a screenshot named chromium-<step>-<state>, and each bridge's run is checked for what it
// left behind (clean.ts).
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { shot, watchErrors } from './harness';
import { realAppsOfThisFile, type AgentCall, type RealApp } from './realapp';

const start = realAppsOfThisFile();

const SEVEN = 'acme/widgets#7';
const STAGES = [
  'queued',
  'loadingPullRequestContext',
  'preparingContext',
  'analyzingChange',
  'validatingOutput',
  'validatingEvidence',
  'savingReview',
  'complete',
];

const row = (page: Page) => page.locator(`li.inbox-row[data-pr="${SEVEN}"]`);
const names = async (app: RealApp) => (await app.calls()).map((c) => c.name);
const snap = (page: Page, step: number, state: string) => shot(page, `chromium-${step}-${state}`);
const diffText = (page: Page) => page.evaluate(() => document.querySelector('diffs-container')?.shadowRoot?.textContent ?? '');

// The stages the operation events carried, each once, in the order they first came.
function stagesOf(app: RealApp): string[] {
  const seen: string[] = [];
  for (const e of app.events) {
    if (e.event !== 'tamberlow:operation:v1') continue;
    const stage = (e.payload as { stage?: string }).stage ?? '';
    if (!seen.includes(stage)) seen.push(stage);
  }
  return seen;
}

const ROW_TEXTS = [
  'Loading review context',
  'Preparing review context',
  'Analyzing the change',
  'Validating structured output',
  'Checking evidence',
  'Saving guided review',
];

// Notes every progress row's text as the page shows it, each once, in the order they came.
async function watchProgressRows(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { progressRows: string[] };
    w.progressRows = [];
    const note = () => {
      for (const el of document.querySelectorAll('.progress-row-primary')) {
        const text = (el.textContent ?? '').trim();
        if (text && !w.progressRows.includes(text)) w.progressRows.push(text);
      }
    };
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

const progressRows = (page: Page) => page.evaluate(() => (window as unknown as { progressRows: string[] }).progressRows);

// The last analysis call of whichever fake agent ran it.
async function lastAnalysis(app: RealApp): Promise<AgentCall> {
  const calls = await app.agentCalls();
  const runs = [...calls.codex, ...calls.claude].filter((c) => c.reads !== undefined);
  expect(runs.length).toBeGreaterThan(0);
  return runs.sort((a, b) => a.startNs - b.startNs)[runs.length - 1];
}

async function goTo(page: Page, view: 'Inbox' | 'Sources' | 'Archived') {
  await page.locator('nav[aria-label="Primary"]').getByRole('button', { name: view }).click();
}

// Stops the page's clock a moment ahead of its own time (which runFor moved past the test's).
async function pauseSoon(page: Page) {
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
}

// From the overview to the review workspace.
async function openWorkspace(page: Page) {
  await page.locator('.overview').waitFor();
  await page.locator('.overview-top-bar').getByRole('button', { name: 'Open review' }).click();
}

// Step 3's reading part: the first finding, the real head file around its evidence, and the
// real diff of its file.
async function readTheReview(page: Page, app: RealApp, theme: string) {
  await page.getByLabel('Finding walk').waitFor();
  await snap(page, 3, `${theme}-finding`);
  await page.getByRole('button', { name: 'Open surrounding code' }).first().click();
  await page.locator('.code-line[data-marked]').first().waitFor();
  const code = await page.getByLabel('Code').innerText();
  // The high risk's file as the head holds it.
  expect(code).toContain('Copies at most n bytes and ends the name.');
  expect((await app.calls()).some((c) => c.name === 'GetFile')).toBe(true);
  await snap(page, 3, `${theme}-surrounding-code`);
  await page.getByRole('button', { name: 'Back to finding' }).click();
  await page.getByRole('button', { name: 'View file diff' }).first().click();
  await expect.poll(() => diffText(page)).toContain('ends the name');
  await snap(page, 3, `${theme}-diff`);
}

describe('the reviewer’s whole road through the real App in chromium', () => {
  it('sources, CI, analysis, review, archive and restore, a moved head, and a restart', async () => {
    const began = Date.now();
    const app = await start({ scenario: 'road', guard: true });
    await app.context.clock.install({ time: Date.now() });
    const page = await app.open();
    const errors = watchErrors(page);
    const head = app.world.pullRequest.headSha;

    // 1. Nothing is selected: the page lands in Sources; including acme/widgets and saving
    // shows its row in the inbox.
    await page.getByRole('heading', { name: 'Repository sources' }).waitFor();
    await page.locator('.sources-sync').waitFor({ state: 'detached', timeout: 60_000 });
    await snap(page, 1, 'sources');
    await page.getByPlaceholder('Search repositories you can access').fill('widgets');
    await page.getByRole('checkbox', { name: 'Include acme/widgets', exact: true }).check();
    await page.getByRole('button', { name: 'Save sources' }).click();
    await row(page).waitFor();
    expect(await row(page).innerText()).toContain('Gadgets, and the helpers renamed');
    expect((await app.calls()).filter((c) => c.name === 'SaveSelections')).toEqual([
      { name: 'SaveSelections', args: [[{ kind: 'repository', key: 'acme/widgets', enabled: true }]] },
    ]);
    await snap(page, 1, 'inbox');

    // 2. Opening waits for CI; 15 s later the check has passed and the run starts by itself,
    // saving its profile as the default.
    await pauseSoon(page);
    await row(page).locator('.inbox-row-title').click();
    await page.getByRole('heading', { name: 'Waiting for CI before deep review' }).waitFor();
    await snap(page, 2, 'waiting-for-ci');
    expect(await names(app)).not.toContain('StartAnalysisWithProfile');
    await watchProgressRows(page);
    await page.clock.runFor(15_000);
    await expect.poll(async () => (await names(app)).filter((n) => n === 'StartAnalysisWithProfile').length).toBe(1);
    await page.clock.resume();
    const launched = (await app.calls()).find((c) => c.name === 'StartAnalysisWithProfile')!;
    expect((launched.args[1] as { saveAsDefault: boolean }).saveAsDefault).toBe(true);
    await snap(page, 2, 'running');
    await page.getByText('Agent review complete').waitFor({ timeout: 90_000 });
    // The stages came in their order, and the rows show them so.
    const stages = stagesOf(app);
    expect(stages.length).toBeGreaterThan(3);
    expect(stages.map((s) => STAGES.indexOf(s))).toEqual([...stages.map((s) => STAGES.indexOf(s))].sort((a, b) => a - b));
    expect(stages).not.toContain('');
    expect(stages[stages.length - 1]).toBe('complete');
    const rows = (await progressRows(page)).filter((r) => ROW_TEXTS.includes(r));
    expect(rows).toContain('Loading review context');
    expect(rows).toContain('Analyzing the change');
    expect(rows.map((r) => ROW_TEXTS.indexOf(r))).toEqual([...rows.map((r) => ROW_TEXTS.indexOf(r))].sort((a, b) => a - b));
    // The coverage counts what the fake agent read.
    const run = await lastAnalysis(app);
    expect(run.problems).toEqual([]);
    expect(run.reads!.fullyRead.length).toBeGreaterThan(0);
    expect(await page.locator('.brief-panel').innerText()).toContain(
      `${run.reads!.fullyRead.length} of 6 changed file diffs read in full.`,
    );
    const config = (await app.call('GetAnalysisConfiguration')) as { defaultProfile?: { harness: string; model: string } };
    expect(config.defaultProfile?.harness).toBeTruthy();
    // The existing review thread is part of the supporting context.
    const discussion = page.locator('details', { hasText: 'Existing discussion' });
    expect(await discussion.textContent()).toContain('@grace');
    await snap(page, 2, 'brief');

    // 3. The review: the first finding, the head file around its evidence and its real diff, in
    // the light theme and again in the dark one.
    await openWorkspace(page);
    await readTheReview(page, app, 'light');
    await page.locator('.account-chip').click();
    await page.getByRole('button', { name: 'Dark' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await goTo(page, 'Inbox');
    await row(page).locator('.inbox-row-title').click();
    await openWorkspace(page);
    await readTheReview(page, app, 'dark');
    await page.locator('.account-chip').click();
    await page.getByRole('button', { name: 'Light' }).click();

    // 5. Archived from the inbox, the row leaves it; "Archived" lists it with its deletion
    // date, and Restore brings it back.
    await goTo(page, 'Inbox');
    await row(page).getByRole('button', { name: 'Archive review' }).click();
    await row(page).waitFor({ state: 'detached' });
    await snap(page, 5, 'inbox-after-archive');
    await goTo(page, 'Archived');
    const archived = page.locator('li.archive-row');
    await archived.first().waitFor();
    expect(await archived.count()).toBe(1);
    expect(await archived.innerText()).toContain('Gadgets, and the helpers renamed');
    expect(await archived.locator('.archive-row-dates').innerText()).toMatch(/Deletes /);
    await snap(page, 5, 'archived');
    await archived.getByRole('button', { name: 'Restore' }).click();
    await archived.waitFor({ state: 'detached' });
    await goTo(page, 'Inbox');
    await row(page).waitFor();
    await snap(page, 5, 'restored');

    // 6. The head moves: after Refresh the row shows "Analysis stale", the overview the banner
    // and the real delta, and "Reanalyze" completes.
    await app.control('moveHead');
    await page.getByRole('button', { name: 'Refresh' }).click();
    await expect.poll(() => row(page).getAttribute('data-status'), { timeout: 30_000 }).toBe('stale');
    expect(await row(page).locator('.inbox-row-badges').innerText()).toContain('Analysis stale');
    await snap(page, 6, 'inbox-stale');
    await pauseSoon(page);
    await row(page).locator('.inbox-row-title').click();
    const banner = page.getByRole('region', { name: 'Analysis out of date' });
    await banner.waitFor({ timeout: 30_000 });
    await expect.poll(() => page.locator('.delta-summary').innerText()).toContain(' · 1 tied to your review');
    await snap(page, 6, 'overview-stale');
    // The moved head's check runs once more before it passes: the brief waits for CI (its
    // banner's Reanalyze does nothing meanwhile), and the poll 15 s later clears it.
    const waiting = page.getByRole('heading', { name: 'Waiting for CI before deep review' });
    await waiting.waitFor();
    await page.clock.runFor(15_000);
    await waiting.waitFor({ state: 'detached', timeout: 30_000 });
    await page.clock.resume();
    const reanalyze = banner.getByRole('button', { name: 'Reanalyze' });
    await expect.poll(() => reanalyze.isEnabled(), { timeout: 30_000 }).toBe(true);
    await reanalyze.click();
    await page.getByText('Agent review complete').waitFor({ timeout: 90_000 });
    await banner.waitFor({ state: 'detached' });
    const session = (await app.call('OpenPullRequest', { repository: { host: 'github.com', owner: 'acme', name: 'widgets', cloneUrl: '', databaseId: '' }, number: 7 })) as {
      headSha: string;
      analysis: { headSha: string };
    };
    expect(session.headSha).not.toBe(head);
    expect(session.analysis.headSha).toBe(session.headSha);
    await snap(page, 6, 'reanalyzed');
    expect((await app.ghCalls()).filter((c) => c.unexpected)).toEqual([]);
    expect(errors).toEqual([]);
    expect(await app.finish()).toEqual([]);

    // 7. A new bridge over the same data folder: the inbox shows the stored analysis and
    // progress before any refresh, and Settings keeps the default profile.
    const again = await start({ scenario: 'road', dataFrom: app.world.paths.data, guard: true });
    const reopened = await again.open();
    const againErrors = watchErrors(reopened);
    await row(reopened).waitFor();
    expect(await row(reopened).getAttribute('data-status')).toBe('ready');
    expect(await row(reopened).locator('.inbox-row-badges').innerText()).toContain('Walkthrough ready');
    // The chapter progress the first bridge stored.
    expect(await row(reopened).locator('.inbox-row-state').innerText()).toMatch(/0\/2 reviewed|Walkthrough ready/);
    await reopened.waitForTimeout(400);
    expect(await names(again)).not.toContain('RefreshInbox');
    await snap(reopened, 7, 'inbox-restarted');
    await reopened.locator('.account-chip').click();
    const analysis = reopened.locator('section[data-section="analysis"]');
    await analysis.getByRole('button', { name: 'Save defaults' }).waitFor({ timeout: 60_000 });
    const kept = (await again.call('GetAnalysisConfiguration')) as { defaultProfile?: { harness: string; model: string } };
    expect(kept.defaultProfile).toEqual(config.defaultProfile);
    // The pickers show the stored profile by its names ("Codex", "GPT-6.3-Astra", "Low").
    const shown = async () => (await analysis.getByRole('combobox').allInnerTexts()).join(' ').toLowerCase();
    await expect.poll(shown).toContain(kept.defaultProfile!.model.toLowerCase());
    expect(await shown()).toContain(kept.defaultProfile!.harness);
    await snap(reopened, 7, 'settings-restarted');
    expect(againErrors).toEqual([]);
    expect(await again.finish()).toEqual([]);
    console.log(`chromium road: ${((Date.now() - began) / 1000).toFixed(1)} s`);
  }, 300_000);

  // The writing side of the workspace and the captured review and reply bodies are not in the
  // application yet: accepting the high risk and the unknown with rationales, an inline draft
  // dragged over lines and a general draft, preview and confirm (the captured body's commit_id,
  // body and comments; "Published from Tamberlow"), a confirmed thread reply, and approving.
  it.todo('publishes the review with an inline and a general draft, replies on the thread and approves');
});
