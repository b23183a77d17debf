// The code views in Debian's chromium, on the test-only page (e2e/pages) served like the
// embedded UI: the diff renderer in its shadow root, the file view, the excerpt and the review
// threads, fed with patches, files and comments the way the workspace will feed them.
import { readFileSync, readdirSync } from 'node:fs';

import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import { fakeCalls, installFakeShell, launchChromium, pageIdle, serveDist, shot, watchErrors, type Served } from '../harness';
import { bundledLanguages } from '../../src/code/grammars';
import { addedPatch, modifiedPatch, openCodePage, pagesDir, patchOfSize, reviewComment, show } from './fixtures';

let chromium: Browser;
let served: Served;
let context: BrowserContext;

beforeAll(async () => {
  chromium = await launchChromium();
  served = await serveDist({ dir: pagesDir() });
});
afterAll(async () => {
  await served?.close();
  await chromium?.close();
});
beforeEach(async () => {
  context = await chromium.newContext({ viewport: { width: 1280, height: 800 } });
  // The page's link checks open links through the window shell's runtime: a recording fake.
  await installFakeShell(context, {});
});
afterEach(async () => {
  await context?.close();
});

const open = () => openCodePage(context, served.origin, served.revisionPath);

// The diff renderer's host element; its rows live in the shadow root, which locators reach.
const diff = (page: Page) => page.locator('diffs-container');

// What a row of the diff's content column reads, by its line number and kind.
async function diffRowText(page: Page, line: number, kind: string): Promise<string | null> {
  return page.evaluate(
    ([line, kind]) =>
      document
        .querySelector('diffs-container')
        ?.shadowRoot?.querySelector(`[data-line="${line}"][data-line-type="${kind}"]`)?.textContent ?? null,
    [line, kind] as const,
  );
}

// How far a row's middle is from the middle of the 800-pixel window.
async function offCentre(row: Locator): Promise<number> {
  const box = await row.boundingBox();
  return box ? Math.abs(box.y + box.height / 2 - 400) : Infinity;
}

const tsPatch = modifiedPatch('src/a.ts', {
  start: 1,
  before: ['import { x } from "./x";'],
  changes: [
    ['const a = 1;', 'const a = 2;'],
    ['let b = "old";', 'let b = "new";'],
  ],
  after: ['function f() {', '  return a;', '}'],
});

