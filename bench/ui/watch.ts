// What the code view benchmarks run inside the page (Chromium through Playwright, WebKitGTK
// through WebKitWebDriver): self-contained functions, handed to the page as they stand.

// The elements the diff view holds: its host's slotted children and its shadow root.
export function diffElements(): number {
  const host = document.querySelector('diffs-container');
  return (host?.querySelectorAll('*').length ?? 0) + (host?.shadowRoot?.querySelectorAll('*').length ?? 0);
}

export interface ScreenTiming {
  // Frames after the call: the first code row on screen painted, and every code row on screen
  // carrying its colours.
  painted?: number;
  coloured?: number;
  // The longest time between two frames after the first paint, until the rows were coloured.
  longest: number;
  // The most elements the view held meanwhile.
  elements: number;
}

// Watches the diff's rows on the screen from now on and records in window.timing when the
// first of them was painted and when all of them carried their colours (`plain`: at the first
// paint, for a text without colours). Returns when it started (performance.now()).
export function watchScreen([plain]: readonly [boolean]): number {
  const w = window as unknown as { timing: ScreenTiming };
  w.timing = { elements: 0, longest: 0 };
  const count = () => {
    const host = document.querySelector('diffs-container');
    return (host?.querySelectorAll('*').length ?? 0) + (host?.shadowRoot?.querySelectorAll('*').length ?? 0);
  };
  const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(performance.now()))));
  // The code rows (not the line numbers) that are on the screen.
  const onScreen = () => {
    const root = document.querySelector('diffs-container')?.shadowRoot;
    if (!root) return [];
    return [...root.querySelectorAll('[data-line][data-line-type]')].filter((row) => {
      const box = row.getBoundingClientRect();
      return box.height > 0 && box.bottom > 0 && box.top < window.innerHeight;
    });
  };
  const coloured = (row: Element) => row.textContent!.trim() === '' || row.querySelector('span[style*="--diffs-token"]') !== null;
  let last: number | undefined;
  const watch = () => {
    const now = performance.now();
    if (w.timing.painted !== undefined && last !== undefined) w.timing.longest = Math.max(w.timing.longest, now - last);
    last = now;
    w.timing.elements = Math.max(w.timing.elements, count());
    const rows = onScreen();
    if (rows.length > 0 && w.timing.painted === undefined) {
      w.timing.painted = -1;
      void frame().then((t) => (w.timing.painted = t));
    }
    if (rows.length > 0 && (plain || rows.every(coloured))) {
      void frame().then((t) => (w.timing.coloured = t));
      return;
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
  return performance.now();
}

// What watchScreen recorded, relative to `from`; null until the rows on screen are coloured.
export function screenSeen(from: number): { painted: number; coloured: number; longest: number; elements: number } | null {
  const { timing } = window as unknown as { timing: ScreenTiming };
  if (timing.coloured === undefined || timing.painted === undefined || timing.painted < 0) return null;
  return { painted: timing.painted - from, coloured: timing.coloured - from, longest: timing.longest, elements: timing.elements };
}

// Records in window.frameGap the longest time between two frames from now until framesSeen.
export function watchFrames(): void {
  const w = window as unknown as { frameGap: number; frameWatch?: boolean };
  w.frameGap = 0;
  w.frameWatch = true;
  let last = performance.now();
  const watch = () => {
    const now = performance.now();
    w.frameGap = Math.max(w.frameGap, now - last);
    last = now;
    if (w.frameWatch) requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
}

// Ends watchFrames and returns what it recorded.
export function framesSeen(): number {
  const w = window as unknown as { frameGap: number; frameWatch?: boolean };
  w.frameWatch = false;
  return w.frameGap;
}

// Records in window.preTiming the frame after the test page's <pre> is in the page. Returns
// when it started.
export function watchPre(): number {
  const w = window as unknown as { preTiming?: number };
  w.preTiming = undefined;
  const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(performance.now()))));
  const watch = () => {
    if (document.querySelector('#shown pre')) {
      void frame().then((t) => (w.preTiming = t));
      return;
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
  return performance.now();
}

// What watchPre recorded, relative to `from`; null until the <pre> is painted.
export function preSeen(from: number): number | null {
  const { preTiming } = window as unknown as { preTiming?: number };
  return preTiming === undefined ? null : preTiming - from;
}

// Watches for the added row of `line` and records in window.timing the frames after it
// appeared and after it was coloured, and the most elements the view held meanwhile; with
// `scroll`, keeps the page at its end (the document grows as the renderer measures its rows).
// Returns when it started (performance.now()).
export function watchRow([line, plain, scroll]: readonly [number, boolean, boolean]): number {
  const w = window as unknown as { timing: { painted?: number; highlighted?: number; elements: number } };
  w.timing = { elements: 0 };
  const count = () => {
    const host = document.querySelector('diffs-container');
    return (host?.querySelectorAll('*').length ?? 0) + (host?.shadowRoot?.querySelectorAll('*').length ?? 0);
  };
  const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(performance.now()))));
  const watch = () => {
    w.timing.elements = Math.max(w.timing.elements, count());
    const row = document.querySelector('diffs-container')?.shadowRoot?.querySelector(`[data-line="${line}"][data-line-type="change-addition"]`);
    if (row && w.timing.painted === undefined) void frame().then((t) => (w.timing.painted = t));
    if (row && (plain || row.querySelector('span[style*="--diffs-token"]')) && w.timing.highlighted === undefined) {
      void frame().then((t) => (w.timing.highlighted = t));
      return;
    }
    if (scroll) window.scrollTo(0, document.documentElement.scrollHeight);
    requestAnimationFrame(watch);
  };
  if (scroll) window.scrollTo(0, document.documentElement.scrollHeight);
  requestAnimationFrame(watch);
  return performance.now();
}

