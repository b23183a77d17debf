// The review workspace's writing roads through the real App behind chromium, on the world's
// "review" scenario: pull request 7 analysed, with a review comment, and the fake gh taking the
// review and reply POSTs (their standard input kept). Each road has a world of its own.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { shot, watchErrors } from './harness';
import { realAppsOfThisFile, type BridgeCall, type RealApp } from './realapp';
import { acceptWithRationale, draftField, draftsTab, dragHead, headNumber, inspect, openDiff, posts } from './writingPage';

const start = realAppsOfThisFile();

const SEVEN = 'acme/widgets#7';
const HIGH = 'copy_name can leave the name unterminated';
const UNKNOWN = 'Nothing in the change calls gadget() yet.';
const LOW = 'widget_size grows from 3 to 4';
// The changed file whose added head lines 7 to 9 (widget_count) the diff shows.
const DRAG_PATH = 'src/widget.c';

// Opens pull request 7 from the inbox and the workspace from the brief's "Review".
async function openWorkspace(app: RealApp, page?: Page): Promise<Page> {
  const p = page ?? (await app.open());
  await p.locator(`li.inbox-row[data-pr="${SEVEN}"]`).getByRole('button', { name: 'Open review' }).click();
  await p.getByRole('button', { name: 'Review', exact: true }).click();
  await p.getByLabel('Finding walk').waitFor();
  return p;
}

const callsOf = async (app: RealApp, name: string): Promise<unknown[][]> =>
  (await app.calls()).filter((c: BridgeCall) => c.name === name).map((c) => c.args);


