// The review workspace's writing side in Debian's chromium, on the test page, over scripted
// application operations: decisions and their rationale, the decision dialog, the publish and
// thread-reply previews with their confirmations, and leaving with a preview held.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { fakeCalls, installFakeShell, launchChromium, pageIdle, serveDist, settle, shot, type FakeOperations, type Served } from '../harness';
import { openCodePage, pagesDir, reviewComment, show } from './fixtures';
import { A_LINES, aPatch, changedFiles, diffFile, draft, fileContent, findings, publishPreview, session } from './workspace-fixtures';

let chromium: Browser;
let served: Served;
let context: BrowserContext | undefined;

beforeAll(async () => {
  chromium = await launchChromium();
  served = await serveDist({ dir: pagesDir() });
});
afterAll(async () => {
  await served?.close();
  await chromium?.close();
});
afterEach(async () => {
  await context?.close();
  context = undefined;
});

const replyPreview = {
  token: 'rtok',
  digest: 'rdig',
  repository: 'acme/widgets',
  number: 7,
  headSha: 'abc',
  rootCommentId: 101,
  rootAuthor: 'octo',
  path: 'src/a.ts',
  body: 'Thanks, fixed',
  expiresAt: '',
};

const defaults: FakeOperations = {
  GetChangedFiles: { result: changedFiles },
  GetDiff: { result: diffFile('src/a.ts', aPatch) },
  GetFile: { result: fileContent('src/a.ts', 'head', A_LINES) },
  SetJudgmentDecision: { result: session() },
  RefreshPullRequestContext: { result: session() },
  DiscardPublishPreview: { result: null },
  DiscardThreadReplyPreview: { result: null },
};

async function openWriting(
  operations: FakeOperations = {},
  options: { session?: unknown; initialFinding?: string } = {},
): Promise<Page> {
  context = await chromium.newContext({ viewport: { width: 1440, height: 900 } });
  await installFakeShell(context, { ...defaults, ...operations });
  const page = await openCodePage(context, served.origin, served.revisionPath);
  await show(page, {
    kind: 'writing',
    session: options.session ?? session({ comments: [draft('d1')] }),
    findings,
    initialFinding: options.initialFinding ?? 'risk:r1',
    initialChapter: 'c1',
  });
  return page;
}

const calls = async (page: Page, name: string) => (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);
const banner = (page: Page) => page.locator('.workspace-error');
const events = (page: Page) => page.evaluate(() => window.codePage.events);
const heading = (page: Page) => page.locator('.workspace-main h2').first();

// Every finding of the fixtures accepted with a note: nothing is left open.
const allAccepted = ['risk:r1', 'unknown:u9', 'judgment:j1'].map((findingId) => ({
  sessionId: 's1',
  findingId,
  disposition: 'accepted',
  note: `fine: ${findingId}`,
  updatedAt: '',
}));

