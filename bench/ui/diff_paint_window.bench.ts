// The diff of a 520,000-character patch (8,640 lines) in the real WebKitGTK window, driven
// through WebKitWebDriver as the window tests drive it: the first screen painted from the call,
// the last line painted from a scroll to the end, and the most elements the view held, in each
// layout. The target: the first screen in 1.5 s. Run by hand (never by CTest), after a build,
// on a virtual display:
//
//   cd frontend && TAMBERLOW_TEST_PAGES=../build/frontend/test-pages \
//     TAMBERLOW_UI_WINDOW=../build/testing/ui_window/tamberlow_ui_window \
//     xvfb-run -a -s "-screen 0 1600x1000x24" npm run --silent bench:ui -- diff_paint_window
//
// Without TAMBERLOW_UI_WINDOW it is skipped (the Chromium benchmark runs alone).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { addedPatch, pagesDir } from '../../frontend/e2e/code/fixtures';
import { startWindow, until, type Window } from '../../frontend/e2e/window';
import { bigPatch, watchRow, watched } from './watch';

const SIZE = 520_000;
const RUNS = 3;
const FIRST_MS = 1500;
const enabled = !!process.env.TAMBERLOW_UI_WINDOW;

let window: Window;

beforeAll(async () => {
  if (!enabled) return;
  window = await startWindow(['--scenario', 'signedIn', '--assets', pagesDir()]);
  await until('the test page', async () => ((await window.client.executeScript('return document.body.dataset.ready', [])) === 'true' ? true : undefined));
}, 90_000);

afterAll(async () => {
  await window?.close();
});

const run = (fn: (...args: never[]) => unknown, ...args: unknown[]) =>
  window.client.executeScript(`return (${fn.toString()})(...arguments);`, args);

async function seen(from: number) {
  return until('the row', async () => ((await run(watched, from)) as ReturnType<typeof watched>) ?? undefined, 60_000);
}

async function measure(path: string, patch: string, lines: number) {
  await window.client.executeScript('window.codePage.show({ kind: "none" }); window.scrollTo(0, 0);', []);
  await new Promise((ok) => setTimeout(ok, 200));
  await run(watchRow, [1, false, false]);
  await window.client.executeScript('window.codePage.show(arguments[0]);', [{ kind: 'diff', props: { path, patch, hunkCount: 1 } }]);
  const shownAt = (await window.client.executeScript('return window.codePage.shownAt;', [])) as number;
  const first = await seen(shownAt);
  await new Promise((ok) => setTimeout(ok, 300));
  const from = (await run(watchRow, [lines, false, true])) as number;
  const last = await seen(from);
  return { first, last };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

describe.skipIf(!enabled)('a 520,000-character patch in the WebKitGTK window', () => {
  const path = 'src/generated.ts';
  const { patch, lines } = bigPatch(path, SIZE, addedPatch);
  for (const layout of ['unified', 'split'] as const) {
    it(`${layout}: first screen and last line painted`, async () => {
      await window.client.executeScript(
        'for (const b of document.querySelectorAll("button")) if (b.textContent === arguments[0]) b.click();',
        [layout === 'split' ? 'Split diff' : 'Unified diff'],
      );
      // The first run fetches the chunk, the highlighter and the grammar.
      const fresh = await measure(path, patch, lines);
      const runs = [];
      for (let i = 0; i < RUNS; i++) runs.push(await measure(path, patch, lines));
      const m = (pick: (r: (typeof runs)[number]) => number) => median(runs.map(pick)).toFixed(0);
      console.log(
        `WebKitGTK ${layout}, ${path}: ${patch.length} characters, ${lines} lines; median of ${RUNS}: first screen painted ` +
          `${m((r) => r.first.painted)} ms, highlighted ${m((r) => r.first.highlighted)} ms (target ${FIRST_MS} ms); ` +
          `scrolled to the last line: painted ${m((r) => r.last.painted)} ms, highlighted ${m((r) => r.last.highlighted)} ms; ` +
          `at most ${Math.max(...runs.map((r) => Math.max(r.first.elements, r.last.elements)))} elements; first run: ` +
          `first screen painted ${fresh.first.painted.toFixed(0)} ms, highlighted ${fresh.first.highlighted.toFixed(0)} ms`,
      );
      expect(runs.length).toBe(RUNS);
    });
  }
});
