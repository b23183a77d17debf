// How long the diff renderer takes from a 520,000-character patch to its last line painted, in
// each layout, in Debian's chromium on the code views' test page. The target is one second.
// Run by hand (never by CTest), after a build:
//
//   cd frontend && TAMBERLOW_TEST_PAGES=../build/frontend/test-pages npm run --silent bench:ui
//
// Each layout is measured RUNS times on a page that has already shown a small diff of the same
// language (chunk, highlighter and grammar loaded), and once on a fresh page (everything fetched
// first); the same patch as plain text (a .txt path: no grammar) shows what the layout alone
// costs. "painted" is the frame after the last line's row exists; "highlighted" the frame
// after that row carries its colours (the renderer colours before it paints once its
// highlighter is loaded).
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { addedPatch, openCodePage, pagesDir, show } from '../../frontend/e2e/code/fixtures';
import { launchChromium, serveDist, type Served } from '../../frontend/e2e/harness';

const SIZE = 520_000;
const RUNS = 3;
const TARGET_MS = 1000;

// A TypeScript file of about SIZE characters as an added file's patch; its last line is unique.
function bigPatch(path: string): { patch: string; lines: number } {
  const body: string[] = [];
  let length = 0;
  for (let i = 0; length < SIZE - 200; i++) {
    const line = i % 10 === 0 ? `// section ${i}: values computed below` : `export const value${i} = compute(${i}, "label ${i}") + ${i * 7};`;
    body.push(line);
    length += line.length + 2;
  }
  body.push('export const last = "the last line";');
  const patch = addedPatch(path, body);
  return { patch, lines: body.length };
}

interface Timing {
  painted: number;
  highlighted: number;
}

// Shows the patch and reports the times from the call to the frame after the last row appeared
// and after it was coloured.
async function measure(page: Page, path: string, patch: string, lines: number): Promise<Timing> {
  await show(page, { kind: 'none' });
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  await page.evaluate(
    ([lines, plain]) => {
      const w = window as unknown as { timing?: { painted?: number; highlighted?: number } };
      w.timing = {};
      const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(performance.now()))));
      const watch = () => {
        const row = document
          .querySelector('diffs-container')
          ?.shadowRoot?.querySelector(`[data-line="${lines}"][data-line-type="change-addition"]`);
        if (row && w.timing!.painted === undefined) void frame().then((t) => (w.timing!.painted = t));
        if (row && (plain || row.querySelector('span[style*="--diffs-token"]')) && w.timing!.highlighted === undefined) {
          void frame().then((t) => (w.timing!.highlighted = t));
          return;
        }
        requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    },
    [lines, path.endsWith('.txt')] as const,
  );
  await show(page, { kind: 'diff', props: { path, patch, hunkCount: 1 } });
  await page.waitForFunction(() => (window as unknown as { timing: { highlighted?: number } }).timing.highlighted !== undefined, null, {
    timeout: 60_000,
    polling: 50,
  });
  return page.evaluate(() => {
    const w = window as unknown as { timing: { painted: number; highlighted: number }; codePage: { shownAt: number } };
    return { painted: w.timing.painted - w.codePage.shownAt, highlighted: w.timing.highlighted - w.codePage.shownAt };
  });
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
      const { patch, lines } = bigPatch(path);
      it(`${layout}, ${path}: data to last line painted`, async () => {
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
          const painted = median(runs.map((r) => r.painted));
          const highlighted = median(runs.map((r) => r.highlighted));
          console.log(
            `${layout}, ${path}: ${patch.length} characters, ${lines} lines; median of ${RUNS}: last line painted ` +
              `${painted.toFixed(0)} ms, highlighted ${highlighted.toFixed(0)} ms (target ${TARGET_MS} ms); fresh page: ` +
              `painted ${first.painted.toFixed(0)} ms, highlighted ${first.highlighted.toFixed(0)} ms`,
          );
          expect(painted).toBeGreaterThan(0);
        } finally {
          await context.close();
        }
      });
    }
  }
});
