// Roads through the real App to the pull-request overview: CI checks that clear while the page
// waits, an agent that fails and then succeeds, one that hangs and is cancelled, and a head that
// moves after a run. Each starts a world of its own (testing/ui_world.h) behind the bridge.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { launchChromium, shot } from './harness';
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

// The progress rows' labels of the stages an analysis passes; "queued" and "complete" share
// "Analysis in progress".
const STAGE_ROWS: Record<string, string> = {
  queued: 'Analysis in progress',
  loadingPullRequestContext: 'Loading review context',
  preparingContext: 'Preparing review context',
  analyzingChange: 'Analyzing the change',
  validatingOutput: 'Validating structured output',
  validatingEvidence: 'Checking evidence',
  savingReview: 'Saving guided review',
};

// Keeps every list of progress rows the page shows, whatever the page's clock does.
async function recordProgressRows(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: string[][] = [];
    (window as unknown as { __progressRows: string[][] }).__progressRows = seen;
    const take = () => {
      const rows = [...document.querySelectorAll('li.progress-row')].map((li) => li.getAttribute('data-label') ?? '');
      const last = seen[seen.length - 1];
      if (rows.length > 0 && (!last || last.join('\n') !== rows.join('\n'))) seen.push(rows);
    };
    take();
    new MutationObserver(take).observe(document.body, { childList: true, subtree: true, attributes: true });
  });
}

// Keeps every analysis operation event the page receives, in its order.
async function recordOperations(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as {
      __operations: { kind?: string; stage?: string; state?: string }[];
      tamberlow: { runtime: { eventsOn: (n: string, cb: (...a: unknown[]) => void) => () => void } };
    };
    w.__operations = [];
    w.tamberlow.runtime.eventsOn('tamberlow:operation:v1', (op) => w.__operations.push(op as { kind?: string }));
  });
}

async function longestProgressRows(page: Page): Promise<string[]> {
  const seen = await page.evaluate(() => (window as unknown as { __progressRows: string[][] }).__progressRows);
  return seen.reduce((a, b) => (b.length > a.length ? b : a), [] as string[]);
}

// Once the checks refresh has ended and the page has run its effects, the next poll is armed.
async function pollArmed(page: Page): Promise<void> {
  await page.getByRole('button', { name: 'Refresh checks', disabled: false }).waitFor();
  // Effects run from the scheduler's message tasks, which the page clock leaves alone: one
  // message round after the render is after them.
  await page.evaluate(
    () =>
      new Promise<void>((done) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => done();
        channel.port2.postMessage(null);
      }),
  );
}

function gone(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return false;
  } catch {
    return true;
  }
}