describe('the rationale form', () => {
  it('keeps a blank rationale unconfirmable, counts code points, sends the trimmed note and keeps the acceptance on failure, until a retry saves it', async () => {
    const page = await openWriting({ SetJudgmentDecision: [{ error: 'disk full' }, { result: session() }, { result: session() }] });
    const section = page.getByLabel('Your decision');
    await section.getByRole('button', { name: 'Accept with rationale' }).click();
    const field = section.getByLabel('Why can this be approved?');
    const confirm = section.getByRole('button', { name: 'Confirm acceptance' });
    await field.fill('   ');
    await expect(confirm.isDisabled()).resolves.toBe(true);
    // 499 letters and an emoji are 500 code points; a 501st cannot be typed.
    await field.fill('x'.repeat(499) + '😀');
    await field.press('End');
    await field.pressSequentially('y');
    const value = await field.inputValue();
    expect([...value].length).toBe(500);
    expect(value.endsWith('😀')).toBe(true);
    await field.fill('  guarded by the retry limit  ');
    await shot(page, 'writing-rationale-form');
    await confirm.click();
    await expect.poll(() => calls(page, 'SetJudgmentDecision')).toEqual([['s1', 'risk:r1', 'accepted', 'guarded by the retry limit']]);
    await banner(page).getByText('The decision could not be saved locally: disk full').waitFor();
    // The optimistic entry stays: the finding reads accepted with its note.
    await section.getByRole('button', { name: 'Accepted as tradeoff' }).waitFor();
    await section.getByText('guarded by the retry limit').waitFor();

    // Recorded again (undone, then accepted anew), the decision is saved: the error it left goes.
    await section.getByRole('button', { name: 'Accepted as tradeoff' }).click();
    await expect.poll(() => calls(page, 'SetJudgmentDecision')).toHaveLength(2);
    await expect.poll(() => banner(page).count()).toBe(0);
    await section.getByRole('button', { name: 'Accept with rationale' }).click();
    await field.fill('guarded by the retry limit');
    await confirm.click();
    await expect.poll(() => calls(page, 'SetJudgmentDecision')).toHaveLength(3);
    await section.getByRole('button', { name: 'Accepted as tradeoff' }).waitFor();
    expect(await banner(page).count()).toBe(0);
  });

  it('shows a stored acceptance of a high risk with a note as accepted and counts it in the decision dialog', async () => {
    const stored = session({
      comments: [draft('d1')],
      decisions: [{ sessionId: 's1', findingId: 'risk:r1', disposition: 'accepted', note: 'known limit', updatedAt: '' }],
    });
    const page = await openWriting({}, { session: stored });
    await page.getByLabel('Your decision').getByRole('button', { name: 'Accepted as tradeoff' }).waitFor();
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.getByText('1/3').waitFor();
    await dialog.getByLabel('Accepted tradeoffs').getByText('known limit').waitFor();
    await shot(page, 'writing-decision-dialog');
  });
});

describe('the decision dialog', () => {
  it('shows a refusal of PrepareReview in the dialog, which stays open', async () => {
    const refusal = 'request changes needs a general draft with a body';
    const page = await openWriting({ PrepareReview: { error: refusal } });
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.getByRole('button', { name: 'Request changes' }).click();
    await expect.poll(() => calls(page, 'PrepareReview')).toEqual([['s1', ['d1'], 'REQUEST_CHANGES']]);
    await dialog.getByRole('alert').getByText(refusal).waitFor();
    await expect(dialog.isVisible()).resolves.toBe(true);
  });

  it('opens on the summary finding', async () => {
    const page = await openWriting({}, { initialFinding: '__summary__' });
    await page.getByRole('dialog', { name: 'Human decision' }).getByText('Can this PR be approved?').waitFor();
  });
});