describe('the workspace’s writing roads through the real App', () => {
  it('keeps the high risk and the unknown accepted with their rationales over a reopen', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    const errors = watchErrors(page);
    await acceptWithRationale(page, HIGH, 'Every caller passes sizeof(dst) - 1.');
    await acceptWithRationale(page, UNKNOWN, 'gadget() is wired up in the next change.');
    await expect.poll(async () => (await callsOf(app, 'SetJudgmentDecision')).length).toBe(2);

    const again = await openWorkspace(app);
    await again.getByRole('button', { name: 'Review decision' }).click();
    const dialog = again.getByRole('dialog', { name: 'Human decision' });
    const accepted = dialog.getByLabel('Accepted tradeoffs');
    await accepted.getByText('Every caller passes sizeof(dst) - 1.').waitFor();
    await accepted.getByText('gadget() is wired up in the next change.').waitFor();
    expect(await dialog.getByLabel('Still needs your judgment').innerText()).toContain(LOW);
    expect(await dialog.getByLabel('Still needs your judgment').innerText()).not.toContain(HIGH);
    await shot(again, 'road-writing-decisions-kept');
    expect(errors).toEqual([]);
  });

  it('saves drafts from a drag, a click and none, then publishes them with the head and every anchor', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    const errors = watchErrors(page);
    await openDiff(page, DRAG_PATH);

    await dragHead(page, 7, 9);
    await draftsTab(page).getByText(`${DRAG_PATH}:7–9`, { exact: true }).waitFor();
    await draftField(page).fill('Count the widgets once.');
    await draftsTab(page).getByRole('button', { name: 'Save inline draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(1);
    // A saved draft clears the editor.
    await expect.poll(() => draftField(page).inputValue()).toBe('');

    await headNumber(page, 8).click();
    await draftsTab(page).getByText(`${DRAG_PATH}:8`, { exact: true }).waitFor();
    await draftField(page).fill('Why twelve?');
    await draftsTab(page).getByRole('button', { name: 'Save inline draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(2);
    await expect.poll(() => draftField(page).inputValue()).toBe('');

    await draftField(page).fill('Looks right overall.');
    await draftsTab(page).getByRole('button', { name: 'Save draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(3);

    const inputs = (await callsOf(app, 'SaveDraftComment')).map((a) => a[0] as Record<string, unknown>);
    const anchor = ({ kind, path, startLine, startSide, line, side }: Record<string, unknown>) => ({ kind, path, startLine, startSide, line, side });
    expect(inputs.map(anchor)).toEqual([
      { kind: 'inline', path: DRAG_PATH, startLine: 7, startSide: 'RIGHT', line: 9, side: 'RIGHT' },
      { kind: 'inline', path: DRAG_PATH, startLine: undefined, startSide: '', line: 8, side: 'RIGHT' },
      { kind: 'general', path: '', startLine: undefined, startSide: '', line: 0, side: 'RIGHT' },
    ]);

    await draftsTab(page).getByRole('button', { name: 'Preview 3 comments' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    await preview.getByText('acme/widgets #7').waitFor();
    await shot(page, 'road-writing-publish-preview');
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
    await draftsTab(page).getByText('Published from Tamberlow').waitFor();
    await expect(preview.count()).resolves.toBe(0);

    const [sent] = await posts(app, /\/pulls\/7\/reviews$/);
    expect(sent.commit_id).toBe(app.world.pullRequest.headSha);
    expect(sent.event).toBe('COMMENT');
    expect(sent.body).toContain('Looks right overall.');
    expect(sent.comments).toEqual([
      expect.objectContaining({ path: DRAG_PATH, start_line: 7, start_side: 'RIGHT', line: 9, side: 'RIGHT', body: 'Count the widgets once.' }),
      expect.objectContaining({ path: DRAG_PATH, line: 8, side: 'RIGHT', body: 'Why twelve?' }),
    ]);
    expect((sent.comments as Array<Record<string, unknown>>)[1]).not.toHaveProperty('start_line');
    const published = draftsTab(page).locator('.writing-item');
    for (const body of ['Count the widgets once.', 'Why twelve?', 'Looks right overall.']) {
      await published.filter({ hasText: body }).first().waitFor();
    }
    await expect.poll(async () => (await callsOf(app, 'RefreshPullRequestContext')).length).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });

  it('drafts an earlier confirmation put on GitHub show published when they are confirmed again', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    const body = 'Looks right overall.';
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await draftField(page).fill(body);
    await draftsTab(page).getByRole('button', { name: 'Save draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(1);

    // GitHub takes the review, but gh fails before its answer arrives.
    await app.control('unansweredReview', { body });
    await draftsTab(page).getByRole('button', { name: 'Preview 1 comment' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
    await preview.getByRole('alert').filter({ hasText: 'Bad Gateway' }).waitFor();

    // The reviewer goes back to the drafts and publishes them again: GitHub has them already, so
    // nothing is sent, the preview closes and the draft shows published.
    await preview.getByRole('button', { name: 'Keep editing' }).click();
    await expect(preview.waitFor({ state: 'detached' })).resolves.toBeUndefined();
    await draftsTab(page).getByRole('button', { name: 'Preview 1 comment' }).click();
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
    await draftsTab(page).getByText('Published from Tamberlow').waitFor();
    await expect(preview.count()).resolves.toBe(0);
    await draftsTab(page).locator('.writing-item').filter({ hasText: body }).getByRole('button', { name: 'Open on GitHub' }).waitFor();
    await expect(draftsTab(page).getByRole('button', { name: 'Edit draft' }).count()).resolves.toBe(0);
    expect(await posts(app, /\/pulls\/7\/reviews$/)).toHaveLength(1);

    // That preview confirmed once more answers the same drafts.
    const confirms = await callsOf(app, 'ConfirmPublish');
    expect(confirms).toHaveLength(2);
    const [token, digest] = confirms[1] as [string, string];
    const again = (await app.call('ConfirmPublish', token, digest)) as Array<{ body: string; status: string }>;
    expect(again.map((c) => [c.body, c.status])).toEqual([[body, 'published']]);
    expect(await posts(app, /\/pulls\/7\/reviews$/)).toHaveLength(1);
  });

  it('a wider review after an earlier one GitHub has sends nothing, says what was not sent and shows what is published', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    const errors = watchErrors(page);
    const first = 'Looks right overall.';
    const second = 'Why twelve?';
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await draftField(page).fill(first);
    await draftsTab(page).getByRole('button', { name: 'Save draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(1);

    // GitHub takes the review of the first draft, but gh fails before its answer arrives.
    await app.control('unansweredReview', { body: first });
    await draftsTab(page).getByRole('button', { name: 'Preview 1 comment' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
    await preview.getByRole('alert').filter({ hasText: 'Bad Gateway' }).waitFor();
    await preview.getByRole('button', { name: 'Keep editing' }).click();
    await preview.waitFor({ state: 'detached' });

    // A second draft joins the first in one review: only the first is on GitHub.
    await draftField(page).fill(second);
    await draftsTab(page).getByRole('button', { name: 'Save draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(2);
    await draftsTab(page).getByRole('button', { name: 'Preview 2 comments' }).click();
    await preview.getByText(second).waitFor();
    const reads = (await callsOf(app, 'GetSession')).length;
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();

    // The confirmation claims nothing it did not send: the preview closes, the banner says what
    // was not sent, and the session read again shows the first published and the second a draft.
    await page
      .locator('.workspace-error')
      .getByText(
        'an earlier confirmation already published part of this review on GitHub; not sent: 1 general comment; make a new preview to send the rest',
      )
      .waitFor();
    await expect(preview.count()).resolves.toBe(0);
    await expect.poll(async () => (await callsOf(app, 'GetSession')).length).toBeGreaterThan(reads);
    await draftsTab(page).locator('.writing-item').filter({ hasText: first }).getByRole('button', { name: 'Open on GitHub' }).waitFor();
    await draftsTab(page).locator('.writing-item').filter({ hasText: second }).getByRole('button', { name: 'Edit draft' }).waitFor();
    await expect(draftsTab(page).getByRole('button', { name: 'Edit draft' }).count()).resolves.toBe(1);
    expect(await posts(app, /\/pulls\/7\/reviews$/)).toHaveLength(1);
    // The rest is ready to preview again.
    await draftsTab(page).getByRole('button', { name: 'Preview 1 comment' }).waitFor();
    await shot(page, 'road-writing-published-in-part');
    expect(errors).toEqual([]);
  });

  it('a publication GitHub did not make is previewed again at once and sent with one confirmation', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    const errors = watchErrors(page);
    const body = 'Looks right overall.';
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await draftField(page).fill(body);
    await draftsTab(page).getByRole('button', { name: 'Save draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(1);
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    const confirm = preview.getByRole('button', { name: 'Confirm publish comments' });
    const reviewPosts = async () => (await posts(app, /\/pulls\/7\/reviews$/)).length;

    // 1. gh cannot reach GitHub: the confirmation fails with gh's words and the preview stays.
    await app.control('reviewPostFails', { fails: true });
    await draftsTab(page).getByRole('button', { name: 'Preview 1 comment' }).click();
    await confirm.click();
    const unreachable = preview.getByRole('alert').filter({
      hasText: 'Publishing could not be confirmed locally. Refresh the pull request on GitHub before retrying: ',
    });
    await unreachable.filter({ hasText: 'error connecting to api.github.com' }).waitFor();
    expect(await reviewPosts()).toBe(1);

    // 2. A new preview never shows an earlier preview's error.
    await preview.getByRole('button', { name: 'Keep editing' }).click();
    await preview.waitFor({ state: 'detached' });
    await draftsTab(page).getByRole('button', { name: 'Preview 1 comment' }).click();
    await preview.getByText(body).waitFor();
    await expect(preview.getByRole('alert').count()).resolves.toBe(0);
    // Its confirmation learns from GitHub that the first was never created, and tries once more.
    await confirm.click();
    await expect.poll(reviewPosts).toBe(2);
    await unreachable.waitFor();

    // 3. GitHub is reachable again: the confirmation learns that GitHub did not publish the
    // review, sends nothing, and a fresh preview of the same drafts shows at once.
    await app.control('reviewPostFails', { fails: false });
    await confirm.click();
    await preview
      .getByRole('alert')
      .getByText(
        'GitHub did not publish the review; its drafts can be published again. This new preview holds the same drafts: confirm it to publish them.',
      )
      .waitFor();
    await expect.poll(async () => (await callsOf(app, 'PreparePublish')).length).toBe(3);
    await preview.getByText(body).waitFor();
    expect(await reviewPosts()).toBe(2);
    const [, , consumed] = await callsOf(app, 'ConfirmPublish');
    await shot(page, 'road-writing-previewed-again');

    // 4. One click on its confirmation sends it, once.
    await confirm.click();
    await draftsTab(page).getByText('Published from Tamberlow').waitFor();
    await expect(preview.count()).resolves.toBe(0);
    expect(await reviewPosts()).toBe(3);
    const confirms = await callsOf(app, 'ConfirmPublish');
    expect(confirms).toHaveLength(4);
    expect(confirms[3]).not.toEqual(consumed);
    await draftsTab(page).locator('.writing-item').filter({ hasText: body }).getByRole('button', { name: 'Open on GitHub' }).waitFor();
    expect(errors).toEqual([]);
  });

  it('replies on the existing thread: the reply is posted and that thread’s draft cleared', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    await page.getByRole('button', { name: 'View file diff' }).first().click();
    const thread = page.locator('diffs-container .review-thread').first();
    await thread.waitFor();
    await thread.getByRole('button', { name: 'Reply' }).click();
    await thread.getByLabel('Reply').fill('  Fixed in the next push.  ');
    await thread.getByRole('button', { name: 'Review reply' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish thread reply?' });
    await preview.getByText('Fixed in the next push.').waitFor();
    await preview.getByRole('button', { name: 'Confirm reply' }).click();
    await expect(preview.waitFor({ state: 'detached' })).resolves.toBeUndefined();
    const [sent] = await posts(app, /\/replies$/);
    expect(sent.body).toBe('Fixed in the next push.');
    await expect(thread.getByLabel('Reply').count()).resolves.toBe(0);
    await thread.getByRole('button', { name: 'Reply' }).click();
    await expect(thread.getByLabel('Reply').inputValue()).resolves.toBe('');
  });

  it('gives the focus back to "Review decision" when a "Request changes" preview opened from the decision dialog is closed with Escape', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    const errors = watchErrors(page);
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await draftField(page).fill('Terminate the copied name.');
    await draftsTab(page).getByRole('button', { name: 'Save draft' }).click();
    await expect.poll(async () => (await callsOf(app, 'SaveDraftComment')).length).toBe(1);

    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.getByRole('button', { name: 'Request changes' }).click();
    const preview = page.getByRole('dialog', { name: 'Request changes?' });
    await preview.getByText('Terminate the copied name.').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const focused = () => page.evaluate(() => document.activeElement?.closest('[role="dialog"]')?.getAttribute('aria-label') ?? '');
    await expect.poll(focused).toBe('Request changes?');

    await page.keyboard.press('Escape');
    await preview.waitFor({ state: 'detached' });
    await expect.poll(async () => (await callsOf(app, 'DiscardPublishPreview')).length).toBe(1);
    await expect
      .poll(() => page.evaluate(() => (document.activeElement as HTMLElement | null)?.innerText?.trim() ?? ''))
      .toBe('Review decision');
    // Nothing was published.
    expect(await posts(app, /\/pulls\/7\/reviews$/)).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('approves once every finding is accepted, and the inbox shows without the pull request', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    await acceptWithRationale(page, HIGH, 'Every caller passes sizeof(dst) - 1.');
    await acceptWithRationale(page, UNKNOWN, 'gadget() is wired up in the next change.');
    await inspect(page, LOW);
    await page.getByLabel('Your decision').getByRole('button', { name: 'Accept tradeoff' }).click();
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.getByText('No decision-critical findings remain. Confirm the external signals, then approve.').waitFor();
    await dialog.getByRole('button', { name: 'Approve', exact: true }).click();
    const preview = page.getByRole('dialog', { name: 'Approve pull request?' });
    await preview.getByRole('button', { name: 'Confirm approve pull request' }).click();
    await page.locator('li.inbox-row').first().waitFor();
    await expect(page.locator(`li.inbox-row[data-pr="${SEVEN}"]`).count()).resolves.toBe(0);
    const [sent] = await posts(app, /\/pulls\/7\/reviews$/);
    expect(sent.event).toBe('APPROVE');
    expect(sent.commit_id).toBe(app.world.pullRequest.headSha);
  });
});
