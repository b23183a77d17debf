// The review workspace's chapter reader and evidence view in Debian's chromium, on the test
// page: every chapter can be read and given a state, with or without findings, and a failed
// evidence load ends its loading state.
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { fakeCalls, installFakeShell, launchChromium, serveDist, type FakeOperations, type Served } from '../harness';
import { openCodePage, pagesDir, show } from './fixtures';
import { aPatch, changedFiles, diffFile, findings, session } from './workspace-fixtures';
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
  SetChapterStatus: { result: session() },
};

async function openWorkspace(operations: FakeOperations, walk: readonly WalkFinding[] = findings): Promise<Page> {
  context = await chromium.newContext({ viewport: { width: 1440, height: 900 } });
  await installFakeShell(context, { ...defaults, ...operations });
  const page = await openCodePage(context, served.origin, served.revisionPath);
  await show(page, { kind: 'workspace', session: session(), findings: [...walk], initialFinding: walk[0]?.id ?? '', initialChapter: 'c1' });
  return page;
}

const calls = async (page: Page, name: string) => (await fakeCalls(page)).filter((c) => c.name === name).map((c) => c.args);
const readerTitle = (page: Page) => page.locator('.chapter-reader h2').textContent();

describe('the chapter reader', () => {
  // With findings (the reader opens on the current finding's chapter) and without any.
  for (const walk of [findings, []]) {
    it(`moves to every chapter and saves each one's state, ${walk.length} findings`, async () => {
      const page = await openWorkspace({}, walk);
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
    const page = await openWorkspace({ GetFile: { error: 'object not found' } });
    await page.getByLabel('Evidence').getByRole('button', { name: 'Open surrounding code' }).click();
    const panel = page.getByLabel('Code');
    await panel.getByText('Evidence unavailable').waitFor();
    await panel.getByText('object not found').waitFor();
    await expect(panel.getByText('Loading src/a.ts…').count()).resolves.toBe(0);
  });
});
