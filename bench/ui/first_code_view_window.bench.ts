// A reviewer's first code view in a fresh WebKitGTK window of the real App (the UI world's
// "review" scenario, nothing warmed), one window per run: the inbox painted and then 1 s idle;
// then, each as soon as it is on screen, the row's "Open review", the overview's "Review" and
// the first evidence's code button ("Open surrounding code" for the file view, "View file diff"
// for the diff). Reported: from "Review" to the first code rows on screen and to the rows on
// screen coloured, and the longest frame meanwhile; beside, in the same window, the same view
// reopened (from its button to its rows coloured) and a <pre> of the same text (from its
// insertion to its paint). The goals: the rows coloured within 500 ms of "Review" and no frame
// longer than 100 ms, judged on a quiet machine. Run by hand (never by CTest), after a build,
// on a virtual display:
//
//   cd frontend && TAMBERLOW_UI_WINDOW=../build/testing/ui_window/tamberlow_ui_window \
//     xvfb-run -a -s "-screen 0 1600x1000x24" npm run --silent bench:ui -- first_code_view_window
//
// FIRST_LOOK_RUNS sets the runs of each view (5). FIRST_LOOK_BEFORE may name another built
// folder of the page (an earlier version's, say): each run then also opens a window serving it,
// alternated with the embedded page, and both are reported. Without TAMBERLOW_UI_WINDOW it is
// skipped.
import { loadavg } from 'node:os';

import { describe, expect, it } from 'vitest';

import { startWindowApp, until, type WindowApp } from '../../frontend/e2e/windowapp';

const RUNS = Number(process.env.FIRST_LOOK_RUNS ?? 5);
const enabled = !!process.env.TAMBERLOW_UI_WINDOW;
const BEFORE = process.env.FIRST_LOOK_BEFORE;
const ROW = 'li.inbox-row[data-pr="acme/widgets#7"]';

type View = 'file' | 'diff';

interface Look {
  // From the click on "Review" (or, reopened, on the code button): the frame after the first
  // code row was on screen, the frame after every code row on screen was coloured, and the
  // longest time between two frames until then.
  rows: number;
  coloured: number;
  longest: number;
}

interface Run {
  first: Look;
  reopened: Look;
  pre: number;
}

// In the page: clicks its way from the inbox to the view as each button is there, and records
// in window.firstLook when the view's rows came and were coloured. With `reopen`, only goes back
// to the finding and clicks the code button again.
function look([view, reopen, rowSelector]: readonly [View, boolean, string]): void {
  type State = { phase: string; from?: number; rows?: number; coloured?: number; longest: number; error?: string };
  const w = window as unknown as { firstLook: State };
  const state: State = { phase: reopen ? 'back' : 'row', longest: 0 };
  w.firstLook = state;
  const label = view === 'file' ? 'Open surrounding code' : 'View file diff';
  const buttonOf = (scope: ParentNode | null, text: string) =>
    scope ? ([...scope.querySelectorAll('button')].find((b) => !b.disabled && b.textContent!.trim() === text) ?? null) : null;
  const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(performance.now()))));
  const visible = (row: Element) => {
    const box = row.getBoundingClientRect();
    return box.height > 0 && box.bottom > 0 && box.top < window.innerHeight;
  };
  const rowsOnScreen = (): Element[] => {
    if (view === 'file') return [...document.querySelectorAll('.code-panel .code-line')].filter(visible);
    const root = document.querySelector('.code-panel diffs-container')?.shadowRoot;
    return root ? [...root.querySelectorAll('[data-line][data-line-type]')].filter(visible) : [];
  };
  const coloured = (row: Element) => {
    const text = view === 'file' ? row.querySelector('.code-line-text') : row;
    if (!text || text.textContent!.trim() === '') return true;
    return text.querySelector(view === 'file' ? 'span[style*="--shiki-"]' : 'span[style*="--diffs-token"]') !== null;
  };
  let last: number | undefined;
  const step = () => {
    const now = performance.now();
    if (state.from !== undefined && last !== undefined) state.longest = Math.max(state.longest, now - last);
    last = now;
    if (state.phase === 'row') {
      const b = buttonOf(document.querySelector(rowSelector), 'Open review');
      if (b) {
        b.click();
        state.phase = 'review';
      }
    } else if (state.phase === 'review') {
      const b = buttonOf(document, 'Review');
      if (b) {
        state.from = performance.now();
        b.click();
        state.phase = 'code';
      }
    } else if (state.phase === 'back') {
      const b = buttonOf(document.querySelector('.code-panel'), 'Back to finding');
      if (b) {
        b.click();
        state.phase = 'again';
      }
    } else if (state.phase === 'again' || state.phase === 'code') {
      const b = buttonOf(document.querySelector('.finding-panel'), label);
      if (b) {
        if (state.phase === 'again') state.from = performance.now();
        b.click();
        state.phase = 'rows';
      }
    } else if (state.phase === 'rows') {
      const rows = rowsOnScreen();
      if (rows.length > 0 && state.rows === undefined) {
        state.rows = -1;
        void frame().then((t) => (state.rows = t));
      }
      if (rows.length > 0 && rows.every(coloured)) {
        state.phase = 'colouring';
        void frame().then((t) => {
          state.coloured = t;
          state.phase = 'done';
        });
      }
    }
    if (state.phase !== 'done') requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
}