// What watchRow recorded, relative to `from`; null until the row is coloured.
export function watched(from: number): { painted: number; highlighted: number; elements: number } | null {
  const { timing } = window as unknown as { timing: { painted?: number; highlighted?: number; elements: number } };
  if (timing.highlighted === undefined || timing.painted === undefined) return null;
  return { painted: timing.painted - from, highlighted: timing.highlighted - from, elements: timing.elements };
}

// A TypeScript file of about `size` characters as an added file's patch; its last line is unique.
// A different `salt` makes a different file of the same shape (nothing computed for one serves
// the other).
export function bigPatch(path: string, size: number, added: (path: string, lines: string[]) => string, salt = 0): { patch: string; lines: number } {
  const body: string[] = [`// generated file ${salt}`];
  let length = 0;
  for (let i = 0; length < size - 200; i++) {
    const line = i % 10 === 0 ? `// section ${i}: values computed below` : `export const value${i} = compute(${i}, "label ${i}") + ${i * 7};`;
    body.push(line);
    length += line.length + 2;
  }
  body.push('export const last = "the last line";');
  return { patch: added(path, body), lines: body.length };
}

// The patch sizes the diff benchmarks measure: two short diffs (shown once their first screen is
// coloured: a short one and one at the edge of that size), a short file, a long one, and the
// size limit.
export const PATCH_SIZES = [8_000, 19_000, 24_000, 130_000, 520_000] as const;

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

export interface Run {
  pre: number;
  first: { painted: number; coloured: number };
  last: { painted: number; highlighted: number };
  longest: number;
  elements: number;
}

// One line of the report: the medians of the runs, beside the <pre> of the same text.
export function report(engine: string, layout: string, patch: { characters: number; lines: number }, runs: Run[], fresh: Run): string {
  const m = (pick: (r: Run) => number) => median(runs.map(pick)).toFixed(0);
  return (
    `${engine} ${layout}, ${patch.characters} characters (${patch.lines} lines), median of ${runs.length}: ` +
    `<pre> painted ${m((r) => r.pre)} ms; first screen painted ${m((r) => r.first.painted)} ms, ` +
    `coloured ${m((r) => r.first.coloured)} ms (${m((r) => r.first.coloured - r.first.painted)} ms after its paint); ` +
    `scrolled to the last line: painted ${m((r) => r.last.painted)} ms, coloured ${m((r) => r.last.highlighted)} ms; ` +
    `longest frame after the first paint ${m((r) => r.longest)} ms; at most ${Math.max(...runs.map((r) => r.elements), fresh.elements)} elements; ` +
    `fresh page: first screen painted ${fresh.first.painted.toFixed(0)} ms, coloured ${fresh.first.coloured.toFixed(0)} ms`
  );
}

// Watches the file view from now on and records in window.fileTiming the frame after its first
// line was painted (plain or coloured; "Highlighting file…" is no line) and the frame after its
// lines carried their colours. Returns when it started (performance.now()).
export function watchFile(): number {
  const w = window as unknown as { fileTiming: { painted?: number; coloured?: number } };
  w.fileTiming = {};
  const frame = () => new Promise<number>((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(performance.now()))));
  const watch = () => {
    const line = document.querySelector('#shown .code-file .code-line');
    if (line && w.fileTiming.painted === undefined) void frame().then((t) => (w.fileTiming.painted ??= t));
    if (line && document.querySelector('#shown .code-file .code-line-text span[style*="--shiki-"]')) {
      void frame().then((t) => (w.fileTiming.coloured = t));
      return;
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
  return performance.now();
}

// What watchFile recorded, relative to `from`; null until the file's lines are coloured.
export function fileSeen(from: number): { painted: number; coloured: number } | null {
  const { fileTiming } = window as unknown as { fileTiming: { painted?: number; coloured?: number } };
  if (fileTiming.coloured === undefined || fileTiming.painted === undefined) return null;
  return { painted: fileTiming.painted - from, coloured: fileTiming.coloured - from };
}

// A short TypeScript file (what "Open surrounding code" shows of a small file); a different
// `salt` makes a different file of the same shape.
export function smallFile(salt: number): string {
  const lines = Array.from({ length: 10 }, (_, i) =>
    i === 0 ? `import { input${salt} } from "./input";` : i % 3 === 0 ? `// note ${i} on the values` : `export const value${i} = compute(${i}, "label ${i}") + input${salt};`,
  );
  return `${lines.join('\n')}\n`;
}

export interface FileRun {
  pre: number;
  painted: number;
  coloured: number;
}

// One line of the report for the file view: the medians of the runs, beside the <pre>.
export function fileReport(engine: string, runs: FileRun[], fresh: FileRun): string {
  const m = (pick: (r: FileRun) => number) => median(runs.map(pick)).toFixed(0);
  return (
    `${engine} file view, a 10-line TypeScript file, median of ${runs.length}: <pre> painted ${m((r) => r.pre)} ms; ` +
    `first line painted ${m((r) => r.painted)} ms, coloured ${m((r) => r.coloured)} ms; ` +
    `fresh page: painted ${fresh.painted.toFixed(0)} ms, coloured ${fresh.coloured.toFixed(0)} ms`
  );
}
