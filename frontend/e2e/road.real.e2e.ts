// The reviewer's whole road through the real App behind chromium, once, as a person walks it, on
// the world's "road" scenario (testing/ui_world.h): choose the sources, open pull request 7,
// wait for its CI, let the analysis run, read and write the review and publish it, reply on the
// existing thread, approve, find it archived and restore it, see it go stale when the head moves
// and reanalyse, then start again on the same data folder. Every step
// leaves a screenshot named chromium-<step>-<state>, and each bridge's run is checked for what it
// left behind (clean.ts).
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { pageIdle, shot, watchErrors } from './harness';
import { realAppsOfThisFile, type AgentCall, type RealApp } from './realapp';
import { acceptWithRationale, draftField, draftsTab, dragHead, inspect, openDiff, posts } from './writingPage';

const start = realAppsOfThisFile();

const SEVEN = 'acme/widgets#7';
const HIGH = 'copy_name can leave the name unterminated';
const UNKNOWN = 'Nothing in the change calls gadget() yet.';
const LOW = 'widget_size grows from 3 to 4';
const HIGH_WHY = 'Every caller passes sizeof(dst) - 1.';
const UNKNOWN_WHY = 'gadget() is wired up in the next change.';
// The changed file whose added head lines 7 to 9 (widget_count) the diff shows.
const DRAG_PATH = 'src/widget.c';
const INLINE = 'Count the widgets once.';
const GENERAL = 'Looks right overall.';
const REPLY = 'Fixed in the next push.';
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

const savedDrafts = async (app: RealApp) => (await app.calls()).filter((c) => c.name === 'SaveDraftComment').length;

// Step 3's writing part: the high risk and the unknown accepted with their rationales, an
// inline draft dragged over head lines 7 to 9 of src/widget.c and a general draft, previewed
// and published.
async function writeTheReview(page: Page, app: RealApp) {
  await acceptWithRationale(page, HIGH, HIGH_WHY);
  await acceptWithRationale(page, UNKNOWN, UNKNOWN_WHY);
  await expect.poll(async () => (await app.calls()).filter((c) => c.name === 'SetJudgmentDecision').length).toBe(2);
  await snap(page, 3, 'light-accepted');
  await openDiff(page, DRAG_PATH);
  await dragHead(page, 7, 9);
  await draftsTab(page).getByText(`${DRAG_PATH}:7–9`, { exact: true }).waitFor();
  await draftField(page).fill(INLINE);
  await draftsTab(page).getByRole('button', { name: 'Save inline draft' }).click();
  await expect.poll(() => savedDrafts(app)).toBe(1);
  await expect.poll(() => draftField(page).inputValue()).toBe('');
  await draftField(page).fill(GENERAL);
  await draftsTab(page).getByRole('button', { name: 'Save draft' }).click();
  await expect.poll(() => savedDrafts(app)).toBe(2);
  await snap(page, 3, 'light-drafts');
  await draftsTab(page).getByRole('button', { name: 'Preview 2 comments' }).click();
  const preview = page.getByRole('dialog', { name: 'Publish comments?' });
  await preview.getByText('acme/widgets #7').waitFor();
  await snap(page, 3, 'light-publish-preview');
  await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
  await draftsTab(page).getByText('Published from Tamberlow').waitFor();
  await preview.waitFor({ state: 'detached' });
  const published = draftsTab(page).locator('.writing-item');
  for (const body of [INLINE, GENERAL]) await published.filter({ hasText: body }).first().waitFor();
  await snap(page, 3, 'light-published');
}

