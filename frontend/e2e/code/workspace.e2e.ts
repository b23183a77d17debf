// The review workspace's reading side in Debian's chromium, on the test page, over scripted
// application operations: the walk, the finding panel, the code panel with its diff and file
// views, the chapter reader with its previews, the tools panel and the keyboard.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import type { WalkFinding } from '../../src/views/review/walk';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { fakeCalls, installFakeShell, launchChromium, pageIdle, serveDist, settle, shot, watchErrors, type FakeOperations, type Served } from '../harness';
import { modifiedPatch, openCodePage, pagesDir, show } from './fixtures';
import { A_LINES, B_LINES, aPatch, bPatch, changedFiles, diffFile, fileContent, findings, ref, session } from './workspace-fixtures';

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
  SetChapterStatus: { result: session() },
};

// A page showing the workspace over the given operations (merged over the defaults).
async function openWorkspace(
  operations: FakeOperations = {},
  options: { width?: number; session?: unknown; findings?: WalkFinding[]; initialFinding?: string; initialChapter?: string } = {},
): Promise<{ page: Page; errors: string[] }> {
  context = await chromium.newContext({ viewport: { width: options.width ?? 1440, height: 900 } });
  await installFakeShell(context, { ...defaults, ...operations });
  const page = await openCodePage(context, served.origin, served.revisionPath);
  const errors = watchErrors(page);
  await show(page, {
    kind: 'workspace',
    session: options.session ?? session(),
    findings: options.findings ?? findings,
    initialFinding: options.initialFinding ?? 'risk:r1',
    initialChapter: options.initialChapter ?? 'c1',
  });
  return { page, errors };
}

const calls = async (page: Page, name: string) => (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);
const events = (page: Page) => page.evaluate(() => window.codePage.events);
const main = (page: Page) => page.locator('.workspace-main');
const diffText = (page: Page) =>
  page.evaluate(() => document.querySelector('diffs-container')?.shadowRoot?.textContent ?? '');
const pwned = (page: Page) => page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned ?? null);

describe('the colours of the changed files', () => {
  it('are got ready while the reviewer reads, before any code is shown', async () => {
    served.requests.length = 0;
    const files = [...changedFiles, { path: 'tools/report.py', previousPath: '', status: 'added', additions: 3, deletions: 0, isBinary: false }];
    const { page, errors } = await openWorkspace({ GetChangedFiles: { result: files } });
    await main(page).getByRole('heading', { name: 'Off by one' }).waitFor();
    const grammars = () => served.requests.filter((r) => r.status === 200 && /^\/assets\/grammar-/.test(r.path)).map((r) => r.path);
    await expect.poll(() => grammars().some((p) => p.includes('grammar-python'))).toBe(true);
    expect(grammars().some((p) => p.includes('grammar-typescript'))).toBe(true);
    // No code was shown meanwhile.
    await expect(page.locator('diffs-container, .code-file, .code-excerpt').count()).resolves.toBe(0);
    expect(errors).toEqual([]);
  });
});

