// The inbox view against the scripted fake: paging, refreshes and their per-source errors,
// the row actions, the operation events, the filters and what it makes of outside text.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import {
  bootstrapState,
  gitHubUser,
  operation,
  pullRequestRef,
  pullRequestSummary,
  repositoryRef,
  reviewProgress,
  reviewSession,
  type PullRequestSummary,
} from './fixtures/records';
import { frameOperations, heading, inboxRow, openPage, startBench, stopBench, type FrameBench } from './frame';
import { emit, fakeCalls, pageIdle, seedStorage, settle, shot, type FakeOperations } from './harness';

let bench: FrameBench;
beforeAll(async () => {
  bench = await startBench();
});
afterAll(async () => {
  await stopBench(bench);
});

const withInbox = (inbox: PullRequestSummary[], over: FakeOperations = {}) =>
  frameOperations({ Bootstrap: { result: bootstrapState({ environmentCached: false, inbox }) }, ...over });

const calls = async (page: Parameters<typeof fakeCalls>[0], name: string) =>
  (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);

const pr = (number: number, over: Partial<PullRequestSummary> = {}) =>
  pullRequestSummary({ ref: pullRequestRef(number), title: `Change ${number}`, ...over });

describe('the inbox', () => {
  it('pages 250 rows by 100, and a search starts again at 100', async () => {
    const rows = Array.from({ length: 250 }, (_, i) => pr(i + 1));
    const { page, errors } = await openPage(bench, withInbox(rows));
    await heading(page, 'Pull request inbox').waitFor();
    const shown = page.locator('li.inbox-row');
    expect(await shown.count()).toBe(100);
    expect(await page.locator('.show-more').innerText()).toContain('Showing 100 of 250');
    expect(await page.locator('.inbox-count').innerText()).toContain('Showing 250 open pull requests');
    await page.getByRole('button', { name: 'Show more' }).click();
    expect(await shown.count()).toBe(200);
    await page.getByRole('button', { name: 'Show more' }).click();
    expect(await shown.count()).toBe(250);
    expect(await page.getByRole('button', { name: 'Show more' }).count()).toBe(0);
    await page.getByPlaceholder('Search title, repository, author, PR number, or label').fill('change');
    expect(await shown.count()).toBe(100);
    await page.getByPlaceholder('Search title, repository, author, PR number, or label').fill('change 25');
    // 25 and 250..259 of 250: 25, 250.
    expect(await shown.count()).toBe(2);
    expect(await page.locator('.inbox-count').innerText()).toContain('Showing 2 of 250 open pull requests');
    expect(errors).toEqual([]);
  });

  it('refreshes an empty inbox once, and says when the queue stays clear', async () => {
    const { page } = await openPage(bench, withInbox([], { RefreshInbox: { deferred: true } }));
    await page.getByRole('status', { name: 'Loading' }).waitFor();
    expect(await page.locator('.skeleton-row').count()).toBe(7);
    await settle(page, 'RefreshInbox', 0, { result: { items: [], errors: {}, partial: false } });
    await heading(page, 'Your review queue is clear').waitFor();
    await pageIdle(page);
    expect(await calls(page, 'RefreshInbox')).toHaveLength(1);
    expect(await page.locator('.view-heading p').innerText()).toBe(
      'Open work across your selected repositories, ordered by recent activity.',
    );
  });

  it('lists a partial refresh’s sources, and keeps the rows when a refresh fails', async () => {
    const { page, errors } = await openPage(
      bench,
      withInbox([pr(7)], {
        RefreshInbox: [
          {
            result: {
              items: [pr(7), pr(8)],
              errors: { persistence: 'database is locked', 'organization:acme': 'SSO authorization required', 'repository:acme/gone': 'Not Found' },
              partial: true,
            },
          },
          { error: 'Sign in with gh auth login to use GitHub.' },
          { result: { items: [pr(8)], errors: {}, partial: false } },
        ],
      }),
    );
    await inboxRow(page, 'acme/widgets#7').waitFor();
    await page.getByRole('button', { name: 'Refresh' }).click();
    const warning = page.getByRole('status', { name: 'Some sources could not be refreshed' });
    await warning.waitFor();
    expect(await warning.locator('li').allInnerTexts()).toEqual([
      'acme organization: SSO authorization required',
      'Local Tamberlow data: database is locked',
      'acme/gone: Not Found',
    ]);
    expect(await warning.innerText()).toContain('Available results are shown. Tamberlow will keep these sources selected.');
    expect(await page.locator('li.inbox-row').count()).toBe(2);
    await shot(page, 'inbox-partial');

    await warning.getByRole('button', { name: 'Retry refresh' }).click();
    await expect.poll(() => page.getByRole('alert').textContent()).toContain('Sign in with gh auth login to use GitHub.');
    expect(await page.locator('li.inbox-row').count()).toBe(2);
    await page.getByRole('alert').getByRole('button', { name: 'Try again' }).click();
    await expect.poll(() => page.locator('li.inbox-row').count()).toBe(1);
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await warning.count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('keeps the warning alone, without a clear queue, when a source failed and no rows are left', async () => {
    const failed = { 'acme/widgets': 'GitHub request failed; retry or refresh authentication.' };
    const { page, errors } = await openPage(
      bench,
      withInbox([], {
        RefreshInbox: [
          { result: { items: [], errors: failed, partial: true } },
          { result: { items: [pr(7)], errors: failed, partial: true } },
        ],
      }),
    );
    const warning = page.getByRole('status', { name: 'Some sources could not be refreshed' });
    await warning.waitFor();
    expect(await warning.locator('li').allInnerTexts()).toEqual(['acme/widgets: GitHub request failed; retry or refresh authentication.']);
    expect(await page.locator('.skeleton-row').count()).toBe(0);
    expect(await heading(page, 'Your review queue is clear').count()).toBe(0);
    expect(await page.locator('.inbox-count').count()).toBe(0);
    expect(await page.locator('.empty-state').count()).toBe(0);
    // The rows a failed source kept come with its warning.
    await warning.getByRole('button', { name: 'Retry refresh' }).click();
    await inboxRow(page, 'acme/widgets#7').waitFor();
    expect(await warning.count()).toBe(1);
    expect(await page.locator('.inbox-count').innerText()).toContain('Showing 1 open pull request');
    expect(errors).toEqual([]);
  });

  it('says on the row why an analysis could not start', async () => {
    const reason = 'Choose an installed analysis harness before starting the first analysis.';
    const { page, errors } = await openPage(bench, withInbox([pr(7)], { QueueInboxAnalysis: [{ error: reason }, { error: 'database is locked' }] }));
    const r7 = inboxRow(page, 'acme/widgets#7');
    const analyze = r7.getByRole('button', { name: 'Analyze pull request' });
    await analyze.click();
    await expect.poll(() => r7.getByRole('alert').textContent()).toBe(reason);
    expect(await analyze.getAttribute('title')).toBe(reason);
    // The next action replaces it.
    await analyze.click();
    await expect.poll(() => r7.getByRole('alert').textContent()).toBe('database is locked');
    await shot(page, 'inbox-row-error');
    expect(errors).toEqual([]);
  });

  it('queues an analysis and follows its operation events to the ready review', async () => {
    const row = pr(7);
    const queued = reviewSession('s7', { ...row, analysisStatus: 'queued' });
    const ready = reviewSession('s7', { ...row, analysisStatus: 'ready', riskLevel: 'high' }, {
      progress: reviewProgress({ total: 4, reviewed: 1, percent: 25 }),
    });
    const { page, errors } = await openPage(
      bench,
      withInbox([row, pr(8, { sessionId: 's8', analysisStatus: 'failed' })], {
        QueueInboxAnalysis: { result: { session: queued, operation: operation('op1', 's7', 'queued') } },
        GetSession: [{ error: 'persistence: not found' }, { result: ready }],
      }),
    );
    const r7 = inboxRow(page, 'acme/widgets#7');
    await r7.getByRole('button', { name: 'Analyze pull request' }).click();
    await expect.poll(() => r7.getAttribute('data-status')).toBe('queued');
    expect(await calls(page, 'QueueInboxAnalysis')).toEqual([[row.ref]]);
    expect(await page.locator('.counter').allInnerTexts()).toEqual(['1 queued']);
    await emit(page, 'tamberlow:operation:v1', operation('op1', 's7', 'running'));
    await expect.poll(() => r7.locator('.badge-status').innerText()).toBe('Analyzing');
    expect(await page.locator('.counter').allInnerTexts()).toEqual(['1 analyzing']);
    // Another session's event leaves the row alone; a failed reload is ignored.
    await emit(page, 'tamberlow:operation:v1', operation('op2', 's8', 'queued'));
    await expect.poll(() => inboxRow(page, 'acme/widgets#8').getAttribute('data-status')).toBe('queued');
    expect(await r7.getAttribute('data-status')).toBe('running');
    // Both counters, side by side.
    expect(await page.locator('.counter').allInnerTexts()).toEqual(['1 analyzing', '1 queued']);
    await emit(page, 'tamberlow:operation:v1', operation('op1', 's7', 'completed'));
    await expect.poll(() => calls(page, 'GetSession')).toEqual([['s7']]);
    expect(await r7.getAttribute('data-status')).toBe('running');
    await emit(page, 'tamberlow:operation:v1', operation('op1', 's7', 'completed'));
    await expect.poll(() => r7.getAttribute('data-status')).toBe('ready');
    expect(await r7.locator('.badge').allInnerTexts()).toEqual(['Walkthrough ready', 'High risk']);
    expect(await r7.locator('.progress').innerText()).toContain('1/4 reviewed');
    expect(await r7.getByRole('button', { name: 'Open review' }).count()).toBe(1);
    await shot(page, 'inbox-rows');
    expect(errors).toEqual([]);
  });

  it('cancels only an active operation', async () => {
    const { page } = await openPage(
      bench,
      withInbox([pr(7, { sessionId: 's7', analysisStatus: 'queued' }), pr(8, { sessionId: 's8', analysisStatus: 'running' })], {
        GetActiveAnalysisOperation: [
          { result: null },
          { result: { operation: operation('op8', 's8', 'running'), events: [] } },
        ],
        CancelOperation: { result: null },
      }),
    );
    const cancel7 = inboxRow(page, 'acme/widgets#7').getByRole('button', { name: 'Cancel queued analysis' });
    await cancel7.click();
    await expect.poll(() => cancel7.getAttribute('title')).toBe('The analysis operation is no longer active.');
    await inboxRow(page, 'acme/widgets#8').getByRole('button', { name: 'Cancel analysis' }).click();
    await expect.poll(() => calls(page, 'CancelOperation')).toEqual([['op8']]);
    expect(await calls(page, 'GetActiveAnalysisOperation')).toEqual([['s7'], ['s8']]);
    // The row waits for the operation's events.
    expect(await inboxRow(page, 'acme/widgets#8').getAttribute('data-status')).toBe('running');
  });

  it('archives a row without a session by opening it first, and shows a failure on the row too', async () => {
    const { page } = await openPage(
      bench,
      withInbox([pr(7), pr(8, { sessionId: 's8' })], {
        OpenPullRequest: { result: reviewSession('s7', pr(7)) },
        ArchiveSession: [{ result: reviewSession('s7', pr(7)) }, { error: 'review session has unfinished local work' }],
      }),
    );
    await inboxRow(page, 'acme/widgets#7').getByRole('button', { name: 'Archive review' }).click();
    await inboxRow(page, 'acme/widgets#7').waitFor({ state: 'detached' });
    expect(await calls(page, 'OpenPullRequest')).toEqual([[pr(7).ref]]);
    expect(await page.locator('main').getAttribute('data-view')).toBe('inbox');
    const r8 = inboxRow(page, 'acme/widgets#8');
    await r8.getByRole('button', { name: 'Archive review' }).click();
    await expect.poll(() => page.locator('.global-error').textContent()).toContain('review session has unfinished local work');
    expect(await r8.getByRole('button', { name: 'Analyze pull request' }).getAttribute('title')).toBe(
      'review session has unfinished local work',
    );
    expect(await calls(page, 'ArchiveSession')).toEqual([['s7'], ['s8']]);
  });

  it('opens a row on GitHub only through the link check', async () => {
    const { page } = await openPage(
      bench,
      withInbox([pr(7), pr(8, { url: 'https://evil.example/acme/widgets/pull/8' })]),
    );
    await inboxRow(page, 'acme/widgets#7').getByRole('button', { name: 'Open on GitHub' }).click();
    await inboxRow(page, 'acme/widgets#8').getByRole('button', { name: 'Open on GitHub' }).click();
    await expect.poll(() => calls(page, 'runtime.openURL')).toEqual([['https://github.com/acme/widgets/pull/7']]);
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  it('shows outside text as text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const { page, errors } = await openPage(
      bench,
      withInbox([
        pr(7, {
          title: hostile,
          labels: ['<b>bold</b>', '<script>window.__pwned=2</script>'],
          author: gitHubUser({ login: '<i>ada</i>' }),
        }),
      ]),
    );
    const row = inboxRow(page, 'acme/widgets#7');
    await row.waitFor();
    expect(await row.locator('.inbox-row-title').innerText()).toContain(hostile);
    expect(await row.innerText()).toContain('<b>bold</b>');
    expect(await row.innerText()).toContain('by @<i>ada</i>');
    expect(await page.locator('img[src="x"], b, i, script:not([src])').count()).toBe(0);
    await page.keyboard.press('Control+k');
    expect(await page.getByRole('dialog').innerText()).toContain(hostile);
    await page.keyboard.press('Escape');
    await row.click();
    // Outside text put in as markup would be in the page at once, its handlers run by the time
    // the page is idle.
    await pageIdle(page);
    expect(await page.locator('img[src="x"], script:not([src])').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    // A console error (a policy violation among them) fails the test.
    expect(errors.filter((e) => !e.includes('does not expose OpenPullRequest'))).toEqual([]);
  });
});

describe('the filters', () => {
  const rows = [
    pr(1, { labels: ['bug', 'Café'], relationships: ['selectedRepo', 'authored'], analysisStatus: 'ready' }),
    pr(2, { labels: ['Bug'], relationships: ['reviewRequested'] }),
    pr(3, { ref: pullRequestRef(3, repositoryRef('globex', 'api')), labels: ['cafe'], relationships: ['assigned'] }),
  ];

  it('come back from storage, take the rows’ spelling of a stored label and are written back', async () => {
    const { page, errors } = await openPage(bench, withInbox(rows), (c) =>
      seedStorage(c, { 'tamberlow:inbox-view': '{"relationship":"authored","label":"BUG","analysis":"everything"}' }),
    );
    await heading(page, 'Pull request inbox').waitFor();
    const trigger = (name: string) => page.getByRole('combobox', { name });
    await expect.poll(() => trigger('Label').innerText()).toBe('bug');
    expect(await trigger('Relationship').innerText()).toBe('Authored by you');
    expect(await trigger('Analysis').innerText()).toBe('All analysis states');
    expect(await page.locator('li.inbox-row').count()).toBe(1);
    expect(await inboxRow(page, 'acme/widgets#1').locator('.inbox-row-relationship').innerText()).toBe('Authored by you');
    const stored = () => page.evaluate(() => localStorage.getItem('tamberlow:inbox-view'));
    await expect.poll(stored).toBe('{"relationship":"authored","label":"bug","labelByName":true,"analysis":"all"}');

    // A drop-down choice; the organization is not stored.
    await page.getByRole('button', { name: 'All open' }).click();
    expect(await page.getByRole('button', { name: 'All open' }).getAttribute('aria-pressed')).toBe('true');
    await trigger('Organization').click();
    expect(await page.getByRole('option').allInnerTexts()).toEqual(['All organizations', 'acme', 'globex']);
    await page.getByRole('option', { name: 'globex' }).click();
    expect(await page.locator('li.inbox-row').count()).toBe(1);
    await trigger('Label').click();
    expect(await page.getByRole('option').allInnerTexts()).toEqual(['All labels', 'bug', 'cafe', 'Café']);
    await page.getByRole('option', { name: 'Café' }).click();
    await heading(page, 'No pull requests match these filters').waitFor();
    await shot(page, 'inbox-no-match');
    await expect.poll(stored).toBe('{"relationship":"all","label":"Café","labelByName":true,"analysis":"all"}');
    await page.getByRole('button', { name: 'Reset filters' }).click();
    expect(await page.locator('li.inbox-row').count()).toBe(3);

    await page.getByRole('button', { name: 'Needs my review' }).click();
    expect(await page.getByRole('button', { name: 'Needs my review' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('li.inbox-row').count()).toBe(1);
    await page.reload();
    await expect.poll(() => trigger('Relationship').innerText()).toBe('Needs your review');
    expect(errors).toEqual([]);
  });

  it('keep a label named "all" apart from all labels across a reload, and read an older file’s "all" as all labels', async () => {
    const labelled = [pr(1, { labels: ['all'] }), pr(2, { labels: ['bug'] }), pr(3)];
    const { page, errors } = await openPage(bench, withInbox(labelled), (c) =>
      seedStorage(c, { 'tamberlow:inbox-view': '{"relationship":"all","label":"all","analysis":"all"}' }),
    );
    await heading(page, 'Pull request inbox').waitFor();
    const label = page.getByRole('combobox', { name: 'Label' });
    await expect.poll(() => page.locator('li.inbox-row').count()).toBe(3);
    expect(await label.innerText()).toBe('All labels');

    await label.click();
    expect(await page.getByRole('option').allInnerTexts()).toEqual(['All labels', 'all', 'bug']);
    await page.getByRole('option', { name: 'all', exact: true }).click();
    await expect.poll(() => page.locator('li.inbox-row').count()).toBe(1);
    const stored = () => page.evaluate(() => localStorage.getItem('tamberlow:inbox-view'));
    await expect.poll(stored).toBe('{"relationship":"all","label":"all","labelByName":true,"analysis":"all"}');

    await page.reload();
    await heading(page, 'Pull request inbox').waitFor();
    await expect.poll(() => label.innerText()).toBe('all');
    await expect.poll(() => page.locator('li.inbox-row').count()).toBe(1);
    await inboxRow(page, 'acme/widgets#1').waitFor();
    expect(await stored()).toBe('{"relationship":"all","label":"all","labelByName":true,"analysis":"all"}');

    // Back to all labels, which a reload keeps too.
    await label.click();
    await page.getByRole('option', { name: 'All labels' }).click();
    await expect.poll(stored).toBe('{"relationship":"all","label":"all","labelByName":false,"analysis":"all"}');
    await page.reload();
    await heading(page, 'Pull request inbox').waitFor();
    await expect.poll(() => page.locator('li.inbox-row').count()).toBe(3);
    expect(await label.innerText()).toBe('All labels');
    expect(errors).toEqual([]);
  });

  it('read an unusable stored view as no filter', async () => {
    for (const raw of ['null', '[1]', '{"relationship":"watching","label":"nothing-has-it"}', '{oops']) {
      const { page } = await openPage(bench, withInbox(rows), (c) => seedStorage(c, { 'tamberlow:inbox-view': raw }));
      await inboxRow(page, 'acme/widgets#1').waitFor();
      expect(await page.locator('li.inbox-row').count(), raw).toBe(3);
    }
  });
});

describe('the account chip', () => {
  it('shows the login’s initial when the avatar does not load', async () => {
    const { page } = await openPage(
      bench,
      frameOperations({
        Bootstrap: { result: bootstrapState({ environmentCached: false, account: gitHubUser({ avatarUrl: 'https://127.0.0.1:9/octo.png' }) }) },
      }),
    );
    const chip = page.locator('.account-chip');
    await expect.poll(() => chip.locator('.avatar-initial').count()).toBe(1);
    expect(await chip.innerText()).toContain('O');
    expect(await chip.innerText()).toContain('Octo Reviewer');
    expect(await chip.innerText()).toContain('@octo');
    await chip.click();
    expect(await page.locator('main').getAttribute('data-view')).toBe('settings');
  });
});