describe('the reviewer’s whole road through the real App in chromium', () => {
  it('sources, CI, analysis, the review published, a reply, approval, archive and restore, a moved head, and a restart', async () => {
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

    // 3. The review: the first finding, the head file around its evidence and its real diff;
    // the high risk and the unknown accepted with rationales, an inline and a general draft
    // previewed and published; then the reading and the published drafts in the dark theme.
    await openWorkspace(page);
    await readTheReview(page, app, 'light');
    await writeTheReview(page, app);
    const [sent] = await posts(app, /\/pulls\/7\/reviews$/);
    expect(sent.commit_id).toBe(head);
    expect(sent.event).toBe('COMMENT');
    expect(sent.body).toContain(GENERAL);
    expect(sent.comments).toEqual([
      expect.objectContaining({ path: DRAG_PATH, start_line: 7, start_side: 'RIGHT', line: 9, side: 'RIGHT', body: INLINE }),
    ]);
    await page.locator('.account-chip').click();
    await page.getByRole('button', { name: 'Dark' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await goTo(page, 'Inbox');
    await row(page).locator('.inbox-row-title').click();
    await openWorkspace(page);
    await readTheReview(page, app, 'dark');
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await draftsTab(page).getByText('Published from Tamberlow').waitFor();
    await draftsTab(page).locator('.writing-item').filter({ hasText: INLINE }).first().waitFor();
    await snap(page, 3, 'dark-published');
    await page.locator('.account-chip').click();
    await page.getByRole('button', { name: 'Light' }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light');

    // 4. A reply on grace's thread under its diff line, previewed and confirmed.
    await goTo(page, 'Inbox');
    await row(page).locator('.inbox-row-title').click();
    await openWorkspace(page);
    await page.getByLabel('Finding walk').waitFor();
    await page.getByRole('button', { name: 'View file diff' }).first().click();
    const thread = page.locator('diffs-container .review-thread').first();
    await thread.waitFor();
    expect(await thread.textContent()).toContain('@grace');
    await thread.getByRole('button', { name: 'Reply' }).click();
    await thread.getByLabel('Reply').fill(REPLY);
    await thread.getByRole('button', { name: 'Review reply' }).click();
    const replyPreview = page.getByRole('dialog', { name: 'Publish thread reply?' });
    await replyPreview.getByText(REPLY).waitFor();
    await snap(page, 4, 'reply-preview');
    await replyPreview.getByRole('button', { name: 'Confirm reply' }).click();
    await replyPreview.waitFor({ state: 'detached' });
    const replies = await posts(app, /\/comments\/\d+\/replies$/);
    expect(replies).toEqual([{ body: REPLY }]);
    await snap(page, 4, 'replied');

    // 5. Approved once the low risk is accepted too, and confirmed: the inbox loses the row;
    // "Archived" lists it with its deletion date, and Restore brings it back.
    await inspect(page, LOW);
    await page.getByLabel('Your decision').getByRole('button', { name: 'Accept tradeoff' }).click();
    await page.getByRole('button', { name: 'Review decision' }).click();
    const decision = page.getByRole('dialog', { name: 'Human decision' });
    await decision.getByText('No decision-critical findings remain. Confirm the external signals, then approve.').waitFor();
    const accepted = decision.getByLabel('Accepted tradeoffs');
    await accepted.getByText(HIGH_WHY).waitFor();
    await accepted.getByText(UNKNOWN_WHY).waitFor();
    await snap(page, 5, 'decision');
    await decision.getByRole('button', { name: 'Approve', exact: true }).click();
    const approvePreview = page.getByRole('dialog', { name: 'Approve pull request?' });
    await approvePreview.getByText('acme/widgets #7').waitFor();
    await snap(page, 5, 'approve-preview');
    await approvePreview.getByRole('button', { name: 'Confirm approve pull request' }).click();
    await page.locator('.inbox').waitFor();
    await expect.poll(() => row(page).count()).toBe(0);
    const reviews = await posts(app, /\/pulls\/7\/reviews$/);
    expect(reviews.length).toBe(2);
    expect(reviews[1].event).toBe('APPROVE');
    expect(reviews[1].commit_id).toBe(head);
    await snap(page, 5, 'inbox-after-approve');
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
    // A refresh the page started by now has reached the bridge before this question (see roads.real.e2e.ts).
    await pageIdle(reopened);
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
});