describe('the diff renderer', () => {
  it('renders a patch of exactly 524288 characters and refuses one of 524289', async () => {
    const page = await open();
    const errors = watchErrors(page);
    const fits = patchOfSize(524288);
    expect(fits.length).toBeGreaterThan(524288); // astral characters take two UTF-16 units
    await show(page, { kind: 'diff', props: { path: 'big.txt', patch: fits, hunkCount: 1 } });
    // Only the rows near the viewport are built: the last one once the page is scrolled to it.
    const atEnd = async () => {
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      return diffRowText(page, 8320, 'change-addition');
    };
    await expect.poll(atEnd, { timeout: 30_000 }).toMatch(/^last line/);
    await expect(page.getByText('Diff too large to display').count()).resolves.toBe(0);

    await show(page, { kind: 'diff', props: { path: 'big.txt', patch: patchOfSize(524289), hunkCount: 1 } });
    const alert = page.getByRole('alert');
    await alert.getByText('Diff too large to display').waitFor();
    await expect(alert.textContent()).resolves.toContain(
      "This patch exceeds Tamberlow's 512K-character interactive rendering limit. Review it with local Git tooling instead.",
    );
    await expect(diff(page).count()).resolves.toBe(0);
    expect(errors).toEqual([]);
  });

  it('shows a binary file and a change without text as notices', async () => {
    const page = await open();
    await show(page, { kind: 'diff', props: { path: 'logo.png', patch: 'Binary files differ\n', isBinary: true, hunkCount: 0 } });
    await page.getByText('Binary file', { exact: true }).waitFor();
    await page.getByText('Tamberlow cannot render a textual diff for this file.').waitFor();

    const renames = [
      // A rename with an empty patch, as the application sends it,
      { patch: '', hunkCount: 0 },
      // and the same rename with git's headers but no hunk.
      { patch: 'diff --git a/old.ts b/src/new.ts\nsimilarity index 100%\nrename from old.ts\nrename to src/new.ts\n' },
    ];
    for (const props of renames) {
      await show(page, { kind: 'none' });
      await show(page, { kind: 'diff', props: { path: 'src/new.ts', ...props } });
      await page.getByText('No textual changes').waitFor();
      await page.getByText('The file metadata changed without a displayable text hunk.').waitFor();
      await expect(diff(page).count()).resolves.toBe(0);
    }
  });

  it('switches between the unified and the split layout, marking the focus in the unified one only', async () => {
    const page = await open();
    await show(page, {
      kind: 'diff',
      props: { path: 'src/a.ts', patch: tsPatch, hunkCount: 1, focus: { path: 'src/a.ts', revision: 'head', startLine: 2, endLine: 3 } },
    });
    const shadow = (selector: string) =>
      page.evaluate((s) => document.querySelector('diffs-container')?.shadowRoot?.querySelectorAll(s).length ?? 0, selector);
    await expect.poll(() => shadow('code[data-unified]')).toBe(1);
    // The focus (head lines 2–3) is selected on the additions side.
    await expect.poll(() => shadow('[data-line][data-line-type="change-addition"][data-selected-line]')).toBe(2);
    expect(await shadow('[data-line][data-line-type="change-deletion"][data-selected-line]')).toBe(0);
    // Change bars, word-level marks, scrolling rather than wrapping, and no file header.
    expect(await shadow('pre[data-indicators="bars"][data-overflow="scroll"]')).toBe(1);
    expect(await shadow('[data-diff-span]')).toBeGreaterThan(0);
    expect(await shadow('[data-diffs-header], [data-file-info]')).toBe(0);

    await page.getByRole('button', { name: 'Split diff' }).click();
    await expect.poll(() => shadow('code[data-deletions]')).toBe(1);
    expect(await shadow('code[data-additions]')).toBe(1);
    expect(await shadow('code[data-unified]')).toBe(0);
    expect(await shadow('[data-selected-line]')).toBe(0);

    await page.getByRole('button', { name: 'Unified diff' }).click();
    await expect.poll(() => shadow('code[data-unified]')).toBe(1);
    await expect.poll(() => shadow('[data-line][data-line-type="change-addition"][data-selected-line]')).toBe(2);
  });

  it('marks a base focus on the deletions side and scrolls its first line to the centre', async () => {
    const page = await open();
    const before = Array.from({ length: 150 }, (_, i) => `const k${i} = ${i};`);
    const after = Array.from({ length: 150 }, (_, i) => `const m${i} = ${i};`);
    const patch = modifiedPatch('src/long.ts', { start: 1, before, changes: [['const gone = 1;', 'const kept = 1;']], after });
    await show(page, {
      kind: 'diff',
      props: { path: 'src/long.ts', patch, hunkCount: 1, focus: { path: 'src/long.ts', revision: 'base', startLine: 151, endLine: 151 } },
    });
    const row = page.locator('[data-line="151"][data-line-type="change-deletion"]');
    await expect.poll(() => row.getAttribute('data-selected-line')).not.toBeNull();
    // Its middle sits near the middle of the window.
    await expect
      .poll(() => offCentre(row))
      .toBeLessThan(40);
    // A focus on another path marks nothing.
    await show(page, {
      kind: 'diff',
      props: { path: 'src/long.ts', patch, hunkCount: 1, focus: { path: 'src/other.ts', revision: 'base', startLine: 151, endLine: 151 } },
    });
    await expect.poll(() => row.getAttribute('data-selected-line')).toBeNull();
  });

  it('attaches threads under their line and side, and leaves out outdated ones and other paths', async () => {
    const page = await open();
    const comments = [
      reviewComment(40, { line: 3, side: 'RIGHT', body: 'Why new?' }),
      reviewComment(41, { line: 3, side: 'RIGHT', replyToId: 40, body: 'Because.' }),
      reviewComment(12, { line: 2, side: 'LEFT', body: 'The old value mattered.' }),
      reviewComment(13, { line: undefined, body: 'An outdated remark' }),
      reviewComment(14, { path: 'src/b.ts', line: 3, body: 'Another file' }),
    ];
    await show(page, { kind: 'diff', props: { path: 'src/a.ts', patch: tsPatch, hunkCount: 1, comments } });

    // Each slotted thread sits right under the row of its line, in its column.
    const placement = () =>
      page.evaluate(() => {
        const host = document.querySelector('diffs-container')!;
        return [...host.querySelectorAll('[slot]')].map((el) => {
          const slot = host.shadowRoot!.querySelector(`slot[name="${el.getAttribute('slot')}"]`);
          const row = slot?.closest('[data-line-annotation]')?.previousElementSibling;
          return {
            text: el.querySelector('.thread-header')?.textContent,
            line: row?.getAttribute('data-line'),
            kind: row?.getAttribute('data-line-type'),
            column: slot?.closest('code')?.hasAttribute('data-unified') ? 'unified' : slot?.closest('code')?.hasAttribute('data-deletions') ? 'deletions' : 'additions',
          };
        });
      });
    const want = [
      { text: 'Review commentOld line 2Open thread', line: '2', kind: 'change-deletion' },
      { text: '2 messagesNew line 3Open thread', line: '3', kind: 'change-addition' },
    ];
    const sorted = async () => (await placement()).map(({ text, line, kind }) => ({ text, line, kind })).sort((a, b) => a.line!.localeCompare(b.line!));
    await expect.poll(sorted).toEqual(want);
    await page.getByText('Because.').waitFor();
    await expect(page.getByText('An outdated remark').count()).resolves.toBe(0);
    await expect(page.getByText('Another file').count()).resolves.toBe(0);
    await shot(page, 'code-diff-unified-light');

    await page.getByRole('button', { name: 'Split diff' }).click();
    await expect
      .poll(async () => (await placement()).map((p) => `${p.column}:${p.line}`).sort())
      .toEqual(['additions:3', 'deletions:2']);
    await page.getByRole('button', { name: 'Dark theme' }).click();
    await page.getByText('Because.').waitFor();
    await shot(page, 'code-diff-split-dark');
    await page.getByRole('button', { name: 'Unified diff' }).click();
    await expect.poll(sorted).toEqual(want);
    await shot(page, 'code-diff-unified-dark');
    await page.getByRole('button', { name: 'Light theme' }).click();
    await page.getByRole('button', { name: 'Split diff' }).click();
    await expect.poll(async () => (await placement()).length).toBe(2);
    await shot(page, 'code-diff-split-light');
  });

  it('follows the page theme', async () => {
    const page = await open();
    await show(page, { kind: 'diff', props: { path: 'src/a.ts', patch: tsPatch, hunkCount: 1 } });
    const scheme = () =>
      page.evaluate(() => {
        const host = document.querySelector('diffs-container');
        return host ? getComputedStyle(host).colorScheme : '';
      });
    await expect.poll(scheme).toBe('light');
    await page.getByRole('button', { name: 'Dark theme' }).click();
    await expect.poll(scheme).toBe('dark');
  });

  it('shows the hunk header of a hunk after unchanged lines', async () => {
    const page = await open();
    const patch = modifiedPatch('src/a.ts', { start: 40, before: ['a();'], changes: [['b();', 'c();']], after: ['d();'] }).replace(
      '@@ -40,3 +40,3 @@',
      '@@ -40,3 +40,3 @@ function setup()',
    );
    await show(page, { kind: 'diff', props: { path: 'src/a.ts', patch, hunkCount: 1 } });
    await diff(page).getByText('function setup()').first().waitFor();
  });
});

