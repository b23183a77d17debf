// The review workspace's reading roads through the real App behind chromium, on the world's
// "review" scenario: pull request 7 analysed by the world's agents, their review stored, and
// grace's review comment on head line 3 of src/helpers.c (a line the change adds). The roads
// that only read share one world, each on a page of its own; the road that saves a chapter
// state has worlds of its own.
import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';

import { launchChromium, shot, watchErrors } from './harness';
import { startRealApp, type RealApp } from './realapp';

let chromium: Browser;
// The world the reading roads share; nothing they do changes what it stores.
let reading: RealApp;
const pages: Page[] = [];
const started: RealApp[] = [];

beforeAll(async () => {
  chromium = await launchChromium();
  reading = await startRealApp({ chromium, scenario: 'review' });
}, 120_000);
afterAll(async () => {
  await reading?.close();
  await chromium?.close();
});
afterEach(async () => {
  await Promise.all(pages.splice(0).map((p) => p.close()));
  await Promise.all(started.splice(0).map((a) => a.close()));
});

async function start(options: Parameters<typeof startRealApp>[0] = {}): Promise<RealApp> {
  const app = await startRealApp({ chromium, ...options });
  started.push(app);
  return app;
}

const SEVEN = 'acme/widgets#7';

// The head of src/helpers.c as the world's fixture writes it (util.c renamed, line 3 changed).
const HELPERS_HEAD = [
  '#include <string.h>',
  '',
  '/* Copies at most n bytes and ends the name. */',
  'void copy_name(char *dst, const char *src, size_t n) {',
  '  strncpy(dst, src, n);',
  '}',
  '',
  'int clamp(int v, int lo, int hi) {',
  '  return v < lo ? lo : v > hi ? hi : v;',
  '}',
];
const HELPERS_BASE_LINE_3 = '/* Copies at most n bytes. */';
// The world's review: the high risk first, then the low one, then the unknown.
const FINDINGS = ['copy_name can leave the name unterminated', 'widget_size grows from 3 to 4', 'Nothing in the change calls gadget() yet.'];
const THREAD_BODY = 'Does this still hold when src is longer than n? strncpy stops without the NUL then.';

// Opens pull request 7 from the inbox and the workspace from the brief's "Review".
async function openWorkspace(page: Page): Promise<void> {
  await page.locator(`li.inbox-row[data-pr="${SEVEN}"]`).getByRole('button', { name: 'Open review' }).click();
  await page.getByRole('button', { name: 'Review', exact: true }).click();
  await page.getByLabel('Finding walk').waitFor();
}

async function openReading(): Promise<{ page: Page; errors: string[] }> {
  const page = await reading.open();
  pages.push(page);
  const errors = watchErrors(page);
  await openWorkspace(page);
  return { page, errors };
}

const findingTitle = (page: Page) => page.locator('.finding-panel h2').innerText();

// The file view's lines: number, text and whether the line is marked.
const fileLines = (page: Page) =>
  page.locator('.code-panel .code-line').evaluateAll((rows) =>
    rows.map((r) => ({
      n: Number(r.getAttribute('data-line')),
      text: r.querySelector('.code-line-text')?.textContent ?? '',
      marked: r.hasAttribute('data-marked'),
    })),
  );

// The diff's changed rows as "deletion 3: text" / "addition 3: text", in the renderer's order.
const changedRows = (page: Page) =>
  page.evaluate(() => {
    const root = document.querySelector('diffs-container')?.shadowRoot;
    if (!root) return [];
    const rows = [...root.querySelectorAll('[data-line][data-line-type^="change-"]')];
    return rows.map((r) => {
      const leaves = [...r.querySelectorAll('span')].filter((s) => s.querySelector('span') === null);
      const kind = r.getAttribute('data-line-type')!.replace('change-', '');
      return `${kind} ${r.getAttribute('data-line')}: ${leaves.map((s) => s.textContent).join('')}`;
    });
  });

// Each thread slotted into the diff, with the row it sits under.
const threadPlacement = (page: Page) =>
  page.evaluate(() => {
    const host = document.querySelector('diffs-container');
    if (!host?.shadowRoot) return [];
    return [...host.querySelectorAll('[slot]')].map((el) => {
      const slot = host.shadowRoot!.querySelector(`slot[name="${el.getAttribute('slot')}"]`);
      const row = slot?.closest('[data-line-annotation]')?.previousElementSibling;
      return {
        header: el.querySelector('.thread-header')?.textContent ?? '',
        body: el.querySelector('.thread-body')?.textContent ?? '',
        line: row?.getAttribute('data-line') ?? '',
        kind: row?.getAttribute('data-line-type') ?? '',
      };
    });
  });

