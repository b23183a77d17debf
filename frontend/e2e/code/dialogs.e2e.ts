// The review workspace's dialogs and actions in Debian's chromium, on the test page: a dialog
// opened from inside another (the narrow window's tools dialog and the publish preview), where
// the focus goes and comes back, the errors read inside the dialog that is open, one action at
// a time with a slow application, every chapter in the reader, a failed evidence load and the
// dark theme's fields.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { fakeCalls, installFakeShell, launchChromium, pageIdle, serveDist, settle, shot, type FakeOperations, type Served } from '../harness';
import { openCodePage, pagesDir, show } from './fixtures';
import { A_LINES, aPatch, changedFiles, diffFile, draft, fileContent, findings, publishPreview, session } from './workspace-fixtures';
import type { WalkFinding } from '../../src/views/review/walk';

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

const defaults: FakeOperations = {
  GetChangedFiles: { result: changedFiles },
  GetDiff: { result: diffFile('src/a.ts', aPatch) },
  GetFile: { result: fileContent('src/a.ts', 'head', A_LINES) },
  SetJudgmentDecision: { result: session() },
  RefreshPullRequestContext: { result: session() },
  SetChapterStatus: { result: session() },
  DiscardPublishPreview: { result: null },
  DiscardThreadReplyPreview: { result: null },
};

async function openWriting(
  operations: FakeOperations = {},
  width = 1440,
  initialFinding = 'risk:r1',
  walk: readonly WalkFinding[] = findings,
): Promise<Page> {
  context = await chromium.newContext({ viewport: { width, height: 900 } });
  await installFakeShell(context, { ...defaults, ...operations });
  const page = await openCodePage(context, served.origin, served.revisionPath);
  await show(page, { kind: 'writing', session: session({ comments: [draft('d1')] }), findings: [...walk], initialFinding, initialChapter: 'c1' });
  return page;
}

const calls = async (page: Page, name: string) => (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);
const banner = (page: Page) => page.locator('.workspace-error');
// The accessible name of the focused element and the dialog it is in.
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return {
      text: el?.getAttribute('aria-label') || el?.textContent?.trim() || el?.tagName || '',
      dialog: el?.closest('[role="dialog"]')?.getAttribute('aria-label') ?? '',
    };
  });

