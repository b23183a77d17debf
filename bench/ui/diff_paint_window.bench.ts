// The diff benchmark of diff_paint.bench.ts in the real WebKitGTK window, driven through
// WebKitWebDriver as the window tests drive it: at five patch sizes and in each layout, the
// first screen painted and coloured from the call beside the same text in a <pre> in the same
// run, the last line painted and coloured from a scroll to the end, the longest frame after the
// first paint and the most elements the view held. The targets: the rows on screen coloured
// within 1 s of their paint, the first screen painted in 1.5 s. Run by hand (never by CTest),
// after a build, on a virtual display:
//
//   cd frontend && TAMBERLOW_TEST_PAGES=../build/frontend/test-pages \
//     TAMBERLOW_UI_WINDOW=../build/testing/ui_window/tamberlow_ui_window \
//     xvfb-run -a -s "-screen 0 1600x1000x24" npm run --silent bench:ui -- diff_paint_window
//
// Without TAMBERLOW_UI_WINDOW it is skipped (the Chromium benchmark runs alone).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { addedPatch, pagesDir } from '../../frontend/e2e/code/fixtures';
import { startWindow, until, type Window } from '../../frontend/e2e/window';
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

async function seen<T>(fn: (from: number) => T | null, from: number): Promise<T> {
  return until('the rows', async () => ((await run(fn, from)) as T | null) ?? undefined, 180_000);
}

const show = (view: object) => window.client.executeScript('window.codePage.show(arguments[0]);', [view]);
const pause = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

async function measure(path: string, patch: string, lines: number): Promise<Run> {
  await show({ kind: 'none' });
  await pause(200);
  const preFrom = (await run(watchPre)) as number;
  await show({ kind: 'pre', text: patch });
  const pre = await seen(preSeen, preFrom);
  await window.client.executeScript('window.codePage.show({ kind: "none" }); window.scrollTo(0, 0);', []);
  await pause(200);
  await run(watchScreen, [false]);
  await show({ kind: 'diff', props: { path, patch, hunkCount: 1 } });
  const shownAt = (await window.client.executeScript('return window.codePage.shownAt;', [])) as number;
  const first = await seen(screenSeen, shownAt);
  await run(watchFrames);
  await pause(300);
  const from = (await run(watchRow, [lines, false, true])) as number;
  const last = await seen(watched, from);
  const longest = Math.max(first.longest, (await run(framesSeen)) as number);
  await pause(300);
  const settled = (await run(diffElements)) as number;
  return {
    pre,
    first: { painted: first.painted, coloured: first.coloured },
    last: { painted: last.painted, highlighted: last.highlighted },
    longest,
    elements: Math.max(first.elements, last.elements, settled),
  };
}

describe.skipIf(!enabled)('diffs of five sizes in the WebKitGTK window', () => {
  const path = 'src/generated.ts';
  for (const layout of ['unified', 'split'] as const) {
    for (const size of PATCH_SIZES) {
      const variant = (n: number) => bigPatch(path, size, addedPatch, n);
      const { patch, lines } = variant(0);
      it(`${layout}, ${size} characters: first screen painted and coloured, last line painted`, async () => {
        await window.client.executeScript(
          'for (const b of document.querySelectorAll("button")) if (b.textContent === arguments[0]) b.click();',
          [layout === 'split' ? 'Split diff' : 'Unified diff'],
        );
        // The first run of the first case fetches the chunk, the highlighter and the grammar.
        const fresh = await measure(path, variant(++salt).patch, lines);
        // Whatever the page does ahead of need for the language is done (where it does any).
        await window.client.executeAsyncScript('const done = arguments[arguments.length - 1]; Promise.resolve(window.codePage.coloursSettled?.()).then(() => done(true));', []);
        const runs: Run[] = [];
        // Each run a file of its own: what was computed for one does not serve the next.
        for (let i = 0; i < RUNS; i++) runs.push(await measure(path, variant(++salt).patch, lines));
        console.log(report('WebKitGTK TypeScript', layout, { characters: patch.length, lines }, runs, fresh).replace('fresh page', 'first run'));
        expect(runs.length).toBe(RUNS);
      });
    }
  }
});