async function chooseFile(page: Page, path: string): Promise<void> {
  await page.getByRole('combobox', { name: 'Changed file' }).click();
  await page.getByRole('option', { name: path, exact: true }).click();
}

describe('the workspace’s reading roads through the real App', () => {
  it('opens the first real finding from "Review" and walks the findings with Next and Previous', async () => {
    const before = (await reading.calls()).length;
    const { page, errors } = await openReading();
    const walk = page.getByLabel('Finding walk');
    await walk.getByText(`1 of ${FINDINGS.length}`, { exact: true }).waitFor();
    expect(await findingTitle(page)).toBe(FINDINGS[0]);
    expect(await page.locator('.finding-panel .finding-kind').innerText()).toBe('High risk');
    await expect(walk.getByRole('button', { name: 'Previous' }).isDisabled()).resolves.toBe(true);

    await walk.getByRole('button', { name: 'Next' }).click();
    await walk.getByText(`2 of ${FINDINGS.length}`, { exact: true }).waitFor();
    expect(await findingTitle(page)).toBe(FINDINGS[1]);
    await walk.getByRole('button', { name: 'Next' }).click();
    await walk.getByText(`3 of ${FINDINGS.length}`, { exact: true }).waitFor();
    expect(await findingTitle(page)).toBe(FINDINGS[2]);
    // The last finding leads to the decision instead.
    await expect(walk.getByRole('button', { name: 'Next' }).count()).resolves.toBe(0);
    await walk.getByRole('button', { name: 'Decision' }).waitFor();

    await walk.getByRole('button', { name: 'Previous' }).click();
    await walk.getByText(`2 of ${FINDINGS.length}`, { exact: true }).waitFor();
    await walk.getByRole('button', { name: 'Previous' }).click();
    await walk.getByText(`1 of ${FINDINGS.length}`, { exact: true }).waitFor();
    expect(await findingTitle(page)).toBe(FINDINGS[0]);
    // The first finding's discussion holds grace's comment on the file it cites.
    await page.getByLabel('Existing discussion').getByText(THREAD_BODY).waitFor();
    await shot(page, 'road-workspace-finding');

    const calls = (await reading.calls()).slice(before);
    expect(calls.filter((c) => c.name === 'GetChangedFiles')).toHaveLength(1);
    expect(errors).toEqual([]);
  });

  it('shows the head file around the evidence', async () => {
    const { page, errors } = await openReading();
    await page.getByLabel('Evidence').getByRole('button', { name: 'Open surrounding code' }).first().click();
    const code = page.getByLabel('Code');
    await code.getByText('head evidence', { exact: true }).waitFor();
    await expect(code.locator('.code-panel-selected').innerText()).resolves.toBe('src/helpers.c');
    await page.locator('.code-line[data-marked]').first().waitFor();
    // The whole head file, its evidence lines 3 to 5 marked.
    expect(await fileLines(page)).toEqual(HELPERS_HEAD.map((text, i) => ({ n: i + 1, text, marked: i + 1 >= 3 && i + 1 <= 5 })));
    // grace's thread sits under head line 3.
    const thread = page.locator('.code-line[data-line="3"] + .code-line-extra .review-thread');
    await thread.getByText(THREAD_BODY).waitFor();
    expect(await thread.locator('.thread-location').innerText()).toBe('New line 3');
    await shot(page, 'road-workspace-evidence');
    const calls = await reading.calls();
    expect(calls.filter((c) => c.name === 'GetFile').at(-1)?.args.slice(1)).toEqual(['src/helpers.c', 'head']);
    expect(errors).toEqual([]);
  });

  it('shows the real diff of the renamed, a modified and a binary file, with the review thread under its line', async () => {
    const { page, errors } = await openReading();
    await page.getByLabel('Evidence').getByRole('button', { name: 'View file diff' }).first().click();
    await expect(page.getByRole('combobox', { name: 'Changed file' }).innerText()).resolves.toContain('src/helpers.c');
    // util.c became helpers.c with its comment line changed: the rename carries a real hunk.
    await expect.poll(() => changedRows(page)).toEqual([`deletion 3: ${HELPERS_BASE_LINE_3}`, `addition 3: ${HELPERS_HEAD[2]}`]);
    await expect(page.getByText('No textual changes', { exact: true }).count()).resolves.toBe(0);
    // grace's root comment sits under the added line 3, with its Reply and its link to GitHub.
    await expect
      .poll(() => threadPlacement(page))
      .toEqual([{ header: 'Review commentNew line 3ReplyOpen thread', body: THREAD_BODY, line: '3', kind: 'change-addition' }]);
    await shot(page, 'road-workspace-diff-unified');
    await page.getByRole('button', { name: 'Split diff' }).click();
    await expect
      .poll(() => page.evaluate(() => !!document.querySelector('diffs-container')?.shadowRoot?.querySelector('code[data-additions]')))
      .toBe(true);
    await expect.poll(async () => (await threadPlacement(page)).map((t) => `${t.kind}:${t.line}`)).toEqual(['change-addition:3']);
    await shot(page, 'road-workspace-diff-split');
    await page.getByRole('button', { name: 'Unified diff' }).click();

    await chooseFile(page, 'src/widget.c');
    // git keeps the old closing brace as line 5 and adds the rest after it.
    await expect
      .poll(() => changedRows(page))
      .toEqual(['deletion 4:   return 3;', 'addition 4:   return 4;', 'addition 5: }', 'addition 6: ', 'addition 7: int widget_count(void) {', 'addition 8:   return 12;']);
    await expect.poll(async () => (await threadPlacement(page)).length).toBe(0);

    await chooseFile(page, 'assets/logo.png');
    await page.getByText('Binary file', { exact: true }).waitFor();
    await page.getByText('Tamberlow cannot render a textual diff for this file.').waitFor();

    const diffs = (await reading.calls()).filter((c) => c.name === 'GetDiff').map((c) => c.args[1]);
    expect(diffs.slice(-3)).toEqual(['src/helpers.c', 'src/widget.c', 'assets/logo.png']);
    expect(errors).toEqual([]);
  });

  it('previews a chapter reference with the real lines around it', async () => {
    const { page, errors } = await openReading();
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    const reader = page.locator('.chapter-reader');
    await reader.getByText('Chapter 1 of 2', { exact: true }).waitFor();
    const reference = reader.locator('button.reference:not([disabled])').first();
    await expect(reference.innerText()).resolves.toContain('L3–5');
    await reference.click();
    const preview = reader.getByRole('group', { name: 'Preview of src/helpers.c' });
    await preview.getByText('head · 1–8', { exact: true }).waitFor();
    await preview.locator('.code-line').first().waitFor();
    const lines = await preview.locator('.code-line').evaluateAll((rows) =>
      rows.map((r) => ({ n: Number(r.getAttribute('data-line')), text: r.querySelector('.code-line-text')?.textContent ?? '', marked: r.hasAttribute('data-marked') })),
    );
    expect(lines).toEqual(HELPERS_HEAD.slice(0, 8).map((text, i) => ({ n: i + 1, text, marked: i + 1 >= 3 && i + 1 <= 5 })));
    await shot(page, 'road-workspace-chapter-preview');
    // Activating it again closes the preview.
    await reference.click();
    await expect(preview.count()).resolves.toBe(0);
    expect(errors).toEqual([]);
  });
});

