// How long the diff renderer takes, in Debian's chromium on the code views' test page, from a
// patch to its first screen painted and to every row on that screen coloured, beside the same
// text in a <pre> (what the browser alone needs to paint that much text) in the same run; then
// from a scroll to the end to its last line painted and coloured; the longest frame after the
// first paint (colouring must not hold up scrolling or input); and how many elements the code
// view holds. Five patch sizes (two short diffs, shown once their first screen is coloured; a
// short file; a long one; the 512K-character limit), each layout. The targets: the rows on screen coloured within 300 ms of
// their paint warm, a short diff's colours within 200 ms, the last line in 200 ms, a few
// thousand elements whatever the file's size. Run by hand (never by CTest), after a build:
//
//   cd frontend && TAMBERLOW_TEST_PAGES=../build/frontend/test-pages npm run --silent bench:ui
//
// Each case is measured RUNS times on a page that has already shown a small diff of the same
// language (chunk, highlighter and grammar loaded and ready), each run a file of its own, and
// once on a fresh page (everything fetched first). At the limit, the same patch as plain text (a .txt path: no grammar) shows what the
// layout alone costs. "painted" is the frame after the row exists; "coloured" the frame after
// every row on the screen carries its colours.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { addedPatch, openCodePage, pagesDir, show } from '../../frontend/e2e/code/fixtures';
import { launchChromium, serveDist, type Served } from '../../frontend/e2e/harness';
import {
  PATCH_SIZES,
  bigPatch,
  diffElements,
  framesSeen,
  preSeen,
  report,
  screenSeen,
  watchFrames,
  watchPre,
  watchRow,
  watchScreen,
  watched,
  type Run,
} from './watch';

const RUNS = 3;
let salt = 0;

async function poll<T>(page: Page, fn: (arg: number) => T | null, from: number): Promise<T> {
  const handle = await page.waitForFunction(fn, from, { timeout: 120_000, polling: 50 });
  return (await handle.jsonValue()) as T;
}

const frames = (page: Page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));

// Paints the patch's text in a <pre>, then shows the patch and times its first screen, then
// scrolls to the end and times the last line.
async function measure(page: Page, path: string, patch: string, lines: number): Promise<Run> {
  const plain = path.endsWith('.txt');
  await show(page, { kind: 'none' });
  await frames(page);
  const preFrom = await page.evaluate(watchPre);
  await show(page, { kind: 'pre', text: patch });
  const pre = await poll(page, preSeen, preFrom);
  await show(page, { kind: 'none' });
  await page.evaluate(() => window.scrollTo(0, 0));
  await frames(page);
  await page.evaluate(watchScreen, [plain] as const);
  await show(page, { kind: 'diff', props: { path, patch, hunkCount: 1 } });
  const shownAt = await page.evaluate(() => window.codePage.shownAt);
  const first = await poll(page, screenSeen, shownAt);
  await page.evaluate(watchFrames);
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 300)));
  const from = await page.evaluate(watchRow, [lines, plain, true] as const);
  const last = await poll(page, watched, from);
  const longest = Math.max(first.longest, await page.evaluate(framesSeen));
  // What the view holds once settled at the end.
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 300)));
  const settled = await page.evaluate(diffElements);
  return {
    pre,
    first: { painted: first.painted, coloured: first.coloured },
    last: { painted: last.painted, highlighted: last.highlighted },
    longest,
    elements: Math.max(first.elements, last.elements, settled),
  };
}

let served: Served;
let browser: Awaited<ReturnType<typeof launchChromium>>;
beforeAll(async () => {
  served = await serveDist({ dir: pagesDir() });
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  await served?.close();
});

describe('diffs of five sizes in Chromium', () => {
  const cases = PATCH_SIZES.flatMap((size) => (size === PATCH_SIZES[PATCH_SIZES.length - 1] ? ['src/generated.ts', 'generated.txt'] : ['src/generated.ts']).map((path) => ({ size, path })));
  for (const layout of ['unified', 'split'] as const) {
    for (const { size, path } of cases) {
      const variant = (n: number) => bigPatch(path, size, addedPatch, n);
      const { patch, lines } = variant(0);
      it(`${layout}, ${path}, ${size} characters: first screen painted and coloured, last line painted`, async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const open = async () => {
          const page = await openCodePage(context, served.origin, served.revisionPath);
          if (layout === 'split') await page.getByRole('button', { name: 'Split diff' }).click();
          return page;
        };
        try {
          const fresh = await measure(await open(), path, variant(++salt).patch, lines);
          const page = await open();
          const warm = path.replace('generated', 'warm');
          await show(page, { kind: 'diff', props: { path: warm, patch: addedPatch(warm, ['const a = 1;']), hunkCount: 1 } });
          await page.locator('diffs-container').getByText('const').first().waitFor();
          // Whatever the page does ahead of need for that language is done (where it does any).
          await page.evaluate(() => window.codePage.coloursSettled?.());
          const runs: Run[] = [];
          // Each run a file of its own: what was computed for one does not serve the next.
          for (let i = 0; i < RUNS; i++) runs.push(await measure(page, path, variant(++salt).patch, lines));
          console.log(report(`Chromium ${path.endsWith('.txt') ? 'plain text' : 'TypeScript'}`, layout, { characters: patch.length, lines }, runs, fresh));
          expect(runs.every((r) => r.first.painted > 0)).toBe(true);
        } finally {
          await context.close();
        }
      });
    }
  }
});