describe('the file view and the excerpt', () => {
  const file = ['import { x } from "./x";', '/* a comment', '   still a comment */', 'export const y = x + 1;', 'export const z = y * 2;'];

  it('highlights a file, marks the focus and centres its first line', async () => {
    const page = await open();
    const long = [...file, ...Array.from({ length: 200 }, (_, i) => `export const v${i} = ${i};`)];
    await show(page, {
      kind: 'file',
      props: { path: 'src/a.ts', revision: 'head', content: long.join('\r\n') + '\r\n', focus: { startLine: 120, endLine: 122 } },
    });
    const row = page.locator('.code-line[data-line="120"]');
    await row.waitFor();
    expect(await page.locator('.code-line[data-marked]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-line')))).toEqual([
      '120',
      '121',
      '122',
    ]);
    // The carriage returns are gone, and the lines are coloured tokens.
    await expect(page.locator('.code-line').count()).resolves.toBe(long.length);
    await expect(page.locator('.code-line[data-line="1"] .code-line-text').textContent()).resolves.toBe(file[0]);
    expect(await page.locator('.code-line-text').evaluateAll((els) => els.some((e) => e.textContent!.includes('\r')))).toBe(false);
    const colours = await page.locator('.code-line[data-line="1"] .code-line-text span').evaluateAll((spans) =>
      spans.map((s) => getComputedStyle(s).color),
    );
    expect(new Set(colours).size).toBeGreaterThan(1);
    // Inside the block comment the second line is coloured as a comment too.
    const commentColour = (n: number) => page.locator(`.code-line[data-line="${n}"] .code-line-text span`).first().evaluate((s) => getComputedStyle(s).color);
    expect(await commentColour(3)).toBe(await commentColour(2));
    const box = await row.boundingBox();
    expect(Math.abs(box!.y + box!.height / 2 - 400)).toBeLessThan(40);
    // Each line number is a button named after its revision and line.
    await page.getByRole('button', { name: 'Comment on head line 4', exact: true }).click();
    expect(await page.evaluate(() => window.codePage.events)).toEqual([{ fileLine: 4 }]);
  });

  it('shows threads of its own side under their line', async () => {
    const page = await open();
    const comments = [
      reviewComment(50, { line: 4, side: 'RIGHT', body: 'On the head' }),
      reviewComment(51, { line: 4, side: 'LEFT', body: 'On the base' }),
      reviewComment(52, { line: 2, side: '', body: 'No side is the head' }),
      reviewComment(53, { line: undefined, body: 'Outdated here' }),
    ];
    await show(page, { kind: 'file', props: { path: 'src/a.ts', revision: 'head', content: file.join('\n'), comments } });
    const under = (body: string) =>
      page.getByText(body).evaluate((el) => el.closest('.code-line-extra')?.previousElementSibling?.getAttribute('data-line'));
    await expect(under('On the head')).resolves.toBe('4');
    await expect(under('No side is the head')).resolves.toBe('2');
    await expect(page.getByText('On the base').count()).resolves.toBe(0);
    await expect(page.getByText('Outdated here').count()).resolves.toBe(0);
    await shot(page, 'code-file-light');
    await page.getByRole('button', { name: 'Dark theme' }).click();
    await shot(page, 'code-file-dark');

    await show(page, { kind: 'file', props: { path: 'src/a.ts', revision: 'base', content: file.join('\n'), comments } });
    await expect(under('On the base')).resolves.toBe('4');
    await expect(page.getByText('On the head').count()).resolves.toBe(0);
    await page.getByRole('button', { name: 'Comment on base line 1', exact: true }).waitFor();
  });

  it('says it is highlighting until the grammar arrives, and shows plain lines when it cannot', async () => {
    const page = await open();
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    await page.route(/\/assets\/grammar-python-/, async (route) => {
      await held;
      await route.continue();
    });
    await show(page, { kind: 'file', props: { path: 'tool.py', revision: 'head', content: 'def f():\n    return 1\n' } });
    await page.getByText('Highlighting file…').waitFor();
    await show(page, { kind: 'excerpt', props: { path: 'tool.py', content: 'def f():\n    return 1\n', firstLine: 1, lastLine: 2, focusStart: 2, focusEnd: 2 } });
    await page.getByText('Highlighting code…').waitFor();
    release();
    await page.locator('.code-excerpt .code-line[data-line="2"][data-marked]').waitFor();

    await page.route(/\/assets\/grammar-go-/, (route) => route.abort());
    await show(page, { kind: 'file', props: { path: 'main.go', revision: 'head', content: 'package main\n\nfunc main() {}\n' } });
    await page.locator('.code-line[data-line="3"]').waitFor();
    await expect(page.locator('.code-line[data-line="3"] .code-line-text').textContent()).resolves.toBe('func main() {}');
    await expect(page.locator('.code-line-text span').count()).resolves.toBe(0);
  });

  it('lays a diff out plain when the colour themes cannot be loaded, without asking for them over and over', async () => {
    const page = await open();
    let asked = 0;
    await context.route(/\/assets\/pierre-(light|dark)-[^/]+\.js$/, (route) => {
      asked++;
      return route.abort();
    });
    await show(page, { kind: 'diff', props: { path: 'src/a.ts', patch: tsPatch, hunkCount: 1 } });
    await expect.poll(() => diffRowText(page, 2, 'change-addition')).toBe('const a = 2;');
    await diff(page).getByText('return a;').waitFor();
    expect(asked).toBeGreaterThan(0);
    // Another diff is laid out plain too. The themes are asked for a few times (the colouring
    // worker tries again for each request it is given), never over and over.
    await show(page, { kind: 'diff', props: { path: 'tool.py', patch: addedPatch('tool.py', ['def f():', '    return 1']), hunkCount: 1 } });
    await diff(page).getByText('return 1').waitFor();
    await show(page, { kind: 'diff', props: { path: 'src/a.ts', patch: tsPatch, hunkCount: 1 } });
    await expect.poll(() => diffRowText(page, 2, 'change-addition')).toBe('const a = 2;');
    expect(asked).toBeLessThan(20);
  });

  it('shows a binary file as binary evidence', async () => {
    const page = await open();
    await show(page, { kind: 'file', props: { path: 'logo.png', revision: 'base', content: '', isBinary: true } });
    await page.getByText('Binary evidence').waitFor();
    await page.getByText('This validated path is binary and has no displayable line context.').waitFor();
  });

  it('shows an excerpt’s lines within the file, with their numbers and the focus marked', async () => {
    const page = await open();
    await show(page, {
      kind: 'excerpt',
      props: { path: 'src/a.ts', content: file.slice(0, 3).join('\n') + '\n', firstLine: 1, lastLine: 6, focusStart: 1, focusEnd: 2 },
    });
    const rows = page.locator('.code-excerpt .code-line');
    await rows.first().waitFor();
    expect(
      await rows.evaluateAll((els) => els.map((e) => [e.getAttribute('data-line'), e.hasAttribute('data-marked'), e.querySelector('.code-line-text')!.textContent])),
    ).toEqual([
      ['1', true, file[0]],
      ['2', true, file[1]],
      ['3', false, file[2]],
    ]);
  });
});