describe('the workspace’s chapter state through the real App', () => {
  it('keeps a chapter state over a reopen of the workspace, of the page and of the App', async () => {
    const app = await start({ scenario: 'review' });
    let page = await app.open();
    const errors = watchErrors(page);
    await openWorkspace(page);
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    const state = () => page.getByRole('combobox', { name: 'Analysis progress' });
    await expect(state().innerText()).resolves.toContain('Not reviewed');
    await state().click();
    await page.getByRole('option', { name: 'Reviewed', exact: true }).click();
    await expect.poll(() => app.calls().then((c) => c.filter((x) => x.name === 'SetChapterStatus').map((x) => x.args.slice(1)))).toEqual([
      ['chapter-helpers', 'reviewed'],
    ]);

    // Back to the brief and into the workspace again.
    await page.getByRole('button', { name: 'Review brief' }).click();
    await page.getByRole('button', { name: 'Review', exact: true }).click();
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    await expect.poll(() => state().innerText()).toContain('Reviewed');
    // The other chapter keeps its own state.
    await page.getByLabel('Finding walk').getByRole('button', { name: 'Next' }).click();
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    await page.locator('.chapter-reader').getByText('Chapter 2 of 2', { exact: true }).waitFor();
    await expect.poll(() => state().innerText()).toContain('Not reviewed');
    expect(errors).toEqual([]);

    // A new page, then a new App on the same data.
    await page.close();
    page = await app.open();
    await openWorkspace(page);
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    await expect.poll(() => state().innerText()).toContain('Reviewed');

    expect(await app.shutdown()).toEqual({ code: 0, signal: null });
    const again = await start({ scenario: 'inbox', dataFrom: app.world.paths.data });
    page = await again.open();
    await openWorkspace(page);
    await page.getByRole('button', { name: 'Read full generated analysis' }).click();
    await page.locator('.chapter-reader').getByText('Chapter 1 of 2', { exact: true }).waitFor();
    await expect.poll(() => state().innerText()).toContain('Reviewed');
    expect((await again.calls()).filter((c) => c.name === 'SetChapterStatus')).toHaveLength(0);
  });
});
