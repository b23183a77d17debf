// The pull-request overview against the scripted fake: the CI gate and its poll, the automatic
// start, live progress and its failures, the profile picker's custom model, the revision delta,
// the brief and outside text. Timers run on Playwright's clock.
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { analysisRun, checkRun, coverage, evidence, reviewAnalysis, revisionDelta, risk } from './fixtures/analysis';
import { analysisConfiguration, bootstrapState, operation, pullRequestRef, pullRequestSummary, reviewSession } from './fixtures/records';
import { frameOperations, heading, inboxRow, openPage, startBench, stopBench, type FrameBench } from './frame';
import { emit, fakeCalls, pageIdle, settle, shot, type FakeOperations } from './harness';

const OPERATION = 'tamberlow:operation:v1';
const T0 = Date.parse('2024-03-01T13:00:00Z');

let bench: FrameBench;
beforeAll(async () => {
  bench = await startBench();
});
afterAll(async () => {
  await stopBench(bench);
});

const row = pullRequestSummary({ ref: pullRequestRef(7) });

// The session of PR 7 with the given members, its pull request's members in `pr`.
function session(over: Record<string, unknown> = {}, pr: Record<string, unknown> = {}) {
  const s = reviewSession('s7', row, over as never);
  return { ...s, pullRequest: { ...s.pullRequest, ...pr } };
}

const passing = [checkRun(1, 'build', 'completed', 'success')];
const waitingChecks = [checkRun(1, 'build', 'in_progress'), checkRun(2, 'lint', 'completed', 'success')];

function overviewOps(opened: unknown, over: FakeOperations = {}): FakeOperations {
  return frameOperations({
    Bootstrap: { result: bootstrapState({ environmentCached: false, inbox: [row] }) },
    OpenPullRequest: { result: opened },
    RefreshPullRequestContext: { result: opened },
    GetActiveAnalysisOperation: { result: null },
    GetSession: { result: opened },
    ...over,
  });
}

const calls = async (page: Page, name: string) => (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);

// Boots with PR 7 in the inbox and opens it, on a paused clock.
async function openOverview(operations: FakeOperations) {
  const opened = await openPage(bench, operations, (c: BrowserContext) => c.clock.install({ time: T0 }));
  await opened.page.clock.pauseAt(T0 + 60_000);
  await inboxRow(opened.page, 'acme/widgets#7').locator('.inbox-row-title').click();
  await opened.page.locator('.overview[data-session="s7"]').waitFor();
  return opened;
}

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const statusLine = (page: Page) => page.locator('.progress-status').innerText();