describe('far down a long file', () => {
  const LINES = 4000;
  const long = Array.from({ length: LINES }, (_, i) => `export const v${i + 1} = compute(${i + 1}, "label ${i + 1}");`);
  // The elements the code view holds: the diff's shadow root and slotted threads, or the file view.
  const elements = (page: Page) =>
    page.evaluate(() => {
      const host = document.querySelector('diffs-container');
      if (host) return host.querySelectorAll('*').length + (host.shadowRoot?.querySelectorAll('*').length ?? 0);
      return document.querySelector('#shown')!.querySelectorAll('*').length;
    });
  const scrollToLine = (page: Page, line: number) =>
    page.evaluate((y) => window.scrollTo(0, y), (line - 1) * 20);
  // Wheel scrolling goes on after the wheel calls return: the line is brought to rest in the
  // middle of the viewport before the pointer moves onto it.
  const settle = (page: Page) =>
    page.evaluate(async () => {
      const frame = () => new Promise((done) => requestAnimationFrame(() => done(window.scrollY)));
      let last = await frame();
      for (let still = 0; still < 3; ) {
        const now = await frame();
        still = now === last ? still + 1 : 0;
        last = now;
      }
    });
  // Wheels in steps shorter than the rows built around the viewport, each left to come to rest,
  // until the target row is built; then brings it to the middle of the viewport.
  const wheelTo = async (page: Page, target: Locator, deltaY: number) => {
    await expect
      .poll(
        async () => {
          await page.mouse.wheel(0, deltaY);
          await settle(page);
          return target.count();
        },
        { timeout: 60_000, interval: 0 },
      )
      .toBe(1);
    await target.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await settle(page);
  };
  const diffNumber = (page: Page, line: number) =>
    page.locator(`diffs-container [data-gutter] [data-column-number="${line}"][data-line-type="change-addition"]`);

  it('builds the diff rows near the viewport only, with a far thread and a drag into rows not built when it started', async () => {
    const page = await open();
    const errors = watchErrors(page);
    const comments = [reviewComment(60, { path: 'src/long.ts', line: 3900, side: 'RIGHT', body: 'Far down' })];
    await show(page, { kind: 'diff', props: { path: 'src/long.ts', patch: addedPatch('src/long.ts', long), hunkCount: 1, comments } });
    await diffNumber(page, 1).waitFor();
    expect(await elements(page)).toBeLessThan(5000);
    expect(await diffRowText(page, 3900, 'change-addition')).toBeNull();

    // Pressed on line 5, scrolled with the wheel while held, released over line 3000.
    await diffNumber(page, 5).hover();
    await page.mouse.down();
    await wheelTo(page, diffNumber(page, 3000), 600);
    await diffNumber(page, 3000).hover();
    await page.mouse.up();
    // (an end without its own side is on the start's side)
    const selections = () =>
      page.evaluate(() =>
        window.codePage.events
          .map((e) => (e as { selected?: { start: number; side?: string; end: number; endSide?: string } }).selected)
          .filter((s) => s)
          .map((s) => [s!.start, s!.side, s!.end, s!.endSide ?? s!.side]),
      );
    await expect.poll(selections).toEqual([[5, 'additions', 3000, 'additions']]);

    // The thread is under its line once that is scrolled to.
    await scrollToLine(page, 3900);
    await page.getByText('Far down').waitFor();
    const under = await page.evaluate(() => {
      const host = document.querySelector('diffs-container')!;
      const slotted = host.querySelector('[slot]')!;
      const slot = host.shadowRoot!.querySelector(`slot[name="${slotted.getAttribute('slot')}"]`);
      return slot?.closest('[data-line-annotation]')?.previousElementSibling?.getAttribute('data-line');
    });
    expect(under).toBe('3900');
    expect(await elements(page)).toBeLessThan(5000);
    expect(await diffRowText(page, 1, 'change-addition')).toBeNull();
    expect(errors).toEqual([]);
  });

  it('centres a far focus in the diff and marks it', async () => {
    const page = await open();
    const focus = { path: 'src/long.ts', revision: 'head' as const, startLine: 3500, endLine: 3502 };
    await show(page, { kind: 'diff', props: { path: 'src/long.ts', patch: addedPatch('src/long.ts', long), hunkCount: 1, focus } });
    const row = page.locator('diffs-container [data-line="3500"][data-line-type="change-addition"]');
    await expect.poll(() => row.getAttribute('data-selected-line')).not.toBeNull();
    await expect
      .poll(() => offCentre(row))
      .toBeLessThan(40);
    await expect(page.locator('diffs-container [data-line][data-selected-line]').count()).resolves.toBe(3);
  });

  it('colours a long diff in a worker after its plain first screen, the far focus still centred and marked', async () => {
    served.requests.length = 0;
    const page = await open();
    const errors = watchErrors(page);
    const focus = { path: 'src/long.ts', revision: 'head' as const, startLine: 3700, endLine: 3701 };
    await show(page, { kind: 'diff', props: { path: 'src/long.ts', patch: addedPatch('src/long.ts', long), hunkCount: 1, focus } });
    const row = page.locator('diffs-container [data-line="3700"][data-line-type="change-addition"]');
    await expect.poll(() => row.locator('span[style*="--diffs-token"]').count(), { timeout: 45_000 }).toBeGreaterThan(0);
    // The worker came from the page's own origin.
    expect(served.requests.some((r) => /^\/assets\/highlight-worker-[^/]+\.js$/.test(r.path) && r.status === 200)).toBe(true);
    await expect.poll(() => offCentre(row)).toBeLessThan(40);
    await expect(page.locator('diffs-container [data-line][data-selected-line]').count()).resolves.toBe(2);
    expect(errors).toEqual([]);
  });

  // A page that has shown code of the language before (its highlighter and grammar loaded),
  // about to show a short diff with the background held back; records how the rows of lines 1
  // and 250 first reach the screen, looked at before every frame.
  const warmForShortDiff = async () => {
    const page = await open();
    await show(page, { kind: 'diff', props: { path: 'src/warm.ts', patch: addedPatch('src/warm.ts', ['const a = 1;']), hunkCount: 1 } });
    await expect.poll(() => page.locator('diffs-container span[style*="--diffs-token"]').count()).toBeGreaterThan(0);
    await show(page, { kind: 'none' });
    await page.evaluate(() => window.codePage.pauseBackground(true));
    await page.evaluate(() => {
      const w = window as unknown as { firstSeen: Record<string, string> };
      w.firstSeen = {};
      const look = () => {
        const root = document.querySelector('diffs-container')?.shadowRoot;
        for (const line of ['1', '250']) {
          const row = root?.querySelector(`[data-line="${line}"][data-line-type="change-addition"]`);
          if (row && !w.firstSeen[line]) w.firstSeen[line] = row.querySelector('span[style*="--diffs-token"]') ? 'coloured' : 'plain';
        }
        if (!w.firstSeen['250']) requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    return page;
  };
  const short = Array.from({ length: 300 }, (_, i) => `export const s${i + 1} = ${i + 1};`);
  const showShort = (page: Page) => show(page, { kind: 'diff', props: { path: 'src/short.ts', patch: addedPatch('src/short.ts', short), hunkCount: 1 } });
  const firstSeen = (page: Page, line: string) =>
    page.evaluate((l) => (window as unknown as { firstSeen: Record<string, string> }).firstSeen[l], line);
  const colouredRow = (page: Page, line: number) =>
    page.locator(`diffs-container [data-line="${line}"][data-line-type="change-addition"] span[style*="--diffs-token"]`).count();

  it('shows a short diff with its first screen already coloured when its colours come within the wait, without waiting for the rest', async () => {
    const page = await warmForShortDiff();
    const errors = watchErrors(page);
    // However slow the machine, the colours come within the wait.
    await page.evaluate(() => window.codePage.holdFirstScreenWait(true));
    await showShort(page);
    await expect.poll(() => firstSeen(page, '1')).toBe('coloured');
    await page.evaluate(() => window.codePage.holdFirstScreenWait(false));
    // Only the first screen was waited for: with the rest held back, a far row comes in plain,
    // and is coloured once shown.
    await scrollToLine(page, 250);
    await expect.poll(() => firstSeen(page, '250')).toBe('plain');
    await expect.poll(() => colouredRow(page, 250)).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });

  it('shows a short diff plain once the wait for its first screen is over, and colours it when its colours come', async () => {
    const page = await warmForShortDiff();
    const errors = watchErrors(page);
    // The colouring's answers are held on the page until the rows are on screen.
    await page.evaluate(() => window.codePage.holdAnswers(true));
    await showShort(page);
    await expect.poll(() => firstSeen(page, '1')).toBe('plain');
    // Its first screen's colours were made meanwhile, and held back.
    await expect.poll(() => page.evaluate(() => window.codePage.holdAnswers(true))).toBeGreaterThan(0);
    await page.evaluate(() => window.codePage.holdAnswers(false));
    await expect.poll(() => colouredRow(page, 1)).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });

  it('colours the rows it shows first: with the rest held back, a far row comes in plain and is coloured, and the page takes input meanwhile', async () => {
    const page = await open();
    const errors = watchErrors(page);
    await page.evaluate(() => window.codePage.pauseBackground(true));
    await show(page, { kind: 'diff', props: { path: 'src/long.ts', patch: addedPatch('src/long.ts', long), hunkCount: 1 } });
    const coloured = (line: number) => page.locator(`diffs-container [data-line="${line}"][data-line-type="change-addition"] span[style*="--diffs-token"]`).count();
    await expect.poll(() => coloured(10)).toBeGreaterThan(0);
    // How the row of line 1500 first comes into the page, recorded as it is put in.
    await page.evaluate(() => {
      const root = document.querySelector('diffs-container')!.shadowRoot!;
      const w = window as unknown as { firstSeen?: string };
      const look = () => {
        const row = root.querySelector('[data-line="1500"][data-line-type="change-addition"]');
        if (!row || w.firstSeen) return;
        w.firstSeen = row.querySelector('span[style*="--diffs-token"]') ? 'coloured' : 'plain';
      };
      new MutationObserver(look).observe(root, { childList: true, subtree: true });
    });
    await scrollToLine(page, 1500);
    await expect.poll(() => page.evaluate(() => (window as unknown as { firstSeen?: string }).firstSeen)).toBe('plain');
    // Shown, it is coloured, though the rest of the diff is held back.
    await expect.poll(() => coloured(1500)).toBeGreaterThan(0);
    // Meanwhile the page answers: a button press changes the theme.
    await page.getByRole('button', { name: 'Dark theme' }).click();
    await page.getByRole('button', { name: 'Light theme' }).waitFor();
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.querySelector('diffs-container')!).colorScheme)).toBe('dark');
    await page.evaluate(() => window.codePage.pauseBackground(false));
    await scrollToLine(page, 3200);
    await expect.poll(() => coloured(3200)).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });

  // What each coloured row of the diff shows: its tokens' texts and light colours, by line;
  // with `all`, null unless there are rows and every one is coloured.
  const rowShapes = (all: boolean) => {
    const rows = document.querySelector('diffs-container')?.shadowRoot?.querySelectorAll('[data-line][data-line-type="change-addition"]') ?? [];
    const shapes: Record<string, string> = {};
    if (all && rows.length === 0) return null;
    for (const row of rows) {
      const spans = [...row.querySelectorAll('span')].filter((s) => s.querySelector('span') === null);
      if (!spans.some((s) => s.style.getPropertyValue('--diffs-token-light'))) {
        if (all) return null;
        continue;
      }
      shapes[row.getAttribute('data-line')!] = spans.map((s) => `${s.textContent}|${s.style.getPropertyValue('--diffs-token-light')}`).join(' ');
    }
    return shapes;
  };
  // Records, at every frame from now on, each coloured row's shape (see rowShapes).
  const colourWatch = (shapesOf: string) => {
    const w = window as unknown as { seen: Record<string, string[]>; watching: boolean; look: () => void };
    const now = new Function(`return (${shapesOf})(false);`) as () => Record<string, string>;
    w.seen = {};
    w.watching = true;
    w.look = () => {
      for (const [line, shape] of Object.entries(now())) {
        w.seen[line] ??= [];
        if (!w.seen[line].includes(shape)) w.seen[line].push(shape);
      }
    };
    const everyFrame = () => {
      w.look();
      if (w.watching) requestAnimationFrame(everyFrame);
    };
    requestAnimationFrame(everyFrame);
  };
  // What the watch saw, with the rows as they are now: colours drawn since the last frame's look
  // (the rows are redrawn in a frame's callbacks too, and may come after the watch's) count.
  const seenColours = (page: Page) =>
    page.evaluate(() => {
      const w = window as unknown as { seen: Record<string, string[]>; watching: boolean; look: () => void };
      w.look();
      w.watching = false;
      return w.seen;
    });

  it.each([
    ['another file', 'src/after.ts'],
    ['the same file changed again', 'src/before.ts'],
  ])('never gives a diff the colours of the one it replaced: %s', async (_, path) => {
    const lines = Array.from({ length: 600 }, (_, i) => `export const after${i} = ${i};`);
    // What the replacing diff's rows look like coloured, on a page of its own.
    const alone = await open();
    await show(alone, { kind: 'diff', props: { path, patch: addedPatch(path, lines), hunkCount: 1 } });
    await expect.poll(() => alone.evaluate(rowShapes, true)).not.toBeNull();
    const want = (await alone.evaluate(rowShapes, true))!;

    const page = await open();
    const errors = watchErrors(page);
    // The comments are coloured alike whatever the file, unlike the other file's lines.
    const replaced = Array.from({ length: 600 }, (_, i) => `// comment ${i}, which is a remark`);
    await show(page, { kind: 'diff', props: { path: 'src/before.ts', patch: addedPatch('src/before.ts', replaced), hunkCount: 1 } });
    await expect.poll(() => page.locator('diffs-container [data-line="2"] span[style*="--diffs-token"]').count()).toBeGreaterThan(0);
    // The first diff's colours for the rows at the top are still on their way when the second
    // diff replaces it.
    await show(page, { kind: 'none' });
    await page.evaluate(() => window.codePage.holdAnswers(true));
    await show(page, { kind: 'diff', props: { path: 'src/before.ts', patch: addedPatch('src/before.ts', replaced.map((l) => `${l}.`)), hunkCount: 1 } });
    await expect.poll(() => page.evaluate(() => window.codePage.holdAnswers(true))).toBeGreaterThan(0);
    await page.evaluate(colourWatch, rowShapes.toString());
    await show(page, { kind: 'diff', props: { path, patch: addedPatch(path, lines), hunkCount: 1 } });
    await diff(page).getByText(lines[1], { exact: true }).waitFor();
    await page.evaluate(() => window.codePage.holdAnswers(false));
    await expect.poll(() => page.evaluate(rowShapes, true)).not.toBeNull();
    // Every frame's colours of every row were its own.
    const seen = await seenColours(page);
    expect(Object.keys(seen).length).toBeGreaterThan(10);
    for (const [line, shapes] of Object.entries(seen)) expect({ line, shapes }).toEqual({ line, shapes: [want[line]] });
    expect(errors).toEqual([]);
  });

  it('builds the file rows near the viewport only: a far focus centred, a far thread, a drag over rows not built when it started', async () => {
    const page = await open();
    const errors = watchErrors(page);
    const comments = [reviewComment(61, { path: 'src/long.ts', line: 3900, side: 'RIGHT', body: 'Far in the file' })];
    await show(page, {
      kind: 'file',
      pickRanges: true,
      props: { path: 'src/long.ts', revision: 'head', content: long.join('\r\n') + '\r\n', focus: { startLine: 2000, endLine: 2002 }, comments },
    });
    const row = page.locator('.code-line[data-line="2000"]');
    await row.waitFor();
    await expect
      .poll(() => offCentre(row))
      .toBeLessThan(40);
    expect(await page.locator('.code-line[data-marked]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-line')))).toEqual([
      '2000',
      '2001',
      '2002',
    ]);
    await expect(page.locator('.code-line[data-line="1"]').count()).resolves.toBe(0);
    await expect(page.locator('.code-line[data-line="2001"] .code-line-text').textContent()).resolves.toBe(long[2000]);
    await page.locator('.code-line[data-line="2001"] .code-line-text span').first().waitFor();
    expect(await elements(page)).toBeLessThan(5000);

    // Pressed on line 2010, scrolled up with the wheel while held, released over line 1200.
    const number = (n: number) => page.getByRole('button', { name: `Comment on head line ${n}`, exact: true });
    await number(2010).hover();
    await page.mouse.down();
    await wheelTo(page, number(1200), -600);
    await number(1200).hover();
    await page.mouse.up();
    await expect.poll(() => page.evaluate(() => window.codePage.events)).toEqual([
      { range: { startLine: 1200, startSide: 'RIGHT', endLine: 2010, endSide: 'RIGHT' } },
    ]);
    // The picked lines stay marked as they come into view.
    await expect(page.locator('.code-line[data-line="1201"]').getAttribute('data-picked')).resolves.toBe('');

    await scrollToLine(page, 3900);
    await page.getByText('Far in the file').waitFor();
    await expect(
      page.getByText('Far in the file').evaluate((el) => el.closest('.code-line-extra')?.previousElementSibling?.getAttribute('data-line')),
    ).resolves.toBe('3900');
    expect(await elements(page)).toBeLessThan(5000);
    expect(errors).toEqual([]);
  });
});