describe('a dialog opened from another', () => {
  // At 1000 pixels the drafts tab is inside the tools dialog; at 1440 it is beside the page.
  for (const width of [1000, 1440]) {
    it(`at ${width} pixels: the preview takes the focus, Escape closes it alone, and the focus returns to "Preview 1 comment"`, async () => {
      const page = await openWriting({ PreparePublish: { deferred: true }, DiscardPublishPreview: { deferred: true } }, width);
      const tools = page.getByRole('dialog', { name: 'Review tools' });
      if (width <= 1040) {
        await page.getByRole('button', { name: 'Review tools' }).click();
        await tools.waitFor();
      }
      await page.getByRole('tab', { name: 'Drafts' }).click();
      const start = page.getByRole('button', { name: 'Preview 1 comment' });
      await start.focus();
      await page.keyboard.press('Enter');
      await expect.poll(() => calls(page, 'PreparePublish')).toEqual([['s1', ['d1']]]);
      // Disabled while the preparation runs.
      await expect.poll(() => start.isDisabled()).toBe(true);
      await settle(page, 'PreparePublish', 0, { result: publishPreview('COMMENT') });
      const preview = page.getByRole('dialog', { name: 'Publish comments?' });
      await preview.waitFor();
      await expect.poll(async () => (await focused(page)).dialog).toBe('Publish comments?');
      if (width <= 1040) await shot(page, 'dialogs-nested-preview');

      await page.keyboard.press('Escape');
      await expect.poll(() => calls(page, 'DiscardPublishPreview')).toEqual([['tok-COMMENT']]);
      await settle(page, 'DiscardPublishPreview', 0, { result: null });
      await preview.waitFor({ state: 'detached' });
      await expect(tools.count()).resolves.toBe(width <= 1040 ? 1 : 0);
      await expect.poll(() => focused(page)).toEqual({ text: 'Preview 1 comment', dialog: width <= 1040 ? 'Review tools' : '' });

      if (width <= 1040) {
        // A second Escape closes the tools dialog, and the focus goes back to its button.
        await page.keyboard.press('Escape');
        await tools.waitFor({ state: 'detached' });
        await expect.poll(async () => (await focused(page)).text).toBe('Review tools');
      }
    });
  }

  // "Request changes" closes the decision dialog as the preview opens: the preview's Escape gives
  // the focus to what opened the decision dialog, or to "Review decision" when nothing did.
  const openers: Array<{ name: string; initialFinding: string; open: (page: Page) => Promise<void>; back: string }> = [
    {
      name: 'the header’s "Review decision"',
      initialFinding: 'risk:r1',
      open: (page) => page.getByRole('button', { name: 'Review decision' }).click(),
      back: 'Review decision',
    },
    {
      name: 'the last finding’s "Decision"',
      initialFinding: 'judgment:j1',
      open: (page) => page.getByLabel('Finding walk').getByRole('button', { name: 'Decision' }).click(),
      back: 'Decision',
    },
    { name: 'the workspace’s start', initialFinding: '__summary__', open: async () => {}, back: 'Review decision' },
  ];
  for (const o of openers) {
    it(`gives the focus of a preview opened by "Request changes" back to ${o.name} on Escape`, async () => {
      const page = await openWriting({ PrepareReview: { deferred: true } }, 1440, o.initialFinding);
      await o.open(page);
      const dialog = page.getByRole('dialog', { name: 'Human decision' });
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Request changes' }).click();
      await settle(page, 'PrepareReview', 0, { result: publishPreview('REQUEST_CHANGES') });
      const preview = page.getByRole('dialog', { name: 'Request changes?' });
      await preview.waitFor();
      await dialog.waitFor({ state: 'detached' });
      // The decision dialog, gone as the preview came, takes no focus from it: its return runs
      // in a task queued when it went, before this one.
      await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
      await expect(focused(page)).resolves.toEqual({ text: 'Close preview', dialog: 'Request changes?' });

      await page.keyboard.press('Escape');
      await preview.waitFor({ state: 'detached' });
      await expect.poll(() => calls(page, 'DiscardPublishPreview')).toEqual([['tok-REQUEST_CHANGES']]);
      await expect.poll(() => focused(page)).toEqual({ text: o.back, dialog: '' });
    });
  }

  it('keeps the workspace keys off while a dialog is open', async () => {
    const page = await openWriting();
    // Found by its text: while the dialog is open the page behind it is hidden from the roles.
    const toggle = page.locator('.workspace-head button', { hasText: 'Focus finding (F)' });
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.waitFor();
    await page.keyboard.press('f');
    await pageIdle(page);
    await expect(toggle.getAttribute('aria-pressed')).resolves.toBe('false');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await expect(toggle.getAttribute('aria-pressed')).resolves.toBe('false');
    await expect.poll(async () => (await focused(page)).text).toBe('Review decision');
    // Without a dialog, F toggles focus mode.
    await page.keyboard.press('f');
    await expect.poll(() => toggle.getAttribute('aria-pressed')).toBe('true');
  });
});