describe('the CI gate', () => {
  it('holds the reviewer back on a failing check, lists only the failing ones and does not poll', async () => {
    const blocked = session({}, {
      checkRuns: [checkRun(1, 'build', 'completed', 'failure'), checkRun(2, 'lint', 'queued'), checkRun(3, 'docs', 'completed', 'success')],
    });
    const { page, errors } = await openOverview(overviewOps(blocked));
    await heading(page, 'Review paused — CI is failing').waitFor();
    expect(await page.locator('.gate-check').allInnerTexts()).toEqual([expect.stringContaining('build')]);
    expect(await page.locator('.gate-check').innerText()).toContain('Failed · GitHub Actions');
    expect(await page.locator('.gate-counts').innerText()).toContain('1 of 3 checks passing');
    const open = button(page, 'Open review');
    expect(await open.isDisabled()).toBe(true);
    expect(await open.getAttribute('title')).toBe('Wait for the current checks before opening the review.');
    expect(await page.getByRole('button', { name: 'Analyze pull request' }).count()).toBe(0);
    await page.clock.runFor(61_000);
    expect(await calls(page, 'OpenPullRequest')).toHaveLength(1);
    await button(page, 'Open check').click();
    await expect.poll(() => calls(page, 'runtime.openURL')).toEqual([['https://github.com/acme/widgets/runs/1']]);
    await shot(page, 'overview-gate-blocked');
    expect(errors).toEqual([]);
  });

  it('polls a waiting gate every 15 s through a failed refresh, then starts the analysis once when it clears', async () => {
    const waiting = session({}, { checkRuns: waitingChecks });
    const clear = session({}, { checkRuns: passing });
    const queued = operation('run-1', 's7', 'queued', { stage: 'queued', message: 'Waiting for an analysis worker' });
    const { page, errors } = await openOverview(
      overviewOps(waiting, {
        RefreshPullRequestContext: [{ result: waiting }, { error: 'gh: HTTP 502' }, { result: clear }],
        StartAnalysisWithProfile: { result: queued },
        GetActiveAnalysisOperation: { result: { operation: queued, events: [queued] } },
      }),
    );
    await heading(page, 'Waiting for CI before deep review').waitFor();
    expect(await page.locator('.gate-counts').innerText()).toContain('1 not complete');
    await page.clock.runFor(14_000);
    expect(await calls(page, 'RefreshPullRequestContext')).toHaveLength(1);
    await page.clock.runFor(1_000);
    await page.getByRole('alert').filter({ hasText: 'Checks could not be refreshed' }).waitFor();
    expect(await page.getByRole('alert').innerText()).toContain('gh: HTTP 502');
    expect(await calls(page, 'OpenPullRequest')).toEqual([[row.ref], [row.ref]]);
    await page.clock.runFor(15_000);
    await heading(page, 'Building the guided review').waitFor();
    expect(await calls(page, 'RefreshPullRequestContext')).toEqual([['s7'], ['s7'], ['s7']]);
    expect(await calls(page, 'StartAnalysisWithProfile')).toEqual([
      ['s7', { profile: { harness: 'codex', model: 'gpt-5.4', reasoning: 'high' }, saveAsDefault: false }],
    ]);
    await expect.poll(() => statusLine(page)).toBe('Analysis in progress: Waiting for an analysis worker');
    await page.clock.runFor(60_000);
    expect(await calls(page, 'StartAnalysisWithProfile')).toHaveLength(1);
    expect(await calls(page, 'OpenPullRequest')).toHaveLength(3);
    expect(errors).toEqual([]);
  });

  it('starts nothing on a page opened with its checks already clear', async () => {
    const { page } = await openOverview(overviewOps(session({}, { checkRuns: passing })));
    await heading(page, 'Turn this change into a guided review').waitFor();
    await page.clock.runFor(31_000);
    expect(await calls(page, 'StartAnalysisWithProfile')).toEqual([]);
    expect(await calls(page, 'OpenPullRequest')).toHaveLength(1);
    expect(await page.getByRole('button', { name: 'Analyze pull request' }).isEnabled()).toBe(true);
    expect(await statusLine(page)).toBe('Ready to analyze');
  });
});