describe('a review thread', () => {
  it('shows its messages with local times and opens only GitHub links', async () => {
    const page = await open();
    const root = reviewComment(7, { body: 'Please check\n  this indentation.' });
    const reply = reviewComment(8, { replyToId: 7, author: { login: 'hubot' }, body: 'Done.', createdAt: '0001-01-01T00:00:00Z' });
    await show(page, { kind: 'thread', thread: { root, replies: [reply] } });
    await page.getByText('2 messages').waitFor();
    await page.getByText('New line 2').waitFor();
    const when = await page.evaluate(() =>
      new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(Date.parse('2026-01-02T03:04:05Z')),
    );
    expect(await page.locator('.thread-message').evaluateAll((els) => els.map((e) => e.textContent))).toEqual([
      `@octo${when}Please check\n  this indentation.`,
      '@hubotreplyDone.',
    ]);
    await page.getByRole('button', { name: 'Open thread' }).click();
    await expect.poll(async () => (await fakeCalls(page)).filter((c) => c.name === 'runtime.openURL')).toEqual([
      { name: 'runtime.openURL', args: [root.url] },
    ]);

    await show(page, { kind: 'thread', thread: { root: { ...root, url: 'https://example.com/acme/widgets/pull/7' }, replies: [] } });
    await page.getByText('Review comment').waitFor();
    await page.getByRole('button', { name: 'Open thread' }).click();
    await pageIdle(page);
    expect((await fakeCalls(page)).filter((c) => c.name === 'runtime.openURL')).toHaveLength(1);
  });
});

