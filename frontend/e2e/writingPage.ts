// The review workspace's writing steps on a page of the real App, shared by the roads that
// decide, draft and publish: the captured gh POSTs, a decision with its rationale, a drag over the
// diff's line numbers, the file picker and the drafts tab.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';

import type { GhCall, RealApp } from './realapp';

// The gh POSTs to GitHub's API whose path ends as given, with their bodies read.
export async function posts(app: RealApp, pathEnd: RegExp): Promise<Array<Record<string, unknown>>> {
  const calls = (await app.ghCalls()).filter(
    (c: GhCall) => c.args[0] === 'api' && c.args.includes('POST') && c.args.some((a) => pathEnd.test(a)),
  );
  return calls.map((c) => JSON.parse(c.input) as Record<string, unknown>);
}

// Moves to an open finding through the decision dialog's "Inspect".
export async function inspect(page: Page, title: string): Promise<void> {
  await page.getByRole('button', { name: 'Review decision' }).click();
  const open = page.getByRole('dialog', { name: 'Human decision' }).getByLabel('Still needs your judgment');
  await open.getByRole('listitem').filter({ hasText: title }).getByRole('button', { name: 'Inspect' }).click();
  await expect.poll(() => page.locator('.finding-panel h2').innerText()).toBe(title);
}

export async function acceptWithRationale(page: Page, title: string, rationale: string): Promise<void> {
  await inspect(page, title);
  const section = page.getByLabel('Your decision');
  await section.getByRole('button', { name: 'Accept with rationale' }).click();
  await section.getByLabel('Why can this be approved?').fill(rationale);
  await section.getByRole('button', { name: 'Confirm acceptance' }).click();
  await section.getByRole('button', { name: 'Accepted as tradeoff' }).waitFor();
}

// The diff's line-number cell of a head (or context) line.
export const headNumber = (page: Page, line: number) =>
  page.locator(`diffs-container [data-gutter] [data-column-number="${line}"]:not([data-line-type="change-deletion"])`);

export async function dragHead(page: Page, from: number, to: number): Promise<void> {
  await headNumber(page, from).hover();
  await page.mouse.down();
  for (let n = from + 1; n <= to; n++) await headNumber(page, n).hover();
  await page.mouse.up();
}

export async function openDiff(page: Page, path: string): Promise<void> {
  await page.getByRole('button', { name: 'Full diff' }).click();
  const picker = page.getByRole('combobox', { name: 'Changed file' });
  if (!(await picker.innerText()).includes(path)) {
    await picker.click();
    await page.getByRole('option').filter({ hasText: path }).first().click();
  }
  await headNumber(page, 1).first().waitFor();
}

export const draftsTab = (page: Page) => page.getByLabel('Review drafts');
export const draftField = (page: Page) => draftsTab(page).getByRole('textbox', { name: 'Draft', exact: true });