describe('the previews', () => {
  it('keeps the publish preview when its confirmation fails, with the prefix', async () => {
    const page = await openWriting({ PreparePublish: { result: publishPreview('COMMENT') }, ConfirmPublish: { error: 'token used' } });
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await page.getByRole('button', { name: 'Preview 1 comment' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    await preview.getByText('acme/widgets #7').waitFor();
    await preview.getByText('General review comment').waitFor();
    await shot(page, 'writing-publish-preview');
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
    await expect.poll(() => calls(page, 'ConfirmPublish')).toEqual([['tok-COMMENT', 'dig']]);
    await preview
      .getByText('Publishing could not be confirmed locally. Refresh the pull request on GitHub before retrying: token used')
      .waitFor();
    await expect(preview.isVisible()).resolves.toBe(true);
  });

  it('previews the same drafts again when the confirmation sent nothing, and its confirmation publishes', async () => {
    const page = await openWriting({
      PreparePublish: { result: publishPreview('COMMENT') },
      ConfirmPublish: [{ error: 'publish confirmation is invalid or expired' }, { result: [] }],
    });
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await page.getByRole('button', { name: 'Preview 1 comment' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
    await preview
      .getByRole('alert')
      .getByText('publish confirmation is invalid or expired. This new preview holds the same drafts: confirm it to publish them.')
      .waitFor();
    await expect.poll(() => calls(page, 'PreparePublish')).toEqual([
      ['s1', ['d1']],
      ['s1', ['d1']],
    ]);
    await preview.getByRole('button', { name: 'Confirm publish comments' }).click();
    await preview.waitFor({ state: 'detached' });
    await expect(calls(page, 'ConfirmPublish')).resolves.toHaveLength(2);
    await expect(banner(page).count()).resolves.toBe(0);
  });

  it('closes the preview an earlier confirmation published in part, says what was not sent and reads the session again', async () => {
    const said = 'an earlier confirmation already published part of this review on GitHub; not sent: the approval; make a new preview to send the rest';
    const page = await openWriting({
      PrepareReview: { result: publishPreview('APPROVE') },
      ConfirmPublish: { error: said },
      GetSession: { result: session({ comments: [] }) },
    }, { session: session({ comments: [draft('d1')], decisions: allAccepted }) });
    await page.getByRole('button', { name: 'Review decision' }).click();
    await page.getByRole('dialog', { name: 'Human decision' }).getByRole('button', { name: 'Approve', exact: true }).click();
    const preview = page.getByRole('dialog', { name: 'Approve pull request?' });
    await preview.getByRole('button', { name: 'Confirm approve pull request' }).click();
    await banner(page).getByText(said).waitFor();
    await expect(preview.count()).resolves.toBe(0);
    await expect.poll(() => calls(page, 'GetSession')).toEqual([['s1']]);
    await expect(calls(page, 'PrepareReview')).resolves.toHaveLength(1);
    expect(await events(page)).not.toContain('approved');
  });

  it('closes the reply preview when its confirmation fails, with the prefix', async () => {
    const page = await openWriting({ PrepareThreadReply: { result: replyPreview }, ConfirmThreadReply: { error: 'gone' } });
    await page.getByRole('button', { name: 'Full diff' }).click();
    const thread = page.locator('.review-thread').first();
    await thread.getByRole('button', { name: 'Reply' }).click();
    // The composer holds 65536 code points: an emoji counts once, and what comes after is cut.
    await thread.getByLabel('Reply').fill('x'.repeat(65535) + '😀y');
    const long = await thread.getByLabel('Reply').inputValue();
    expect([[...long].length, long.endsWith('x😀')]).toEqual([65536, true]);
    await thread.getByLabel('Reply').fill('  Thanks, fixed  ');
    await thread.getByRole('button', { name: 'Review reply' }).click();
    await expect.poll(() => calls(page, 'PrepareThreadReply')).toEqual([['s1', 101, 'Thanks, fixed']]);
    const preview = page.getByRole('dialog', { name: 'Publish thread reply?' });
    await preview.getByText('Reply to @octo').waitFor();
    await shot(page, 'writing-reply-preview');
    await preview.getByRole('button', { name: 'Confirm reply' }).click();
    await banner(page)
      .getByText(
        'Reply publication could not be confirmed locally. Check the GitHub thread, then review the reply again before retrying: gone',
      )
      .waitFor();
    await expect(preview.count()).resolves.toBe(0);
  });

  it('discards a held preview on leaving, but not one being confirmed', async () => {
    const page = await openWriting({ PreparePublish: { result: publishPreview('COMMENT') } });
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await page.getByRole('button', { name: 'Preview 1 comment' }).click();
    await page.getByRole('dialog', { name: 'Publish comments?' }).waitFor();
    await show(page, { kind: 'none' });
    await expect.poll(() => calls(page, 'DiscardPublishPreview')).toEqual([['tok-COMMENT']]);
    await context?.close();

    const deferred = await openWriting({ PreparePublish: { result: publishPreview('COMMENT') }, ConfirmPublish: { deferred: true } });
    await deferred.getByRole('tab', { name: 'Drafts' }).click();
    await deferred.getByRole('button', { name: 'Preview 1 comment' }).click();
    await deferred.getByRole('dialog', { name: 'Publish comments?' }).getByRole('button', { name: 'Confirm publish comments' }).click();
    await expect.poll(() => calls(deferred, 'ConfirmPublish')).toHaveLength(1);
    await show(deferred, { kind: 'none' });
    await settle(deferred, 'ConfirmPublish', 0, { result: [] });
    await pageIdle(deferred);
    await expect(calls(deferred, 'DiscardPublishPreview')).resolves.toEqual([]);
  });
});

describe('drafts on picked lines', () => {
  it('turns a drag over the file view into an inline draft sent with its start, and a general draft without a place', async () => {
    const saved = draft('d2', { kind: 'inline', path: 'src/a.ts', startLine: 4, startSide: 'RIGHT', line: 6, side: 'RIGHT' });
    const page = await openWriting({ SaveDraftComment: [{ result: saved }, { result: draft('d3') }] });
    await page.getByLabel('Evidence').getByRole('button', { name: 'Open surrounding code' }).click();
    const line = (n: number) => page.getByRole('button', { name: `Comment on head line ${n}`, exact: true });
    await line(6).waitFor();
    // From 6 up to 4, released away from the line numbers.
    await line(6).hover();
    await page.mouse.down();
    await line(5).hover();
    await line(4).hover();
    await page.locator('.code-panel-head').hover();
    await page.mouse.up();
    const tab = page.getByLabel('Review drafts');
    await tab.getByText('src/a.ts:4–6').waitFor();
    await tab.getByRole('textbox', { name: 'Draft', exact: true }).fill('  Check the bounds  ');
    await tab.getByRole('button', { name: 'Save inline draft' }).click();
    await expect.poll(() => calls(page, 'SaveDraftComment')).toEqual([
      [
        {
          id: '',
          sessionId: 's1',
          chapterId: 'c1',
          kind: 'inline',
          body: 'Check the bounds',
          path: 'src/a.ts',
          startLine: 4,
          startSide: 'RIGHT',
          line: 6,
          side: 'RIGHT',
        },
      ],
    ]);
    // The new draft joins the selection.
    await tab.getByRole('button', { name: 'Preview 2 comments' }).waitFor();
    await tab.getByRole('textbox', { name: 'Draft', exact: true }).fill('Overall fine');
    await tab.getByRole('button', { name: 'Save draft' }).click();
    await expect.poll(async () => (await calls(page, 'SaveDraftComment'))[1]).toEqual([
      { id: '', sessionId: 's1', chapterId: 'c1', kind: 'general', body: 'Overall fine', path: '', startSide: '', line: 0, side: 'RIGHT' },
    ]);
  });

  it('turns clicks and drags over the diff line numbers into draft targets by side', async () => {
    const page = await openWriting({ SaveDraftComment: { result: draft('d2', { kind: 'inline', path: 'src/a.ts', line: 2, side: 'LEFT' }) } });
    await page.getByRole('button', { name: 'Full diff' }).click();
    const number = (line: number, type: string) =>
      page.locator(`diffs-container [data-gutter] [data-column-number="${line}"][data-line-type="${type}"]`);
    await number(2, 'change-deletion').waitFor();
    const tab = page.getByLabel('Review drafts');
    const drag = async (from: ReturnType<typeof number>, to: ReturnType<typeof number>) => {
      await from.hover();
      await page.mouse.down();
      await to.hover();
      await page.mouse.up();
    };
    // Each gesture and the location text of the target it leaves.
    const cases: Array<[string, () => Promise<void>, string]> = [
      ['a click on a deleted line', () => number(2, 'change-deletion').click(), 'src/a.ts:2'],
      ['an added line down to a context line', () => drag(number(2, 'change-addition'), number(3, 'context')), 'src/a.ts:2–3'],
      ['a context line up to an added line', () => drag(number(3, 'context'), number(2, 'change-addition')), 'src/a.ts:2–3'],
      ['a deleted line to an added line', () => drag(number(2, 'change-deletion'), number(2, 'change-addition')), 'src/a.ts:2 LEFT–2 RIGHT'],
    ];
    for (const [, gesture, location] of cases) {
      await gesture();
      await tab.getByText(location, { exact: true }).waitFor();
      await tab.getByRole('button', { name: 'Make this a general comment' }).click();
    }
    await number(2, 'change-deletion').click();
    await tab.getByRole('textbox', { name: 'Draft', exact: true }).fill('Why was zero kept?');
    await tab.getByRole('button', { name: 'Save inline draft' }).click();
    await expect.poll(() => calls(page, 'SaveDraftComment')).toEqual([
      [{ id: '', sessionId: 's1', chapterId: 'c1', kind: 'inline', body: 'Why was zero kept?', path: 'src/a.ts', startSide: '', line: 2, side: 'LEFT' }],
    ]);
  });

  it('seeds "Draft comment" only into an empty draft', async () => {
    const page = await openWriting();
    await page.getByLabel('Your decision').getByRole('button', { name: 'Draft comment' }).click();
    const field = page.getByLabel('Review drafts').getByRole('textbox', { name: 'Draft', exact: true });
    await expect.poll(() => field.inputValue()).toMatch(/^Please address this review judgment:\n\nOff by one\n\n/);
    // What is typed starts on a line of its own, a blank line below the finding's text.
    await expect(field.inputValue()).resolves.toMatch(/[^\n]\n\n$/);
    await field.fill('Mine');
    await page.getByLabel('Your decision').getByRole('button', { name: 'Draft comment' }).click();
    await expect(field.inputValue()).resolves.toBe('Mine');
  });
});

describe('forms opened for typing', () => {
  const note = { id: 'n1', sessionId: 's1', chapterId: '', body: 'Ask about the limit', createdAt: '', updatedAt: '' };
  const fileLine = (page: Page, n: number) => page.getByRole('button', { name: `Comment on head line ${n}`, exact: true });
  const diffNumber = (page: Page, line: number, type: string) =>
    page.locator(`diffs-container [data-gutter] [data-column-number="${line}"][data-line-type="${type}"]`);
  // Each way of opening an editor, the window's width, the field that must hold the focus
  // (found by its name inside the panel named) and what it holds before the typing.
  const cases: Array<{ name: string; width: number; open: (page: Page) => Promise<void>; panel: string; field: string; before: string | RegExp }> = [
    {
      name: 'a drag over the file view’s line numbers',
      width: 1440,
      panel: 'Review drafts',
      field: 'Draft',
      before: '',
      open: async (page) => {
        await page.getByLabel('Evidence').getByRole('button', { name: 'Open surrounding code' }).click();
        await fileLine(page, 6).hover();
        await page.mouse.down();
        await fileLine(page, 5).hover();
        await fileLine(page, 4).hover();
        await page.mouse.up();
      },
    },
    {
      name: 'a drag over the diff’s line numbers on a narrow window, into the tools dialog',
      width: 1000,
      panel: 'Review drafts',
      field: 'Draft',
      before: '',
      open: async (page) => {
        await page.getByRole('button', { name: 'Full diff' }).click();
        await diffNumber(page, 2, 'change-addition').hover();
        await page.mouse.down();
        await diffNumber(page, 3, 'context').hover();
        await page.mouse.up();
        await page.getByRole('dialog', { name: 'Review tools' }).waitFor();
      },
    },
    {
      name: 'a click on a diff line number',
      width: 1440,
      panel: 'Review drafts',
      field: 'Draft',
      before: '',
      open: async (page) => {
        await page.getByRole('button', { name: 'Full diff' }).click();
        await diffNumber(page, 2, 'change-deletion').click();
      },
    },
    {
      name: '"Draft comment", after its seed',
      width: 1440,
      panel: 'Review drafts',
      field: 'Draft',
      before: /^Please address this review judgment:\n\nOff by one\n\n/,
      open: (page) => page.getByLabel('Your decision').getByRole('button', { name: 'Draft comment' }).click(),
    },
    {
      name: '"Edit draft"',
      width: 1440,
      panel: 'Review drafts',
      field: 'Draft',
      before: 'Body of d1',
      open: async (page) => {
        await page.getByRole('tab', { name: 'Drafts' }).click();
        await page.getByLabel('Review drafts').getByRole('button', { name: 'Edit draft' }).click();
      },
    },
    {
      name: '"Edit note"',
      width: 1440,
      panel: 'Private notes',
      field: 'Note',
      before: 'Ask about the limit',
      open: async (page) => {
        await page.getByRole('tab', { name: 'Notes' }).click();
        await page.getByLabel('Private notes').getByRole('button', { name: 'Edit note' }).click();
      },
    },
  ];
  for (const c of cases) {
    it(`gives the editor the focus after ${c.name}, and what is typed goes into it after its text`, async () => {
      context = await chromium.newContext({ viewport: { width: c.width, height: 900 } });
      await installFakeShell(context, defaults);
      const page = await openCodePage(context, served.origin, served.revisionPath);
      await show(page, {
        kind: 'writing',
        session: session({ comments: [draft('d1')], notes: [note] }),
        findings,
        initialFinding: 'risk:r1',
        initialChapter: 'c1',
      });
      await c.open(page);
      const field = page.getByLabel(c.panel).getByRole('textbox', { name: c.field, exact: true });
      await field.waitFor();
      await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
      const before = await field.inputValue();
      if (typeof c.before === 'string') expect(before).toBe(c.before);
      else expect(before).toMatch(c.before);
      await page.keyboard.type(' typed');
      await expect(field.inputValue()).resolves.toBe(before + ' typed');
    });
  }
});

describe('confirmed publications', () => {
  it('replaces the published drafts, clears the selection, refreshes the pull request and stays', async () => {
    const published = draft('d1', { status: 'published', githubUrl: 'https://github.com/acme/widgets/pull/7#issuecomment-9' });
    const page = await openWriting({
      PreparePublish: { result: publishPreview('COMMENT') },
      ConfirmPublish: { result: [published] },
      RefreshPullRequestContext: { deferred: true },
    });
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await page.getByRole('button', { name: 'Preview 1 comment' }).click();
    await page.getByRole('dialog', { name: 'Publish comments?' }).getByRole('button', { name: 'Confirm publish comments' }).click();
    await expect.poll(() => calls(page, 'RefreshPullRequestContext')).toEqual([['s1']]);
    const tab = page.getByLabel('Review drafts');
    // The returned record replaced the draft: it is listed as published, no draft is left.
    await tab.getByText('Published from Tamberlow').waitFor();
    await tab.getByText('Body of d1').waitFor();
    await expect(tab.getByRole('button', { name: /^Preview/ }).count()).resolves.toBe(0);
    await expect(page.getByRole('dialog', { name: 'Publish comments?' }).count()).resolves.toBe(0);
    await settle(page, 'RefreshPullRequestContext', 0, { result: session({ comments: [published] }) });
    await tab.getByText('Body of d1').waitFor();
    expect(await events(page)).not.toContain('approved');
    expect(await calls(page, 'DiscardPublishPreview')).toEqual([]);
  });

  it('hands a confirmed approval to the shell without refreshing', async () => {
    const page = await openWriting(
      { PrepareReview: { result: publishPreview('APPROVE') }, ConfirmPublish: { result: [] } },
      { session: session({ comments: [draft('d1')], decisions: allAccepted }) },
    );
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.getByText('No decision-critical findings remain. Confirm the external signals, then approve.').waitFor();
    await dialog.getByRole('button', { name: 'Approve', exact: true }).click();
    await expect.poll(() => calls(page, 'PrepareReview')).toEqual([['s1', ['d1'], 'APPROVE']]);
    const preview = page.getByRole('dialog', { name: 'Approve pull request?' });
    await preview.getByText('approve', { exact: true }).waitFor();
    await expect(dialog.count()).resolves.toBe(0);
    await preview.getByRole('button', { name: 'Confirm approve pull request' }).click();
    await expect.poll(() => events(page)).toContain('approved');
    expect(await calls(page, 'RefreshPullRequestContext')).toEqual([]);
  });

  it('appends a confirmed reply to its thread, clears that thread\'s draft and refreshes', async () => {
    const reply = reviewComment(106, { replyToId: 101, body: 'Thanks, fixed', createdAt: '2026-01-03T00:00:00Z' });
    const page = await openWriting({
      PrepareThreadReply: { result: replyPreview },
      ConfirmThreadReply: { result: reply },
      RefreshPullRequestContext: { deferred: true },
    });
    await page.getByRole('button', { name: 'Full diff' }).click();
    const thread = page.locator('.review-thread').filter({ hasText: 'Is this right?' });
    await thread.getByRole('button', { name: 'Reply' }).click();
    await thread.getByLabel('Reply').fill('Thanks, fixed');
    await thread.getByRole('button', { name: 'Review reply' }).click();
    await page.getByRole('dialog', { name: 'Publish thread reply?' }).getByRole('button', { name: 'Confirm reply' }).click();
    await expect.poll(() => calls(page, 'ConfirmThreadReply')).toEqual([['rtok', 'rdig']]);
    await expect.poll(() => calls(page, 'RefreshPullRequestContext')).toEqual([['s1']]);
    await thread.getByText('2 messages').waitFor();
    await expect(thread.getByLabel('Reply').count()).resolves.toBe(0);
    // Opened again, the composer is empty.
    await thread.getByRole('button', { name: 'Reply' }).click();
    await expect(thread.getByLabel('Reply').inputValue()).resolves.toBe('');
    await settle(page, 'RefreshPullRequestContext', 0, { error: 'offline' });
    await banner(page).getByText('Reply published on GitHub, but Tamberlow could not refresh the conversation: offline').waitFor();
  });
});

describe('moving on from the decision dialog', () => {
  it('reanalyzes a stale session: StartAnalysis, the session queued, back to the overview', async () => {
    const page = await openWriting({ StartAnalysis: { result: { id: 'op1' } } }, { session: session({ comments: [draft('d1')], isStale: true }) });
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.getByText(/^This PR changed since it was analyzed\./).waitFor();
    await expect(dialog.getByRole('button', { name: 'Request changes' }).getAttribute('title')).resolves.toBe(
      'Reanalyze the latest revision before requesting changes.',
    );
    await dialog.getByRole('button', { name: 'Reanalyze latest revision' }).click();
    await expect.poll(() => calls(page, 'StartAnalysis')).toEqual([['s1']]);
    await expect.poll(() => events(page)).toContain('back');
    expect(await events(page)).toContainEqual({ sync: 's1', analysisStatus: 'queued' });
    await expect(dialog.count()).resolves.toBe(0);
  });

  it('moves to a finding with "Inspect" and "Continue review", even to the current one from the diff', async () => {
    const page = await openWriting();
    await expect.poll(() => heading(page).textContent()).toBe('Off by one');
    await page.getByRole('button', { name: 'Full diff' }).click();
    await page.getByRole('button', { name: 'Back to finding' }).waitFor();
    await page.getByRole('button', { name: 'Review decision' }).click();
    await page.getByRole('dialog', { name: 'Human decision' }).getByRole('button', { name: 'Continue review' }).click();
    await expect(page.getByRole('dialog', { name: 'Human decision' }).count()).resolves.toBe(0);
    await expect.poll(() => heading(page).textContent()).toBe('Off by one');
    await expect(page.getByRole('button', { name: 'Back to finding' }).count()).resolves.toBe(0);

    await page.getByRole('button', { name: 'Review decision' }).click();
    const open = page.getByRole('dialog', { name: 'Human decision' }).getByLabel('Still needs your judgment');
    await open.getByRole('listitem').filter({ hasText: 'Is b stored?' }).getByRole('button', { name: 'Inspect' }).click();
    await expect.poll(() => heading(page).textContent()).toBe('Is b stored?');
  });
});

describe('the shared workspace', () => {
  it('puts a question for the author into the draft, replacing the text being written', async () => {
    const page = await openWriting();
    await page.getByRole('tab', { name: 'Drafts' }).click();
    const field = page.getByLabel('Review drafts').getByRole('textbox', { name: 'Draft', exact: true });
    await field.fill('Half a thought');
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    await page.getByRole('button', { name: 'Add to drafts' }).click();
    await expect.poll(() => field.inputValue()).toBe('Why two?');
  });

  it('runs one action at a time across the chapter state and the drafts, with one error banner', async () => {
    const page = await openWriting({ SetChapterStatus: { deferred: true } });
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    await page.getByRole('tab', { name: 'Drafts' }).click();
    const tab = page.getByLabel('Review drafts');
    await tab.getByRole('textbox', { name: 'Draft', exact: true }).fill('Later');
    const save = tab.getByRole('button', { name: 'Save draft' });
    await expect(save.isEnabled()).resolves.toBe(true);
    const state = page.getByRole('combobox', { name: 'Analysis progress' });
    await state.click();
    await page.getByRole('option', { name: 'Reviewed', exact: true }).click();
    await expect.poll(() => calls(page, 'SetChapterStatus')).toEqual([['s1', 'c1', 'reviewed']]);
    await expect.poll(() => save.isDisabled()).toBe(true);
    await expect(tab.getByRole('button', { name: 'Preview 1 comment' }).isDisabled()).resolves.toBe(true);
    await settle(page, 'SetChapterStatus', 0, { error: 'store locked' });
    await banner(page).getByText('store locked').waitFor();
    await expect.poll(() => save.isEnabled()).toBe(true);
    await expect(state.isEnabled()).resolves.toBe(true);
  });
});