describe('outside text', () => {
  const hostile = [
    '<img src=x onerror="window.__pwned = 1">',
    '</style><img src=x onerror="window.__pwned = 2">',
    '<script>window.__pwned = 3</script>',
  ];

  it('reaches the page as text in a patch, a file and a comment, even without the page policy', async () => {
    const open = await serveDist({ dir: pagesDir(), policy: '' });
    try {
      const page = await openCodePage(context, open.origin, open.revisionPath);
      const patch = addedPatch('src/evil.ts', hostile.map((h) => `const s = '${h}';`));
      const comments = [reviewComment(1, { path: 'src/evil.ts', line: 1, body: hostile.join('\n') })];
      const count = () =>
        page.evaluate(() => {
          const host = document.querySelector('diffs-container');
          const inShadow = host?.shadowRoot?.querySelectorAll('img, script').length ?? 0;
          const styles = [...(host?.shadowRoot?.querySelectorAll('style') ?? [])].filter((s) => s.textContent!.includes('__pwned')).length;
          return {
            images: document.querySelectorAll('img').length + inShadow,
            scripts: document.querySelectorAll('script:not([type="module"])').length,
            styles,
            pwned: (window as { __pwned?: number }).__pwned ?? null,
          };
        });
      const clean = { images: 0, scripts: 0, styles: 0, pwned: null };

      await show(page, { kind: 'diff', props: { path: 'src/evil.ts', patch, hunkCount: 1, comments } });
      await diff(page).getByText(hostile[2]).first().waitFor();
      await page.getByText('window.__pwned = 2">', { exact: false }).first().waitFor();
      await pageIdle(page);
      expect(await count()).toEqual(clean);

      await page.getByRole('button', { name: 'Split diff' }).click();
      await diff(page).getByText(hostile[0]).first().waitFor();
      expect(await count()).toEqual(clean);

      await show(page, { kind: 'file', props: { path: 'src/evil.ts', revision: 'head', content: hostile.join('\n'), comments } });
      await page.locator('.code-line-text').getByText(hostile[1]).waitFor();
      await pageIdle(page);
      expect(await count()).toEqual(clean);
      expect(await page.locator('.thread-body').textContent()).toBe(hostile.join('\n'));

      await show(page, { kind: 'excerpt', props: { path: 'x.html', content: hostile.join('\n'), firstLine: 1, lastLine: 3, focusStart: 1, focusEnd: 1 } });
      await page.locator('.code-excerpt').getByText(hostile[2]).waitFor();
      await pageIdle(page);
      expect(await count()).toEqual(clean);
    } finally {
      await open.close();
    }
  });
});