describe('live progress', () => {
  it('ignores other sessions’ events and drops a snapshot that arrives after the terminal event', async () => {
    const running = session({ analysisStatus: 'running' });
    const { page, errors } = await openOverview(
      overviewOps(running, { GetActiveAnalysisOperation: { deferred: true }, GetSession: { result: session() } }),
    );
    await heading(page, 'Building the guided review').waitFor();
    expect(await statusLine(page)).toBe('Starting analysis');
    await emit(page, OPERATION, operation('run-9', 's9', 'running', { stage: 'analyzingChange', message: 'Another review' }));
    await emit(page, OPERATION, operation('run-1', 's7', 'running', { stage: 'analyzingChange', message: 'Reading src/widget.c' }));
    await expect.poll(() => statusLine(page)).toBe('Analyzing the change: Reading src/widget.c');
    expect(await page.locator('.progress-row').count()).toBe(1);
    await emit(page, OPERATION, operation('run-1', 's7', 'cancelled', { stage: 'cancelled', message: 'Analysis cancelled' }));
    await expect.poll(() => statusLine(page)).toBe('Ready to analyze');
    // The frame reads the session for the inbox row, the overview for itself.
    await expect.poll(() => calls(page, 'GetSession')).toEqual([['s7'], ['s7']]);
    const stale = operation('run-1', 's7', 'running', { stage: 'preparingContext', message: 'Preparing bounded review context' });
    await settle(page, 'GetActiveAnalysisOperation', 0, { result: { operation: stale, events: [operation('run-1', 's7', 'queued', { stage: 'queued' }), stale] } });
    await pageIdle(page);
    expect(await statusLine(page)).toBe('Ready to analyze');
    expect(await page.locator('.progress-row-primary').allInnerTexts()).toEqual(['Analyzing the change', 'Analysis canceled']);
    expect(await button(page, 'Cancel').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('shows a failed event without a failure as "Analysis did not complete", then a failed reload', async () => {
    const running = session({ analysisStatus: 'running' });
    const op = operation('run-1', 's7', 'running', { stage: 'analyzingChange', message: 'Reading' });
    const { page } = await openOverview(
      overviewOps(running, {
        GetActiveAnalysisOperation: { result: { operation: op, events: [op] } },
        GetSession: { deferred: true },
        CancelOperation: { error: 'operation is not active' },
      }),
    );
    await expect.poll(() => statusLine(page)).toBe('Analyzing the change: Reading');
    await page.clock.runFor(31_000);
    expect(await page.locator('.progress-quiet').innerText()).toContain('No new harness event for');
    await button(page, 'Cancel').click();
    await expect.poll(() => calls(page, 'CancelOperation')).toEqual([['run-1']]);
    await page.locator('.failure-panel').filter({ hasText: 'Analysis did not complete' }).waitFor();
    await emit(page, OPERATION, operation('run-1', 's7', 'failed', { stage: 'failed', message: 'codex exited with status 1' }));
    const panel = page.locator('.failure-panel');
    await panel.getByText('codex exited with status 1', { exact: false }).waitFor({ state: 'attached' });
    expect(await panel.locator('h3').innerText()).toBe('Analysis did not complete');
    expect(await panel.innerText()).toContain('No guided review was created. Check the analysis setup and try again.');
    await panel.getByText('Technical details').click();
    expect(await panel.locator('pre').innerText()).toBe('codex exited with status 1');
    expect(await button(page, 'Try again').isVisible()).toBe(true);
    // One read is the frame's, for the inbox row, the other the overview's.
    await settle(page, 'GetSession', 0, { error: 'database is locked' });
    await settle(page, 'GetSession', 1, { error: 'database is locked' });
    await expect.poll(() => panel.locator('h3').innerText()).toBe('Analysis state could not be refreshed');
    expect(await panel.innerText()).toContain('Return to the inbox and reopen this pull request.');
    expect(await panel.getByRole('button').count()).toBe(0);
  });
});

describe('a failed reload', () => {
  it('gives way to the run’s own failure once a later reload succeeds', async () => {
    const failed = session(
      {
        analysisStatus: 'failed',
        latestAnalysisRun: analysisRun('run-1', 's7', {
          status: 'failed',
          failure: {
            code: 'harness_exited',
            title: 'Codex stopped before finishing',
            message: 'Check the analysis setup and try again.',
            action: 'retry',
            retryable: true,
            technicalDetails: 'codex exited with status 1',
          },
        }),
      },
      { checkRuns: passing },
    );
    const { page, errors } = await openOverview(
      overviewOps(failed, {
        // The first reload fails, the next brings the same session.
        GetSession: [{ error: 'database is locked' }, { result: failed }],
      }),
    );
    const panel = page.locator('.failure-panel');
    await expect.poll(() => panel.locator('h3').innerText()).toBe('Codex stopped before finishing');
    await emit(page, 'tamberlow:session:v1', { sessionId: 's7' });
    await expect.poll(() => panel.locator('h3').innerText()).toBe('Analysis state could not be refreshed');

    await emit(page, 'tamberlow:session:v1', { sessionId: 's7' });
    await expect.poll(() => calls(page, 'GetSession')).toHaveLength(2);
    await expect.poll(() => panel.locator('h3').innerText()).toBe('Codex stopped before finishing');
    expect(await panel.innerText()).not.toContain('Return to the inbox and reopen this pull request.');
    expect(await button(page, 'Try again').isVisible()).toBe(true);
    expect(errors).toEqual([]);
  });
});

describe('starting', () => {
  it('keeps a start answer that arrives after its run’s terminal event from making the run current again', async () => {
    const { page, errors } = await openOverview(
      overviewOps(session({}, { checkRuns: passing }), {
        StartAnalysisWithProfile: { deferred: true },
        GetSession: { result: session({ analysisStatus: 'failed' }, { checkRuns: passing }) },
      }),
    );
    await page.getByRole('button', { name: 'Analyze pull request' }).click();
    await expect.poll(() => calls(page, 'StartAnalysisWithProfile')).toHaveLength(1);
    await emit(page, OPERATION, operation('run-1', 's7', 'failed', { stage: 'failed', message: 'provider unavailable' }));
    await settle(page, 'StartAnalysisWithProfile', 0, { result: operation('run-1', 's7', 'queued', { stage: 'queued' }) });
    await page.locator('.failure-panel').waitFor();
    await pageIdle(page);
    // The failure says why it stopped: no "Ready to analyze" above it.
    expect(await page.locator('.progress-status').count()).toBe(0);
    expect(await button(page, 'Cancel').count()).toBe(0);
    expect(await button(page, 'Try again').isEnabled()).toBe(true);
    expect(errors).toEqual([]);
  });
});

describe('the profile picker', () => {
  it('keeps "Analyze pull request" disabled for a bad custom model, and saves the first profile as the default', async () => {
    const configuration = analysisConfiguration({
      defaultProfile: undefined,
      harnesses: [
        {
          id: 'claude',
          label: 'Claude Code',
          availability: 'available',
          version: '2.1.347',
          eligible: true,
          capabilities: { jsonSchema: true, readOnly: true, progress: true, contextTransport: ['tamberlowTools'] },
          models: [{ id: 'sonnet', label: 'Sonnet', reasoningLevels: [{ id: 'high', label: 'High', recommended: true }], recommended: true }],
          customModel: { id: 'custom', label: 'Custom', reasoningLevels: [{ id: 'high', label: 'High', recommended: true }], recommended: false },
        },
      ],
    });
    delete (configuration as Record<string, unknown>).defaultProfile;
    const queued = operation('run-1', 's7', 'queued', { stage: 'queued' });
    const { page } = await openOverview(
      overviewOps(session(), {
        GetAnalysisConfiguration: { result: configuration },
        StartAnalysisWithProfile: { result: queued },
        GetActiveAnalysisOperation: { result: { operation: queued, events: [queued] } },
      }),
    );
    await heading(page, 'Choose how to analyze this change').waitFor();
    expect(await page.getByText('This becomes your default. You can change it later in Settings.').isVisible()).toBe(true);
    const analyze = page.getByRole('button', { name: 'Analyze pull request' });
    expect(await analyze.isEnabled()).toBe(true);
    await page.getByLabel('Model').click();
    await page.getByRole('option', { name: 'Custom model ID…' }).click();
    const field = page.getByLabel('Custom model ID');
    expect(await field.getAttribute('placeholder')).toBe('Exact model ID accepted by Claude Code');
    expect(await analyze.isDisabled()).toBe(true);
    for (const bad of ['-leading-dash', 'inner blank', 'x'.repeat(257), 'é'.repeat(129), 'next\u0085line']) {
      await field.fill(bad);
      expect(await analyze.isDisabled(), bad).toBe(true);
    }
    await field.fill('é'.repeat(128));
    expect(await analyze.isEnabled()).toBe(true);
    await field.fill('claude-custom-1');
    await analyze.click();
    await expect.poll(() => calls(page, 'StartAnalysisWithProfile')).toEqual([
      ['s7', { profile: { harness: 'claude', model: 'claude-custom-1', reasoning: 'high' }, saveAsDefault: true }],
    ]);
    await emit(page, OPERATION, operation('run-1', 's7', 'cancelled', { stage: 'cancelled' }));
    await heading(page, 'Turn this change into a guided review').waitFor();
    expect(await page.locator('.launch-panel .profile-summary-text').innerText()).toBe('Claude Code · claude-custom-1 · High');
    expect(await page.getByLabel('Custom model ID').count()).toBe(0);
  });
});

describe('the brief', () => {
  const analysis = reviewAnalysis({
    risks: [
      risk('r1', 'critical'),
      risk('r2', 'critical'),
      risk('r3', 'critical'),
      risk('r4', 'high'),
      risk('r5', 'low'),
      risk('r6', 'critical', { evidence: [evidence('src/gadget.c', { validationStatus: 'invalid' })], title: 'Unbacked' }),
    ],
  });
  const run = analysisRun('run-1', 's7', {
    coverage: coverage({
      diffFilesFullyRead: 4,
      diffFilesPreviewed: 1,
      diffFilesUnseen: 1,
      previewedPaths: ['src/helpers.c'],
      previewDecisions: [{ path: 'src/helpers.c', category: 'not_relevant', reason: 'A rename with a comment.' }],
      accesses: [{ kind: 'read_file', path: 'src/helpers.c', revision: 'head', startLine: 1, endLine: 9, bytes: 80, at: '2024-03-01T12:25:00Z' }],
      unseenPaths: ['assets/logo.png'],
    }),
  });

  it('shows three findings, the rest behind "2 more · 1 high risk", coverage and its details', async () => {
    const ready = session({ analysisStatus: 'ready', analysis, latestAnalysisRun: run }, { checkRuns: passing });
    const { page, errors } = await openOverview(overviewOps(ready));
    await heading(page, 'Hold').waitFor();
    expect(await page.locator('.finding-row').count()).toBe(3);
    const more = page.getByRole('button', { name: '2 more · 1 high risk' });
    await more.click();
    expect(await page.locator('.finding-row').count()).toBe(5);
    expect(await page.locator('.brief-panel').innerText()).toContain('The risk “Unbacked” was not backed by a validated code reference.');
    await page.getByRole('button', { name: 'Fewer' }).click();
    expect(await page.locator('.badge-risk').innerText()).toBe('Critical risk');
    const banner = page.locator('.coverage-banner');
    expect(await banner.innerText()).toContain(
      '1 changed file was not inspected. 4 fully read · 1 previewed · 1 unseen. Findings may not cover the unseen changes.',
    );
    await banner.getByRole('button', { name: 'View coverage details' }).click();
    const unseen = page.locator('.coverage-section[data-section="unseen"]');
    await expect.poll(() => unseen.isVisible()).toBe(true);
    await expect.poll(() => unseen.evaluate((el) => el.getBoundingClientRect().top < window.innerHeight)).toBe(true);
    const previewed = await page.locator('.coverage-section[data-section="previewed"]').innerText();
    expect(previewed).toContain('1 file previewed only');
    expect(previewed).toContain('Harness reason · A rename with a comment.');
    expect(previewed).toContain('1 source range opened separately');
    expect(await page.locator('.analysis-details .details-rows').innerText()).toContain('Version 2');
    await shot(page, 'overview-brief');
    await page.locator('.finding-row').first().getByRole('button', { name: 'Inspect' }).click();
    await expect.poll(() => page.locator('main').getAttribute('data-view')).toBe('review');
    expect(errors).toEqual([]);
  });

  it('shows a stale session’s delta, six files first', async () => {
    const stale = session({ analysisStatus: 'stale', analysis, latestAnalysisRun: run, isStale: true }, { checkRuns: passing });
    const { page } = await openOverview(overviewOps(stale, { GetRevisionDelta: { result: revisionDelta(8) } }));
    await heading(page, 'Since the revision you reviewed').waitFor();
    expect(await page.getByText('Previous agent review').isVisible()).toBe(true);
    expect(await page.locator('.delta-summary').innerText()).toBe('1 commit · 8 files changed · 1 tied to your review');
    expect(await page.locator('.delta-file').count()).toBe(6);
    expect(await page.locator('.delta-file').first().innerText()).toContain('Cited: Risk r1');
    await page.getByRole('button', { name: 'Show 2 more files' }).click();
    expect(await page.locator('.delta-file').count()).toBe(8);
    expect(await page.locator('.stale-banner').getByRole('button', { name: 'Reanalyze' }).isEnabled()).toBe(true);
    expect(await button(page, 'Open review').count()).toBe(0);
    expect(await calls(page, 'GetRevisionDelta')).toEqual([['s7']]);
  });

  it('shows the coverage of the run behind the analysis, not of a newer run that did not complete', async () => {
    const empty = coverage({ changedFilesTotal: 0, diffFilesFullyRead: 0, diffBytesTotal: 0, diffBytesRead: 0, segments: 0 });
    for (const status of ['cancelled', 'queued', 'failed']) {
      const newer = analysisRun('run-2', 's7', { status, coverage: empty, startedAt: '2024-03-02T12:00:00Z', completedAt: undefined });
      const ready = session({ analysisStatus: 'ready', analysis, latestAnalysisRun: newer, analysisRun: run }, { checkRuns: passing });
      const { page, errors } = await openOverview(overviewOps(ready));
      const banner = page.locator('.coverage-banner');
      await banner.waitFor();
      expect(await banner.innerText(), status).toContain(
        '1 changed file was not inspected. 4 fully read · 1 previewed · 1 unseen. Findings may not cover the unseen changes.',
      );
      await banner.getByRole('button', { name: 'View coverage details' }).click();
      const rows = await page.locator('.analysis-details .details-rows').innerText();
      expect(rows, status).toContain('6 changed files · 4 fully read · 1 previewed · 1 unseen');
      expect(rows, status).not.toContain('0 changed files');
      expect(rows, status).not.toContain('In progress');
      expect(errors).toEqual([]);
      await page.close();
    }
  });

  it('opens an https link of the description, and keeps an http link and markup as text', async () => {
    const body = [
      '## Why',
      'See [the guide](https://docs.example.com/guide?x=1) and [the old page](http://example.com/old).',
      '<script>window.__pwned = 1</script> <b>x</b> [run](javascript:alert(1))',
      '- **bold** and `code`',
    ].join('\n');
    const ready = session({ analysisStatus: 'ready', analysis, latestAnalysisRun: run }, { checkRuns: passing, body });
    const { page, errors } = await openOverview(overviewOps(ready));
    await page.getByText('Author context').click();
    const description = page.locator('.pr-description');
    expect(await description.locator('a').count()).toBe(1);
    const link = description.getByRole('link', { name: 'the guide' });
    expect(await link.getAttribute('title')).toBe('https://docs.example.com/guide?x=1');
    await link.click();
    await expect.poll(() => calls(page, 'runtime.openURL')).toEqual([['https://docs.example.com/guide?x=1']]);
    const text = await description.innerText();
    expect(text).toContain('[the old page](http://example.com/old)');
    expect(text).toContain('<script>window.__pwned = 1</script> <b>x</b> [run](javascript:alert(1))');
    expect(await description.locator('h4').innerText()).toBe('Why');
    expect(await description.locator('li strong').innerText()).toBe('bold');
    expect(await description.locator('script, b').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(page.url()).toContain('/__frontend/');
    expect(errors).toEqual([]);
  });
});