describe('the finding walk', () => {
  it('walks the findings with Previous and Next, ending on Decision, asking the changed files once', async () => {
    const { page, errors } = await openWorkspace();
    const walk = page.getByLabel('Finding walk');
    await walk.getByText('1 of 3').waitFor();
    await expect(walk.getByRole('button', { name: 'Previous' }).isDisabled()).resolves.toBe(true);
    const panel = main(page);
    await panel.getByRole('heading', { name: 'Off by one' }).waitFor();
    await expect(panel.locator('.eyebrow').textContent()).resolves.toBe('High risk · From “Parsing”');
    await panel.getByText('This could materially affect correctness or availability.', { exact: false }).waitFor();
    await panel
      .getByText('Some code references validated. Open the surrounding code only when you need to challenge the agent’s assessment.')
      .waitFor();
    // Only the valid reference offers its surrounding code; both offer the diff.
    await expect(panel.getByRole('button', { name: 'Open surrounding code' }).count()).resolves.toBe(1);
    await expect(panel.getByRole('button', { name: 'View file diff' }).count()).resolves.toBe(2);
    await panel.getByText('Unverified').waitFor();
    // The discussion: the review with a body, then the comments on src/a.ts, the last four.
    const discussion = panel.getByLabel('Existing discussion').locator('.discussion-entry');
    await expect(discussion.count()).resolves.toBe(4);
    await expect(discussion.first().textContent()).resolves.toContain('src/a.ts:2');
    await expect(discussion.last().textContent()).resolves.toContain('src/a.ts:3');

    await walk.getByRole('button', { name: 'Next' }).click();
    await walk.getByText('2 of 3').waitFor();
    await expect(panel.locator('.eyebrow').textContent()).resolves.toBe('Unresolved uncertainty · From “Storage”');
    // Review-level context stays; the comments are those on src/b.ts.
    await expect(discussion.count()).resolves.toBe(2);
    await expect(discussion.last().textContent()).resolves.toContain('src/b.ts:1');

    await walk.getByRole('button', { name: 'Next' }).click();
    await walk.getByText('3 of 3').waitFor();
    await expect(panel.locator('.eyebrow').textContent()).resolves.toBe('Medium risk · 2 observations');
    await panel.getByText('The agent identified one shared root cause and one approval decision.').waitFor();
    await panel.getByText('No code reference is attached to this finding.').waitFor();
    await expect(walk.getByRole('button', { name: 'Next' }).count()).resolves.toBe(0);
    await walk.getByRole('button', { name: 'Decision' }).click();
    await walk.getByRole('button', { name: 'Previous' }).click();
    await walk.getByText('2 of 3').waitFor();

    expect(await events(page)).toContain('decision');
    expect(await calls(page, 'GetChangedFiles')).toEqual([['s1']]);
    expect(await pwned(page)).toBeNull();
    expect(await page.locator('.workspace img, .workspace script').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('opens the surrounding code of a reference, and a change of finding returns to the finding panel', async () => {
    const { page } = await openWorkspace();
    await main(page).getByRole('button', { name: 'Open surrounding code' }).click();
    const code = page.getByLabel('Code');
    await code.getByText('head evidence').waitFor();
    await code.locator('.code-panel-selected', { hasText: 'src/a.ts' }).waitFor();
    await code.getByText('export const a12 = 12;').waitFor();
    // The review comment on line 2 of the head sits under its line.
    await code.getByText('Is this right?', { exact: false }).waitFor();
    expect(await calls(page, 'GetFile')).toEqual([['s1', 'src/a.ts', 'head']]);
    await shot(page, 'workspace-file-view');

    await page.getByLabel('Finding walk').getByRole('button', { name: 'Next' }).click();
    await main(page).getByRole('heading', { name: 'Is b stored?' }).waitFor();
    await expect(page.getByLabel('Code').count()).resolves.toBe(0);
  });

  it('shows "Agent review unavailable" for a session without an analysis', async () => {
    const { page } = await openWorkspace({}, { session: session({ analysis: null }) });
    const alert = page.getByRole('alert');
    await alert.getByText('Agent review unavailable').waitFor();
    await alert.getByText('This session does not contain a generated review.').waitFor();
    await alert.getByRole('button', { name: 'Back to overview' }).click();
    expect(await events(page)).toEqual(['back']);
  });
});

describe('the diff panel', () => {
  it('shows the newest diff when answers arrive out of order, the loading rows meanwhile, and "Diff unavailable"', async () => {
    const { page } = await openWorkspace({
      GetDiff: [{ deferred: true }, { deferred: true }, { error: 'git diff failed: bad object' }],
    });
    await main(page).getByRole('button', { name: 'View file diff' }).first().click();
    const loading = page.getByRole('status', { name: 'Loading diff for src/a.ts…' });
    await loading.waitFor();
    await expect(loading.locator('.code-skeleton-row').count()).resolves.toBe(9);
    await page.getByText('Loading diff for src/a.ts…').waitFor();

    await page.getByRole('combobox', { name: 'Changed file' }).click();
    await page.getByRole('option', { name: 'src/b.ts' }).click();
    await page.getByText('Loading diff for src/b.ts…').waitFor();
    await settle(page, 'GetDiff', 1, { result: diffFile('src/b.ts', bPatch) });
    await expect.poll(() => diffText(page)).toContain('export const b1 = "1";');
    // The superseded answer for src/a.ts arrives late and is dropped.
    await settle(page, 'GetDiff', 0, { result: diffFile('src/a.ts', aPatch) });
    await pageIdle(page);
    expect(await diffText(page)).toContain('export const b1 = "1";');
    expect(await diffText(page)).not.toContain('export const a2 = 2;');
    expect(await calls(page, 'GetDiff')).toEqual([
      ['s1', 'src/a.ts'],
      ['s1', 'src/b.ts'],
    ]);

    await page.getByRole('combobox', { name: 'Changed file' }).click();
    await page.getByRole('option', { name: 'src/a.ts' }).click();
    const banner = page.getByRole('alert');
    await banner.getByText('Diff unavailable').waitFor();
    await banner.getByText('git diff failed: bad object').waitFor();
  });

  it('switches layouts under a header naming the finding, the path and the branches', async () => {
    const { page } = await openWorkspace();
    await page.getByRole('button', { name: 'Full diff' }).click();
    const code = page.getByLabel('Code');
    await code.getByText('Off by one').waitFor();
    await code.getByText('Drag line numbers to comment').waitFor();
    await code.getByText('feature/parser').waitFor();
    await page.locator('diffs-container').getByText('Is this right?', { exact: false }).waitFor();
    await shot(page, 'workspace-diff-unified');
    await code.getByRole('button', { name: 'Split diff' }).click();
    await expect
      .poll(() => page.evaluate(() => document.querySelector('diffs-container')?.shadowRoot?.querySelector('code[data-deletions]') !== null))
      .toBe(true);
    await page.locator('diffs-container').getByText('Is this right?', { exact: false }).waitFor();
    await shot(page, 'workspace-diff-split');
    await code.getByRole('button', { name: 'Back to finding' }).click();
    await main(page).getByRole('heading', { name: 'Off by one' }).waitFor();
  });
});

describe('the diff of the focused reference', () => {
  // A file of 1200 lines, each changed: base line n is a deletion row, head line n an addition.
  const long = Array.from({ length: 1200 }, (_, i) => `export const a${i + 1} = ${i + 1};`);
  const patch = modifiedPatch('src/a.ts', { start: 1, changes: long.map((l) => [l, `${l} // kept`] as [string, string]) });
  const cases = [
    { revision: 'head', line: 2, kind: 'change-addition' },
    { revision: 'head', line: 1100, kind: 'change-addition' },
    { revision: 'base', line: 900, kind: 'change-deletion' },
  ] as const;

  for (const { revision, line, kind } of cases) {
    it(`marks a ${revision} reference at line ${line} on its side and brings its first line to the centre`, async () => {
      const far = [{ ...findings[0], evidence: [ref('src/a.ts', line, line + 1, { revision })] }] as WalkFinding[];
      const { page, errors } = await openWorkspace(
        { GetDiff: { result: diffFile('src/a.ts', patch) }, GetFile: { result: fileContent('src/a.ts', revision, long) } },
        { findings: far },
      );
      await main(page).getByRole('button', { name: 'Open surrounding code' }).click();
      await page.getByLabel('Code').getByText(`${revision} evidence`).waitFor();
      await page.getByRole('button', { name: 'Back to finding' }).click();
      await main(page).getByRole('button', { name: 'View file diff' }).click();

      const row = (n: number, type: string) => page.locator(`diffs-container [data-line="${n}"][data-line-type="${type}"]`);
      await expect.poll(() => row(line, kind).getAttribute('data-selected-line')).not.toBeNull();
      await expect.poll(() => row(line + 1, kind).getAttribute('data-selected-line')).not.toBeNull();
      const other = kind === 'change-addition' ? 'change-deletion' : 'change-addition';
      await expect(page.locator(`diffs-container [data-line-type="${other}"][data-selected-line]`).count()).resolves.toBe(0);
      // Its middle sits at the middle of the panel that scrolls (the first lines cannot move up).
      const offset = async () => {
        const box = await row(line, kind).boundingBox();
        const panel = await main(page).boundingBox();
        return box && panel ? box.y + box.height / 2 - (panel.y + panel.height / 2) : Infinity;
      };
      if (line > 20) await expect.poll(async () => Math.abs(await offset())).toBeLessThan(40);
      else await expect.poll(offset).toBeLessThan(0);

      // The split layout marks nothing.
      await page.getByRole('button', { name: 'Split diff' }).click();
      await expect.poll(() => page.locator('diffs-container [data-selected-line]').count()).toBe(0);
      expect(errors).toEqual([]);
    });
  }
});

describe('the evidence file', () => {
  it('keeps the newest file when an older request answers last', async () => {
    const { page } = await openWorkspace({ GetFile: [{ deferred: true }, { deferred: true }] });
    const tools = page.locator('.workspace-tools');
    await tools.getByRole('button', { name: 'src/a.ts L2–3' }).click();
    await tools.getByRole('button', { name: 'src/a.ts L11–12' }).click();
    await settle(page, 'GetFile', 1, { result: fileContent('src/a.ts', 'head', A_LINES) });
    await page.getByLabel('Code').getByText('export const a12 = 12;').waitFor();
    await settle(page, 'GetFile', 0, { result: fileContent('src/a.ts', 'head', B_LINES) });
    await pageIdle(page);
    await expect(page.getByText('export const b1 = "1";').count()).resolves.toBe(0);
    await expect(page.locator('.code-line[data-marked]').first().getAttribute('data-line')).resolves.toBe('11');
  });
});

describe('the chapter reader', () => {
  it('reads the chapter with its counts, previews a reference and drops a late preview', async () => {
    const { page, errors } = await openWorkspace({
      GetFile: [{ deferred: true }, { deferred: true }, { deferred: true }],
    });
    await main(page).getByRole('button', { name: 'Read full generated analysis' }).click();
    const reader = page.locator('.chapter-reader');
    await reader.getByText('Chapter 1 of 2').waitFor();
    await reader.getByText('1 risk · 2 open questions').waitFor();
    await reader.getByText('1 change').waitFor();
    await reader.getByText('1 related test').waitFor();
    await reader.getByText('1 fact · 2 inferences').waitFor();
    await reader.getByText('1 prompt').waitFor();
    const invalid = reader.getByRole('button', { name: /src\/a\.ts L9/ });
    await expect(invalid.isDisabled()).resolves.toBe(true);
    await expect(invalid.textContent()).resolves.toContain('Unverified');

    // First preview: loading, then the lines from three before to three after, within the file.
    const risk = reader.getByLabel('Review closely');
    await risk.getByRole('button', { name: 'src/a.ts L2–3' }).click();
    await risk.getByText('Loading surrounding code…').waitFor();
    await settle(page, 'GetFile', 0, { result: fileContent('src/a.ts', 'head', A_LINES) });
    const preview = risk.getByRole('group', { name: 'Preview of src/a.ts' });
    await preview.getByText('head · 1–6').waitFor();
    await preview.getByText('export const a6 = 6;').waitFor();
    await expect(preview.getByText('export const a7 = 7;').count()).resolves.toBe(0);
    await shot(page, 'workspace-chapter-reader');
    await risk.getByRole('button', { name: 'src/a.ts L2–3' }).click();
    await expect(preview.count()).resolves.toBe(0);

    // A preview asked for and then replaced: the older answer is dropped when it comes late.
    await reader.getByLabel('Behavioral change').getByRole('button', { name: 'src/a.ts L2' }).click();
    await reader.locator('details.chapter-claims summary').click();
    await reader.getByRole('button', { name: 'src/a.ts L11–12' }).click();
    await settle(page, 'GetFile', 2, { result: fileContent('src/a.ts', 'head', A_LINES) });
    await reader.getByText('head · 8–12').waitFor();
    await settle(page, 'GetFile', 1, { error: 'late' });
    await pageIdle(page);
    await reader.getByText('head · 8–12').waitFor();
    await expect(reader.getByText('late', { exact: true }).count()).resolves.toBe(0);

    // "Full context" opens the surrounding code in the code panel.
    await reader.getByRole('button', { name: 'Full context' }).click();
    await page.getByLabel('Code').getByText('head evidence').waitFor();
    expect(errors).toEqual([]);
  });

  it('shows the chapter state from the session and saves a new one', async () => {
    const { page } = await openWorkspace({
      SetChapterStatus: [{ result: session({ chapters: [{ chapterId: 'c1', status: 'reviewed', updatedAt: '' }] }) }, { error: 'store is read-only' }],
    });
    await main(page).getByRole('button', { name: 'Read full generated analysis' }).click();
    const state = page.getByRole('combobox', { name: 'Analysis progress' });
    await expect(state.textContent()).resolves.toContain('Needs clarification');
    await state.click();
    await page.getByRole('option', { name: 'Reviewed', exact: true }).click();
    await expect.poll(() => state.textContent()).toContain('Reviewed');
    expect(await calls(page, 'SetChapterStatus')).toEqual([['s1', 'c1', 'reviewed']]);
    expect(await events(page)).toContainEqual({ sync: 's1' });

    await state.click();
    await page.getByRole('option', { name: 'Blocked' }).click();
    const banner = page.getByRole('alert');
    await banner.getByText('Review action failed').waitFor();
    await banner.getByText('store is read-only').waitFor();
    await banner.getByRole('button', { name: 'Dismiss' }).click();
    await expect(banner.count()).resolves.toBe(0);
    await expect(state.textContent()).resolves.toContain('Reviewed');
  });
});

describe('the tools panel and the keyboard', () => {
  it('answers the arrow keys, Home and End on its tabs', async () => {
    const { page } = await openWorkspace();
    const tabs = page.getByRole('tablist', { name: 'Review tools' });
    const selected = () => tabs.locator('[aria-selected="true"]').textContent();
    await tabs.getByRole('tab', { name: 'Evidence' }).focus();
    const steps: Array<[string, string]> = [
      ['ArrowLeft', 'Drafts'],
      ['ArrowLeft', 'Notes'],
      ['ArrowRight', 'Drafts'],
      ['ArrowRight', 'Evidence'],
      ['End', 'Drafts'],
      ['Home', 'Evidence'],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      await expect(selected()).resolves.toBe(want);
      await expect(page.evaluate(() => document.activeElement?.textContent)).resolves.toBe(want);
    }
    await page.getByText('5 unique references in this chapter').waitFor();
    await page.getByRole('button', { name: 'Show 2 more' }).click();
    await page.getByRole('button', { name: 'symbol8' }).waitFor();
  });

  it('is a dialog at 1030 pixels: the focus wraps inside, and Escape returns it to "Review tools"', async () => {
    const { page } = await openWorkspace({}, { width: 1030 });
    await expect(page.locator('.workspace-tools').count()).resolves.toBe(0);
    const opener = page.getByRole('button', { name: 'Review tools' });
    await opener.click();
    const dialog = page.getByRole('dialog', { name: 'Review tools' });
    await dialog.waitFor();
    const active = () => page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null);
    await expect(active()).resolves.toBe(true);
    for (let i = 0; i < 15; i++) {
      await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
      await page.keyboard.press('Tab');
      await expect(active()).resolves.toBe(true);
    }
    await shot(page, 'workspace-tools-dialog');
    await page.keyboard.press('Escape');
    await expect(dialog.count()).resolves.toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Review tools');

    await opener.click();
    await page.locator('.tools-backdrop').click({ position: { x: 10, y: 10 } });
    await expect(dialog.count()).resolves.toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Review tools');

    // "{n} drafts" opens the drafts tab in the dialog.
    await page.getByRole('button', { name: '1 draft' }).click();
    await dialog.getByRole('tab', { name: 'Drafts', selected: true }).waitFor();
  });

  it('toggles focus mode with F, not while typing and not with Ctrl+F', async () => {
    const { page } = await openWorkspace();
    const toggle = page.getByRole('button', { name: 'Focus finding (F)' });
    const pressed = () => toggle.getAttribute('aria-pressed');
    await page.locator('.workspace-main h2').click();
    await page.keyboard.press('f');
    await expect(pressed()).resolves.toBe('true');
    await expect(page.locator('.workspace-tools').count()).resolves.toBe(0);
    await page.keyboard.press('Shift+F');
    await expect(pressed()).resolves.toBe('false');
    await page.keyboard.press('Control+f');
    await page.keyboard.press('Alt+f');
    await expect(pressed()).resolves.toBe('false');

    await page.getByRole('tab', { name: 'Drafts' }).click();
    const field = page.getByLabel('Draft text');
    await field.click();
    await page.keyboard.type('fix it');
    await expect(field.inputValue()).resolves.toBe('fix it');
    await expect(pressed()).resolves.toBe('false');
  });
});

describe('themes', () => {
  it('draws the workspace and its diff in the dark theme', async () => {
    const { page } = await openWorkspace();
    await page.evaluate(() => window.codePage.setTheme('dark'));
    await page.getByRole('button', { name: 'Full diff' }).click();
    await page.locator('diffs-container').getByText('Is this right?', { exact: false }).waitFor();
    await shot(page, 'workspace-diff-dark');
    await page.evaluate(() => window.codePage.setTheme('light'));
    await shot(page, 'workspace-diff-light');
  });
});