// A built file's name without its hash ("grammar-go-rLFTqkRN.js" → "grammar-go").
const chunkName = (file: string) => file.replace(/-[A-Za-z0-9_-]{8}\.(js|css)$/, '');

describe('loading', () => {
  it('stands nine skeleton rows in for the chunk, and fetches each grammar once, when first needed', async () => {
    const page = await open();
    const errors = watchErrors(page);
    const fetched = () => served.requests.filter((r) => r.status === 200).map((r) => r.path.replace(/^\/assets\//, ''));
    const grammars = () =>
      fetched()
        .filter((p) => p.startsWith('grammar-'))
        .map((p) => chunkName(p).replace(/^grammar-/, ''));
    served.requests.length = 0;

    // Holding the chunk back shows the skeleton.
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    await page.route(/\/assets\/chunk-[^/]+\.js$/, async (route) => {
      await held;
      await route.continue();
    });
    await show(page, { kind: 'file', props: { path: 'notes.txt', revision: 'head', content: 'plain\n' } });
    await expect.poll(() => page.locator('.code-skeleton-row').count()).toBe(9);
    // The rows pulse in what is painted with the page, never in what the compositor animates
    // on a layer of its own (opacity, transform, filter).
    const pulsed = await page.locator('.code-skeleton-row').first().evaluate((row) =>
      row.getAnimations().flatMap((a) => (a.effect as KeyframeEffect).getKeyframes().flatMap((k) => Object.keys(k))),
    );
    expect(pulsed).toContain('backgroundColor');
    expect(pulsed.filter((p) => ['opacity', 'transform', 'filter', 'translate', 'scale', 'rotate'].includes(p))).toEqual([]);
    expect(fetched().some((p) => /^chunk-.*\.js$/.test(p))).toBe(false);
    release();
    await page.locator('.code-line[data-line="1"]').waitFor();
    expect(grammars()).toEqual([]);

    await show(page, { kind: 'file', props: { path: 'src/a.ts', revision: 'head', content: 'const a = 1;\n' } });
    await page.locator('.code-line-text span').first().waitFor();
    expect(new Set(grammars())).toEqual(new Set(['typescript']));

    await show(page, { kind: 'diff', props: { path: 'tool.py', patch: addedPatch('tool.py', ['def f():', '    return 1']), hunkCount: 1 } });
    await diff(page).getByText('return').first().waitFor();
    await expect.poll(() => new Set(grammars())).toEqual(new Set(['typescript', 'python']));

    await show(page, { kind: 'file', props: { path: 'src/b.ts', revision: 'base', content: 'let b = 2;\n' } });
    await page.locator('.code-line-text span').first().waitFor();
    await show(page, { kind: 'diff', props: { path: 'src/a.ts', patch: tsPatch, hunkCount: 1 } });
    await diff(page).getByText('return').first().waitFor();
    // Each grammar file was fetched once (a grammar's chunk may be split in two).
    const counts = new Map<string, number>();
    for (const p of fetched().filter((p) => p.startsWith('grammar-'))) counts.set(p, (counts.get(p) ?? 0) + 1);
    expect([...counts.values()].every((n) => n === 1)).toBe(true);
    expect(new Set(grammars())).toEqual(new Set(['typescript', 'python']));
    // Of the colour themes, the two were fetched.
    expect(fetched().filter((p) => p.startsWith('pierre-')).map(chunkName).sort()).toEqual(['pierre-dark', 'pierre-light']);
    expect(errors).toEqual([]);
  });

  it('draws each kind of view at once when the chunk is already there, with no skeleton in between', async () => {
    const page = await open();
    await show(page, { kind: 'file', props: { path: 'notes.txt', revision: 'head', content: 'plain\n' } });
    await page.locator('.code-line[data-line="1"]').waitFor();
    // From now on, every skeleton put into the page is counted.
    await page.evaluate(() => {
      const w = window as unknown as { skeletons: number };
      w.skeletons = 0;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) if (n instanceof Element && (n.matches('.code-skeleton') || n.querySelector('.code-skeleton'))) w.skeletons++;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await show(page, { kind: 'excerpt', props: { path: 'notes.txt', content: 'one\ntwo\n', firstLine: 1, lastLine: 2, focusStart: 2, focusEnd: 2 } });
    await page.locator('.code-excerpt .code-line[data-line="2"]').waitFor();
    await show(page, { kind: 'diff', props: { path: 'notes.txt', patch: addedPatch('notes.txt', ['first', 'second']), hunkCount: 1 } });
    await diff(page).getByText('second').first().waitFor();
    await show(page, { kind: 'file', props: { path: 'other.txt', revision: 'base', content: 'again\n' } });
    await page.locator('.code-line[data-line="1"]', { hasText: 'again' }).waitFor();
    await expect(page.evaluate(() => (window as unknown as { skeletons: number }).skeletons)).resolves.toBe(0);
  });

  it('ships only its own grammars and the two themes', () => {
    const dir = `${pagesDir()}/assets`;
    const assets = readdirSync(dir).filter((a) => a.endsWith('.js'));
    const holding = (pattern: RegExp) => assets.filter((a) => pattern.test(readFileSync(`${dir}/${a}`, 'utf8')));
    const shipped = Object.keys(bundledLanguages);
    // and the grammars that those embed
    const allowed = new Set([...shipped, 'cpp-macro', 'glsl', 'haml', 'regexp']);
    // Grammars and themes are bundled as JSON texts.
    const grammars = holding(/"scopeName":"/).map((a) => chunkName(a).replace(/^grammar-/, ''));
    expect(grammars.filter((g) => !allowed.has(g))).toEqual([]);
    expect(shipped.filter((g) => !grammars.includes(g))).toEqual([]);
    expect(holding(/"tokenColors":\[/).map(chunkName).sort()).toEqual(['pierre-dark', 'pierre-light']);
    expect(readdirSync(dir).some((a) => a.endsWith('.wasm'))).toBe(false);
  });
});