// In the page: what look() recorded, relative to its start; null until it is done.
function looked(): Look | null {
  const s = (window as unknown as { firstLook?: { phase: string; from?: number; rows?: number; coloured?: number; longest: number } }).firstLook;
  if (!s || s.phase !== 'done' || s.from === undefined || s.rows === undefined || s.rows < 0 || s.coloured === undefined) return null;
  return { rows: s.rows - s.from, coloured: s.coloured - s.from, longest: s.longest };
}

// In the page: a <pre> of the text of the view's rows put over the page; resolves with the time
// from its insertion to the frame after it.
function preOfView([view, done]: readonly [View, (ms: number) => void]): void {
  const rows =
    view === 'file'
      ? [...document.querySelectorAll('.code-panel .code-line .code-line-text')]
      : [...(document.querySelector('.code-panel diffs-container')?.shadowRoot?.querySelectorAll('[data-line][data-line-type]') ?? [])];
  const text = rows.map((r) => r.textContent ?? '').join('\n');
  const pre = document.createElement('pre');
  pre.textContent = text;
  pre.style.cssText = 'position:fixed;inset:0;margin:0;z-index:1000;overflow:hidden;background:Canvas;color:CanvasText;font:12.5px/20px monospace';
  const from = performance.now();
  document.body.appendChild(pre);
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      const ms = performance.now() - from;
      pre.remove();
      done(ms);
    }),
  );
}

async function oneRun(view: View, assets?: string): Promise<Run> {
  let app: WindowApp | undefined;
  try {
    app = await startWindowApp('review', assets ? ['--assets', assets] : []);
    const { client } = app;
    const script = (fn: (...args: never[]) => unknown, ...args: unknown[]) => client.executeScript(`return (${fn.toString()})(arguments[0]);`, [args]);
    // The inbox painted, then a second of nothing.
    await until(
      'the inbox',
      async () => ((await client.executeScript(`return !!document.querySelector(${JSON.stringify(ROW)});`, [])) ? true : undefined),
      60_000,
    );
    await client.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));', []);
    await new Promise((ok) => setTimeout(ok, 1000));

    await script(look, view, false, ROW);
    const first = await until('the first view coloured', async () => ((await script(looked)) as Look | null) ?? undefined, 60_000);
    await new Promise((ok) => setTimeout(ok, 300));
    await script(look, view, true, ROW);
    const reopened = await until('the view reopened and coloured', async () => ((await script(looked)) as Look | null) ?? undefined, 60_000);
    const pre = (await client.executeAsyncScript(`(${preOfView.toString()})([arguments[0], arguments[1]]);`, [view])) as number;
    return { first, reopened, pre };
  } finally {
    await app?.close();
  }
}

const spread = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return `${s[0].toFixed(0)} / ${s[Math.floor(s.length / 2)].toFixed(0)} / ${s[s.length - 1].toFixed(0)}`;
};
const load = () => loadavg().map((l) => l.toFixed(2)).join(', ');

describe.skipIf(!enabled)('the first code view in a fresh WebKitGTK window of the real App', () => {
  for (const view of ['file', 'diff'] as const) {
    it(`the ${view === 'file' ? 'file view' : 'file’s diff'} from "Review", ${RUNS} fresh windows`, async () => {
      const loadBefore = load();
      const runs: Run[] = [];
      const earlier: Run[] = [];
      for (let i = 0; i < RUNS; i++) {
        if (BEFORE) earlier.push(await oneRun(view, BEFORE));
        runs.push(await oneRun(view));
      }
      const lines = (name: string, rs: Run[]) => {
        const pick = (f: (r: Run) => number) => spread(rs.map(f));
        return (
          `  ${name}from "Review": rows on screen ${pick((r) => r.first.rows)} ms, coloured ${pick((r) => r.first.coloured)} ms (goal: under 500 ms); ` +
          `longest frame ${pick((r) => r.first.longest)} ms (goal: at most 100 ms)\n` +
          `  ${name}floors: the view reopened, coloured ${pick((r) => r.reopened.coloured)} ms (rows ${pick((r) => r.reopened.rows)} ms, ` +
          `longest frame ${pick((r) => r.reopened.longest)} ms); a <pre> of the same text painted ${pick((r) => r.pre)} ms`
        );
      };
      console.log(
        `WebKitGTK first ${view === 'file' ? 'file view' : 'diff'}, min / median / max of ${RUNS} fresh windows ` +
          `(load ${loadBefore} before, ${load()} after):\n` +
          (BEFORE ? `${lines(`${BEFORE}: `, earlier)}\n` : '') +
          lines(BEFORE ? 'the embedded page: ' : '', runs),
      );
      expect(runs).toHaveLength(RUNS);
    });
  }
});
