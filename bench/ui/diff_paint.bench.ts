// How long the diff renderer takes from a 520,000-character patch (8,640 lines) to its first
// screen painted, and from a scroll to the end to its last line painted, in each layout, in
// Debian's chromium on the code views' test page; and how many elements the code view holds.
// The targets: the first screen in 300 ms warm and 1 s fresh, the last line in 200 ms, a few
// thousand elements whatever the file's size. Run by hand (never by CTest), after a build:
//
//   cd frontend && TAMBERLOW_TEST_PAGES=../build/frontend/test-pages npm run --silent bench:ui
//
// Each layout is measured RUNS times on a page that has already shown a small diff of the same
// language (chunk, highlighter and grammar loaded), and once on a fresh page (everything fetched
// first); the same patch as plain text (a .txt path: no grammar) shows what the layout alone
// costs. "painted" is the frame after the row exists; "highlighted" the frame after that row
// carries its colours (the renderer colours before it paints once its highlighter is loaded).
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { addedPatch, openCodePage, pagesDir, show } from '../../frontend/e2e/code/fixtures';
import { launchChromium, serveDist, type Served } from '../../frontend/e2e/harness';
import { bigPatch, diffElements, watchRow, watched } from './watch';

const SIZE = 520_000;
const RUNS = 3;
const FIRST_WARM_MS = 300;
const FIRST_FRESH_MS = 1000;
const LAST_MS = 200;

interface Timing {
  // From the call to the first row, and from the scroll to the end to the last row.
  first: { painted: number; highlighted: number };
  last: { painted: number; highlighted: number };
  // The most elements the code view held (its shadow root and slotted children).
  elements: number;
}

async function seen(page: Page, from: number): Promise<{ painted: number; highlighted: number; elements: number }> {
  const handle = await page.waitForFunction(watched, from, { timeout: 60_000, polling: 50 });
  return (await handle.jsonValue())!;
}

// Shows the patch and times its first screen, then scrolls to the end and times the last line.
async function measure(page: Page, path: string, patch: string, lines: number): Promise<Timing> {
  const plain = path.endsWith('.txt');
  await show(page, { kind: 'none' });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  await page.evaluate(watchRow, [1, plain, false] as const);
  await show(page, { kind: 'diff', props: { path, patch, hunkCount: 1 } });
  const shownAt = await page.evaluate(() => window.codePage.shownAt);
  const first = await seen(page, shownAt);
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 300)));
  const from = await page.evaluate(watchRow, [lines, plain, true] as const);
  const last = await seen(page, from);
  // What the view holds once settled at the end.
  await page.evaluate(() => new Promise((ok) => setTimeout(ok, 300)));
  const settled = await page.evaluate(diffElements);
  return {
    first: { painted: first.painted, highlighted: first.highlighted },
    last: { painted: last.painted, highlighted: last.highlighted },
    elements: Math.max(first.elements, last.elements, settled),
  };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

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

describe('a 520,000-character patch', () => {
  for (const layout of ['unified', 'split'] as const) {
    for (const path of ['src/generated.ts', 'generated.txt']) {
      const { patch, lines } = bigPatch(path, SIZE, addedPatch);
      it(`${layout}, ${path}: first screen and last line painted`, async () => {
        const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
        const open = async () => {
          const page = await openCodePage(context, served.origin, served.revisionPath);
          if (layout === 'split') await page.getByRole('button', { name: 'Split diff' }).click();
          return page;
        };
        try {
          const first = await measure(await open(), path, patch, lines);
          const page = await open();
          const warm = path.replace('generated', 'warm');
          await show(page, { kind: 'diff', props: { path: warm, patch: addedPatch(warm, ['const a = 1;']), hunkCount: 1 } });
          await page.locator('diffs-container').getByText('const').first().waitFor();
          const runs: Timing[] = [];
          for (let i = 0; i < RUNS; i++) runs.push(await measure(page, path, patch, lines));
          const m = (pick: (t: Timing) => number) => median(runs.map(pick)).toFixed(0);
          console.log(
            `${layout}, ${path}: ${patch.length} characters, ${lines} lines; median of ${RUNS}: first screen painted ` +
              `${m((r) => r.first.painted)} ms, highlighted ${m((r) => r.first.highlighted)} ms (target ${FIRST_WARM_MS} ms); ` +
              `scrolled to the last line: painted ${m((r) => r.last.painted)} ms, highlighted ${m((r) => r.last.highlighted)} ms ` +
              `(target ${LAST_MS} ms); at most ${Math.max(...runs.map((r) => r.elements), first.elements)} elements; fresh page: ` +
              `first screen painted ${first.first.painted.toFixed(0)} ms, highlighted ${first.first.highlighted.toFixed(0)} ms ` +
              `(target ${FIRST_FRESH_MS} ms)`,
          );
          const painted = median(runs.map((r) => r.first.painted));
          expect(painted).toBeGreaterThan(0);
        } finally {
          await context.close();
        }
      });
    }
  }
});