describe('errors inside the open dialog', () => {
  it('shows a failed publish confirmation in the preview, and the retried success clears it', async () => {
    const failure = 'Publishing could not be confirmed locally. Refresh the pull request on GitHub before retrying: token used';
    const page = await openWriting({
      PreparePublish: { result: publishPreview('COMMENT') },
      ConfirmPublish: [{ error: 'token used' }, { result: [] }],
    });
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await page.getByRole('button', { name: 'Preview 1 comment' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    const confirm = preview.getByRole('button', { name: 'Confirm publish comments' });
    await confirm.click();
    await preview.getByRole('alert').getByText(failure).waitFor();
    await shot(page, 'dialogs-publish-failure');
    await expect(banner(page).count()).resolves.toBe(0);
    await confirm.click();
    await preview.waitFor({ state: 'detached' });
    await expect.poll(() => calls(page, 'ConfirmPublish')).toHaveLength(2);
    await expect.poll(() => calls(page, 'RefreshPullRequestContext')).toHaveLength(1);
    await expect(banner(page).count()).resolves.toBe(0);
  });

  it('clears a failed reply\'s error when a retried reply is published', async () => {
    const failure = 'Reply publication could not be confirmed locally. Check the GitHub thread, then review the reply again before retrying: gone';
    const preview = {
      token: 'rtok', digest: 'rdig', repository: 'acme/widgets', number: 7, headSha: 'abc',
      rootCommentId: 101, rootAuthor: 'octo', path: 'src/a.ts', body: 'Thanks', expiresAt: '',
    };
    const reply = { id: 106, author: { login: 'me' }, body: 'Thanks', path: 'src/a.ts', line: 2, side: 'RIGHT', createdAt: '2026-01-03T00:00:00Z', url: '', replyToId: 101 };
    const page = await openWriting({
      PrepareThreadReply: { result: preview },
      ConfirmThreadReply: [{ error: 'gone' }, { result: reply }],
    });
    await page.getByRole('button', { name: 'Full diff' }).click();
    const thread = page.locator('.review-thread').first();
    const send = async () => {
      await thread.getByRole('button', { name: 'Review reply' }).click();
      await page.getByRole('dialog', { name: 'Publish thread reply?' }).getByRole('button', { name: 'Confirm reply' }).click();
    };
    await thread.getByRole('button', { name: 'Reply' }).click();
    await thread.getByLabel('Reply').fill('Thanks');
    await send();
    await banner(page).getByText(failure).waitFor();
    await send();
    await expect.poll(() => calls(page, 'ConfirmThreadReply')).toHaveLength(2);
    await expect.poll(() => banner(page).count()).toBe(0);
  });

  it('shows a refusal of "Request changes" in the open decision dialog', async () => {
    const refusal = 'request changes needs a general draft with a body';
    const page = await openWriting({ PrepareReview: { error: refusal } });
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    await dialog.getByRole('button', { name: 'Request changes' }).click();
    await dialog.getByRole('alert').getByText(refusal).waitFor();
    await expect(banner(page).count()).resolves.toBe(0);
    // Closed, the dialog leaves the refusal in the workspace's banner.
    await dialog.getByRole('button', { name: 'Close review summary' }).click();
    await banner(page).getByText(refusal).waitFor();
  });

  it('closes the publish preview with its close button, which discards it', async () => {
    const page = await openWriting({ PreparePublish: { result: publishPreview('COMMENT') } });
    await page.getByRole('tab', { name: 'Drafts' }).click();
    await page.getByRole('button', { name: 'Preview 1 comment' }).click();
    const preview = page.getByRole('dialog', { name: 'Publish comments?' });
    await preview.getByRole('button', { name: 'Close preview' }).click();
    await preview.waitFor({ state: 'detached' });
    await expect(calls(page, 'DiscardPublishPreview')).resolves.toEqual([['tok-COMMENT']]);
  });
});

describe('the finding panel\'s decision', () => {
  it('closes the rationale form on Escape and gives the focus back to its button', async () => {
    const page = await openWriting();
    const section = page.getByLabel('Your decision');
    await section.getByRole('button', { name: 'Accept with rationale' }).click();
    const field = section.getByLabel('Why can this be approved?');
    await field.fill('half a reason');
    await page.keyboard.press('Escape');
    await expect.poll(() => field.count()).toBe(0);
    await expect.poll(async () => (await focused(page)).text).toBe('Accept with rationale');
    // Opened again, the text is the stored note (none).
    await section.getByRole('button', { name: 'Accept with rationale' }).click();
    await expect(field.inputValue()).resolves.toBe('');
  });

  it('opens the rationale form with the focus in its field: the first Escape closes it, and the focus goes back to its button', async () => {
    const page = await openWriting({ SetJudgmentDecision: { deferred: true } });
    const section = page.getByLabel('Your decision');
    const accept = section.getByRole('button', { name: 'Accept with rationale' });
    await accept.click();
    const field = section.getByLabel('Why can this be approved?');
    await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type('bounded by the caller');
    await expect(field.inputValue()).resolves.toBe('bounded by the caller');
    await page.keyboard.press('Escape');
    await field.waitFor({ state: 'detached' });
    await expect.poll(() => accept.evaluate((el) => el === document.activeElement)).toBe(true);

    // Confirmed, the acceptance is saved with its button disabled; the focus goes to it after.
    await accept.click();
    await page.keyboard.type('bounded by the caller');
    await section.getByRole('button', { name: 'Confirm acceptance' }).click();
    const accepted = section.getByRole('button', { name: 'Accepted as tradeoff' });
    await expect.poll(() => accepted.isDisabled()).toBe(true);
    await settle(page, 'SetJudgmentDecision', 0, { result: session() });
    await expect.poll(() => accepted.evaluate((el) => el === document.activeElement)).toBe(true);
  });

  it('records one decision for a double click while the application is slow, the one shown after a reopen', async () => {
    const page = await openWriting({ SetJudgmentDecision: { deferred: true } }, 1440, 'judgment:j1');
    const section = page.getByLabel('Your decision');
    const accept = section.getByRole('button', { name: 'Accept tradeoff' });
    // The session as the store keeps it after the recorded calls: each call replaces the
    // finding's decision, and "unreviewed" removes it.
    const storedDecisions = async () => {
      const decisions = new Map<string, object>();
      for (const [sessionId, findingId, disposition, note] of (await calls(page, 'SetJudgmentDecision')) as string[][]) {
        if (disposition === 'unreviewed') decisions.delete(findingId);
        else decisions.set(findingId, { sessionId, findingId, disposition, note, updatedAt: '2026-01-02T00:00:00Z' });
      }
      return [...decisions.values()];
    };
    const stored = async () => session({ comments: [draft('d1')], decisions: await storedDecisions() });
    await accept.dblclick();
    await expect.poll(() => calls(page, 'SetJudgmentDecision')).toEqual([['s1', 'judgment:j1', 'accepted', '']]);
    const undo = section.getByRole('button', { name: 'Accepted as tradeoff' });
    await expect(undo.isDisabled()).resolves.toBe(true);
    await expect(section.getByRole('button', { name: 'Draft comment' }).isDisabled()).resolves.toBe(true);
    await settle(page, 'SetJudgmentDecision', 0, { result: await stored() });
    await expect.poll(() => undo.isEnabled()).toBe(true);
    await pageIdle(page);
    await expect(calls(page, 'SetJudgmentDecision')).resolves.toHaveLength(1);

    // Reopened from what the store holds, the pull request shows the decision recorded once.
    expect(await storedDecisions()).toEqual([expect.objectContaining({ findingId: 'judgment:j1', disposition: 'accepted', note: '' })]);
    await show(page, { kind: 'none' });
    await expect.poll(() => section.count()).toBe(0);
    await show(page, { kind: 'writing', session: await stored(), findings: [...findings], initialFinding: 'judgment:j1', initialChapter: 'c1' });
    await expect.poll(() => section.getByRole('button', { name: 'Accepted as tradeoff' }).isEnabled()).toBe(true);
    expect(await section.getByRole('button', { name: 'Accept tradeoff' }).count()).toBe(0);
    await expect(calls(page, 'SetJudgmentDecision')).resolves.toHaveLength(1);
  });

  it('keeps "Review reply" off while another action runs', async () => {
    const page = await openWriting({ SaveNote: { deferred: true } });
    await page.getByRole('button', { name: 'Full diff' }).click();
    const thread = page.locator('.review-thread').first();
    await thread.getByRole('button', { name: 'Reply' }).click();
    await thread.getByLabel('Reply').fill('Thanks');
    const review = thread.getByRole('button', { name: 'Review reply' });
    await expect(review.isEnabled()).resolves.toBe(true);
    await page.getByRole('tab', { name: 'Notes' }).click();
    await page.getByLabel('Private notes').getByRole('textbox', { name: 'Note' }).fill('check later');
    await page.getByLabel('Private notes').getByRole('button', { name: 'Save note' }).click();
    await expect.poll(() => calls(page, 'SaveNote')).toHaveLength(1);
    await expect.poll(() => review.isDisabled()).toBe(true);
    await settle(page, 'SaveNote', 0, { result: { id: 'n1', sessionId: 's1', chapterId: 'c1', body: 'check later', createdAt: '', updatedAt: '' } });
    await expect.poll(() => review.isEnabled()).toBe(true);
  });
});

describe('the dark theme', () => {
  it('gives the text fields the theme\'s colours and the decision dialog\'s signals no indent', async () => {
    const page = await openWriting();
    await page.evaluate(() => window.codePage.setTheme('dark'));
    await page.getByRole('tab', { name: 'Drafts' }).click();
    const colours = (selector: string) =>
      page.locator(selector).first().evaluate((el) => {
        const style = getComputedStyle(el);
        const root = getComputedStyle(document.documentElement);
        const rgb = (value: string) => {
          const probe = document.createElement('span');
          probe.style.color = value;
          document.body.append(probe);
          const out = getComputedStyle(probe).color;
          probe.remove();
          return out;
        };
        return {
          background: style.backgroundColor === rgb(root.getPropertyValue('--panel')),
          text: style.color === rgb(root.getPropertyValue('--text')),
        };
      });
    await expect(colours('[aria-label="Review drafts"] textarea')).resolves.toEqual({ background: true, text: true });
    await page.getByRole('button', { name: 'Review decision' }).click();
    const dialog = page.getByRole('dialog', { name: 'Human decision' });
    const indent = await dialog.locator('.decision-signals dd').first().evaluate((el) => getComputedStyle(el).marginLeft);
    expect(indent).toBe('0px');
    await shot(page, 'dialogs-decision-dark');
  });
});

const readerTitle = (page: Page) => page.locator('.chapter-reader h2').textContent();

describe('the chapter reader', () => {
  // With findings (the reader opens on the current finding's chapter) and without any.
  for (const walk of [findings, []]) {
    it(`moves to every chapter and saves each one's state, ${walk.length} findings`, async () => {
      const page = await openWriting({}, 1440, walk[0]?.id ?? '', walk);
      await page.locator('.workspace-main').getByRole('button', { name: 'Read full generated analysis' }).click();
      await expect.poll(() => readerTitle(page)).toBe('Parsing');
      const previous = page.getByRole('button', { name: 'Previous chapter' });
      const next = page.getByRole('button', { name: 'Next chapter' });
      await expect(previous.isDisabled()).resolves.toBe(true);
      // The help is read under the select, not only as a tooltip.
      await page.getByText('Saved privately in Tamberlow; this does not update GitHub.').waitFor();

      await next.click();
      await expect.poll(() => readerTitle(page)).toBe('Storage');
      await page.getByText('Chapter 2 of 2').waitFor();
      await expect(next.isDisabled()).resolves.toBe(true);
      const state = page.getByRole('combobox', { name: 'Analysis progress' });
      await expect(state.textContent()).resolves.toContain('Not reviewed');
      await state.click();
      await page.getByRole('option', { name: 'Reviewed', exact: true }).click();
      await expect.poll(() => calls(page, 'SetChapterStatus')).toEqual([['s1', 'c2', 'reviewed']]);

      await previous.click();
      await expect.poll(() => readerTitle(page)).toBe('Parsing');
      await expect(state.textContent()).resolves.toContain('Needs clarification');
    });
  }
});

describe('the evidence view', () => {
  it('shows a failed load instead of loading for ever', async () => {
    const page = await openWriting({ GetFile: { error: 'object not found' } });
    await page.getByLabel('Evidence').getByRole('button', { name: 'Open surrounding code' }).click();
    const panel = page.getByLabel('Code');
    await panel.getByText('Evidence unavailable').waitFor();
    await panel.getByText('object not found').waitFor();
    await expect(panel.getByText('Loading src/a.ts…').count()).resolves.toBe(0);
  });
});