describe('the overview through the real App', () => {
  it('"checksPending": waits for CI, polls twice, then runs once and shows the brief', async () => {
    const app = await start('checksPending');
    const page = await openPullRequest(app);
    await recordProgressRows(page);
    await page.getByRole('heading', { name: 'Waiting for CI before deep review' }).waitFor();
    expect(await page.locator('.gate-panel-ci li.gate-check').allInnerTexts()).toEqual([expect.stringContaining('build')]);
    await shot(page, 'real-overview-gate');
    for (let poll = 1; poll <= 2; poll++) {
      // The next poll is due 15 s after the last refresh (the page's own or the previous poll)
      // has ended.
      await pollArmed(page);
      const before = (await names(app)).length;
      await page.clock.runFor(15_000);
      await expect
        .poll(async () => (await names(app)).slice(before).filter((n) => n === 'OpenPullRequest' || n === 'RefreshPullRequestContext'))
        .toEqual(['OpenPullRequest', 'RefreshPullRequestContext']);
    }
    await page.getByRole('heading', { name: 'Building the guided review' }).waitFor();
    // App's events carry the real time: the page's clock goes back to it and runs on, so the
    // timing line reads as the reviewer would see it.
    await page.clock.setSystemTime(Date.now());
    await page.clock.resume();
    // The world's agent takes a few seconds over its answer once it has read the change.
    await page.locator('li.progress-row[data-label="Analyzing the change"][data-status="running"]').waitFor();
    await shot(page, 'real-overview-progress');
    await page.getByText('Agent review complete').waitFor({ timeout: 60_000 });
    const starts = (await app.calls()).filter((c) => c.name === 'StartAnalysisWithProfile');
    expect(starts).toHaveLength(1);
    expect((starts[0].args[1] as { saveAsDefault: boolean }).saveAsDefault).toBe(true);
    // No default existed: the one the run saved is the configuration's now.
    const configuration = (await app.call('GetAnalysisConfiguration')) as { defaultProfile?: unknown };
    expect(configuration.defaultProfile).toEqual((starts[0].args[1] as { profile: unknown }).profile);

    // The rows follow the operation events App sent: one row per stage label, a stage in the
    // place of its latest event. Codex's recoverable warning comes after the output was
    // validated and counts as analysing, so that row moves below "Validating structured output".
    const rows = await longestProgressRows(page);
    const stages = app.events.filter((e) => e.event === 'tamberlow:operation:v1').map((e) => (e.payload as { stage: string }).stage);
    const byLatest = stages.filter((stage, i) => stages.lastIndexOf(stage) === i);
    expect(rows).toEqual([...new Set(byLatest.map((stage) => STAGE_ROWS[stage] ?? 'Analysis in progress'))]);
    expect(rows).toEqual(expect.arrayContaining(Object.values(STAGE_ROWS)));

    // The coverage counts what the agent read through the context server.
    const runs = await app.agentRuns();
    expect(runs).toHaveLength(1);
    const { listed, fullyRead } = runs[0].reads;
    expect(await page.locator('.brief-panel').innerText()).toContain(
      `${new Set(fullyRead).size} of ${listed.length} changed file diffs read in full.`,
    );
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
    // The provider's own error (Codex, the default harness, ends its turn with it).
    expect(await panel.locator('pre').innerText()).toContain('500 Internal Server Error');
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

  it('a cancelled reanalysis leaves the brief with the coverage of the analysis it shows', async () => {
    const app = await start('inbox');
    const page = await openPullRequest(app);
    await page.getByRole('button', { name: 'Analyze pull request' }).click();
    await page.getByText('Agent review complete').waitFor({ timeout: 60_000 });
    const brief = async () => page.locator('.brief-panel').innerText();
    const details = async () => {
      const toggle = page.locator('.analysis-details summary');
      if ((await page.locator('.analysis-details[open]').count()) === 0) await toggle.click();
      return page.locator('.analysis-details .details-rows').innerText();
    };
    const briefBefore = await brief();
    const detailsBefore = await details();
    expect(detailsBefore).not.toContain('0 changed files');

    // The world keeps every process it recorded: the reanalysis runs once a context server that
    // the first run did not start is alive.
    const earlier = new Set((await app.processes()).map((p) => p.pid));
    await app.control('hangAgent');
    await page.getByRole('button', { name: 'Reanalyze', exact: true }).click();
    await expect
      .poll(async () => (await app.processes()).some((p) => p.kind === 'context-server' && !earlier.has(p.pid) && !gone(p.pid)), {
        timeout: 60_000,
      })
      .toBe(true);
    // With an analysis on screen the progress panel shows only while the run is running, and it
    // goes once the page has both the run's cancelled event and the session reloaded after it.
    // The page may take the two in one render (the answer can come before the render the event
    // asked for), so the cancelled row may stand for a frame or never be drawn: what counts is
    // that the run's last event says cancelled, that the panel leaves, and that until then it
    // shows the run's own stages and nothing else (no failure, no save).
    await recordProgressRows(page);
    await recordOperations(page);
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.getByRole('region', { name: 'Reanalysis' }).waitFor({ state: 'detached', timeout: 30_000 });
    const operations = await page.evaluate(() => (window as unknown as { __operations: { kind?: string; stage?: string; state?: string }[] }).__operations);
    expect(operations.filter((op) => op.kind === 'analysis').at(-1)).toMatchObject({ stage: 'cancelled', state: 'cancelled' });
    const rowsSeen = (await page.evaluate(() => (window as unknown as { __progressRows: string[][] }).__progressRows)).flat();
    expect(rowsSeen).toContain(STAGE_ROWS.analyzingChange);
    const stagesRun = [STAGE_ROWS.queued, STAGE_ROWS.loadingPullRequestContext, STAGE_ROWS.preparingContext, STAGE_ROWS.analyzingChange, 'Analysis canceled'];
    expect(rowsSeen.filter((label) => !stagesRun.includes(label))).toEqual([]);
    expect(await page.locator('.failure-panel').count()).toBe(0);
    const session = (await app.call('GetSession', (await app.calls()).find((c) => c.name === 'StartAnalysisWithProfile')?.args[0])) as {
      latestAnalysisRun?: { status: string };
    };
    expect(session.latestAnalysisRun?.status).toBe('cancelled');
    expect(await brief()).toBe(briefBefore);
    expect(await brief()).not.toContain('were not inspected');
    expect(await details()).toBe(detailsBefore);
  });

  it('back in the inbox after the first analysis, the row shows the risk it found without a refresh', async () => {
    const app = await start('inbox');
    const page = await openPullRequest(app);
    await page.getByRole('button', { name: 'Analyze pull request' }).click();
    await page.getByText('Agent review complete').waitFor({ timeout: 60_000 });
    const refreshes = (await names(app)).filter((n) => n === 'RefreshInbox').length;
    await page.getByRole('button', { name: 'Inbox' }).first().click();
    const row = page.locator('li.inbox-row[data-pr="acme/widgets#7"]');
    // The world's review holds a high risk: the badge the overview showed, now on the row.
    await row.locator('.badge-risk[data-risk="high"]').waitFor({ timeout: 15_000 });
    expect(await row.locator('.badge-risk').innerText()).toBe('High risk');
    expect(await row.getByRole('button', { name: 'Open review' }).count()).toBe(1);
    expect((await names(app)).filter((n) => n === 'RefreshInbox').length).toBe(refreshes);
    await shot(page, 'real-inbox-risk-after-analysis');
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
    const range = /([0-9a-f]{8})…([0-9a-f]{8})/.exec(await page.locator('.delta-range').innerText());
    expect(range?.[1]).toBe(app.world.pullRequest.headSha.slice(0, 8));
    expect(range?.[2]).not.toBe(range?.[1]);
    expect(await page.locator('.delta-summary').innerText()).toBe('1 commit · 1 file changed · 1 tied to your review');
    // The one file the new commit changed is the one the high risk cites.
    const files = page.locator('.delta-panel li.delta-file');
    expect(await files.count()).toBe(1);
    expect(await files.first().locator('.delta-file-path').innerText()).toContain('src/helpers.c');
    expect(await files.first().locator('.chip-static').first().innerText()).toMatch(/^Cited: /);
    expect(await page.locator('.stale-banner').getByRole('button', { name: 'Reanalyze' }).isEnabled()).toBe(true);
  });
});
