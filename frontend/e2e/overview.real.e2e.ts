// Roads through the real App to the pull-request overview: CI checks that clear while the page
// waits, an agent that fails and then succeeds, one that hangs and is cancelled, and a head that
// moves after a run. Each starts a world of its own (testing/ui_world.h) behind the bridge.
//
// Skipped until the branch holds what they drive: the web UI shell's real-App bench with the
// inbox world (pull requests 7 and 8, the default-profile control) and the analysis queue with
// its live operations in App (StartAnalysisWithProfile, GetActiveAnalysisOperation,
// CancelOperation and the operation events), and the world's scenarios "checksPending",
// "agentFails", "agentHangs", the control "restoreAgent" and "moveHead", built on that world.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { launchChromium, shot } from './harness';
import { startRealApp, type RealApp } from './realapp';

const ROADS_READY = false;

let chromium: Browser;
beforeAll(async () => {
  if (ROADS_READY) chromium = await launchChromium();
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

const names = async (app: RealApp) => (await app.calls()).map((c) => c.name);

// Opens PR 7 from the inbox on a paused clock.
async function openPullRequest(app: RealApp): Promise<Page> {
  const now = Date.now();
  await app.context.clock.install({ time: now });
  const page = await app.open();
  await page.clock.pauseAt(now + 60_000);
  await page.locator('li.inbox-row[data-pr="acme/widgets#7"] .inbox-row-title').click();
  await page.locator('.overview').waitFor();
  return page;
}

function gone(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
}

describe.skipIf(!ROADS_READY)('the overview through the real App', () => {
  it('"checksPending": waits for CI, polls twice, then runs once and shows the brief', async () => {
    const app = await start('checksPending');
    const page = await openPullRequest(app);
    await page.getByRole('heading', { name: 'Waiting for CI before deep review' }).waitFor();
    await shot(page, 'real-overview-gate');
    for (let poll = 1; poll <= 2; poll++) {
      const before = (await names(app)).length;
      await page.clock.runFor(15_000);
      await expect
        .poll(async () => (await names(app)).slice(before).filter((n) => n === 'OpenPullRequest' || n === 'RefreshPullRequestContext'))
        .toEqual(['OpenPullRequest', 'RefreshPullRequestContext']);
    }
    await page.getByRole('heading', { name: 'Building the tamberlow' }).waitFor();
    await shot(page, 'real-overview-progress');
    const starts = (await app.calls()).filter((c) => c.name === 'StartAnalysisWithProfile');
    expect(starts).toHaveLength(1);
    expect((starts[0].args[1] as { saveAsDefault: boolean }).saveAsDefault).toBe(true);
    await page.getByText('Agent review complete').waitFor({ timeout: 60_000 });
    const rows = await page.locator('.progress-row-primary').allInnerTexts();
    expect(rows.indexOf('Loading review context')).toBeLessThan(rows.indexOf('Analyzing the change'));
    expect(await page.locator('.brief-panel').innerText()).toContain('changed file diffs read in full.');
    await shot(page, 'real-overview-brief');
  });

  it('"agentFails": shows the failure with its details, and "Try again" succeeds once the agent is restored', async () => {
    const app = await start('agentFails');
    const page = await openPullRequest(app);
    await page.getByRole('button', { name: 'Analyze pull request' }).click();
    const panel = page.locator('.failure-panel');
    await panel.waitFor({ timeout: 60_000 });
    expect(await panel.locator('h3').innerText()).toBe('Analysis did not complete');
    await panel.getByText('Technical details').click();
    expect(await panel.locator('pre').innerText()).not.toBe('');
    await app.control('restoreAgent');
    await panel.getByRole('button', { name: 'Try again' }).click();
    await page.getByText('Agent review complete').waitFor({ timeout: 60_000 });
  });

  it('"agentHangs": Cancel ends the run and leaves no agent or context server running', async () => {
    const app = await start('agentHangs');
    const page = await openPullRequest(app);
    await page.getByRole('button', { name: 'Analyze pull request' }).click();
    await expect.poll(async () => (await app.processes()).some((p) => p.kind === 'context-server'), { timeout: 60_000 }).toBe(true);
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.locator('.progress-row-primary', { hasText: 'Analysis canceled' }).waitFor({ timeout: 30_000 });
    const processes = (await app.processes()).filter((p) => p.kind !== 'gh');
    await expect.poll(() => processes.every((p) => gone(p.pid)), { timeout: 15_000 }).toBe(true);
  });

  it('"moveHead": a run, a moved head, and the reopened page shows the real delta', async () => {
    const app = await start('inbox');
    const page = await openPullRequest(app);
    await page.getByRole('button', { name: 'Analyze pull request' }).click();
    await page.getByText('Agent review complete').waitFor({ timeout: 60_000 });
    await app.control('moveHead');
    await page.getByRole('button', { name: 'Inbox' }).first().click();
    await page.locator('li.inbox-row[data-pr="acme/widgets#7"] .inbox-row-title').click();
    await page.getByText('Analysis out of date').waitFor({ timeout: 30_000 });
    expect(await page.locator('.delta-summary').innerText()).toContain(' · 1 tied to your review');
    expect(await page.locator('.stale-banner').getByRole('button', { name: 'Reanalyze' }).isEnabled()).toBe(true);
  });
});
