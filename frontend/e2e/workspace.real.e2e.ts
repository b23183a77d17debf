// The review workspace's reading roads through the real App behind chromium, on the world's
// "review" scenario: pull request 7 analysed, with its fake review and a review comment on a
// changed line. Each road has a world of its own.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { launchChromium, shot, watchErrors } from './harness';
import { startRealApp, type RealApp } from './realapp';

// The "review" world needs a stored analysis of pull request 7, which only StartAnalysis (the
// analysis queue's operation, not yet in the application) can make.
const ROADS_READY = false;

let chromium: Browser;
beforeAll(async () => {
  if (ROADS_READY) chromium = await launchChromium();
});
afterAll(async () => {
  await chromium?.close();
});

const started: RealApp[] = [];
async function start(options: Parameters<typeof startRealApp>[0] = {}): Promise<RealApp> {
  const app = await startRealApp({ chromium, ...options });
  started.push(app);
  return app;
}
afterEach(async () => {
  await Promise.all(started.splice(0).map((a) => a.close()));
});

const SEVEN = 'acme/widgets#7';

// Opens pull request 7 from the inbox and the workspace from the brief's "Review".
async function openWorkspace(app: RealApp): Promise<Page> {
  const page = await app.open();
  await page.locator(`li.inbox-row[data-pr="${SEVEN}"]`).getByRole('button', { name: 'Open review' }).click();
  await page.getByRole('button', { name: 'Review', exact: true }).click();
  await page.getByLabel('Finding walk').waitFor();
  return page;
}

const diffText = (page: Page) => page.evaluate(() => document.querySelector('diffs-container')?.shadowRoot?.textContent ?? '');

describe.skipIf(!ROADS_READY)('the workspace’s reading roads through the real App (waiting for StartAnalysis and the "review" world)', () => {
  it('opens the first real finding from "Review" and walks the findings with Next and Previous', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    const errors = watchErrors(page);
    const walk = page.getByLabel('Finding walk');
    await walk.getByText(/^1 of \d+$/).waitFor();
    const first = await page.locator('.finding-panel h2').innerText();
    await walk.getByRole('button', { name: 'Next' }).click();
    await walk.getByText(/^2 of \d+$/).waitFor();
    expect(await page.locator('.finding-panel h2').innerText()).not.toBe(first);
    await walk.getByRole('button', { name: 'Previous' }).click();
    await expect.poll(() => page.locator('.finding-panel h2').innerText()).toBe(first);
    expect((await app.calls()).filter((c) => c.name === 'GetChangedFiles')).toHaveLength(1);
    expect(errors).toEqual([]);
  });

  it('shows the head file around the evidence, and the real diff of a changed, a renamed and a binary file', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    await page.getByRole('button', { name: 'Open surrounding code' }).first().click();
    await page.getByLabel('Code').getByText('head evidence').waitFor();
    await page.locator('.code-line[data-marked]').first().waitFor();
    await shot(page, 'road-workspace-evidence');

    await page.getByRole('button', { name: 'Back to finding' }).click();
    await page.getByRole('button', { name: 'View file diff' }).first().click();
    await expect.poll(() => diffText(page)).not.toBe('');
    // The review comment on a changed line sits under its line.
    await page.locator('diffs-container').getByText('Review comment').waitFor();
    for (const kind of ['renamed', 'binary'] as const) {
      await page.getByRole('combobox', { name: 'Changed file' }).click();
      await page.getByRole('option').filter({ hasText: kind === 'renamed' ? /renamed/ : /\.png$/ }).first().click();
      await page.getByText(kind === 'renamed' ? 'No textual changes' : 'Binary file', { exact: true }).waitFor();
    }
  });

  it('previews a chapter reference with real lines, and keeps a chapter state over a reopen', async () => {
    const app = await start({ scenario: 'review' });
    const page = await openWorkspace(app);
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    const reader = page.locator('.chapter-reader');
    await reader.locator('button.reference:not([disabled])').first().click();
    await reader.locator('.reference-preview .code-line').first().waitFor();
    const state = page.getByRole('combobox', { name: 'Analysis progress' });
    await state.click();
    await page.getByRole('option', { name: 'Reviewed', exact: true }).click();
    await expect.poll(() => (app.calls().then((c) => c.filter((x) => x.name === 'SetChapterStatus').length))).toBe(1);

    await page.getByRole('button', { name: 'Review brief' }).click();
    await page.getByRole('button', { name: 'Review', exact: true }).click();
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    await expect(page.getByRole('combobox', { name: 'Analysis progress' }).innerText()).resolves.toContain('Reviewed');
  });
});
