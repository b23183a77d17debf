// What the code view benchmarks run inside the page (Chromium through Playwright, WebKitGTK
// through WebKitWebDriver): self-contained functions, handed to the page as they stand.

// The elements the diff view holds: its host's slotted children and its shadow root.
export function diffElements(): number {
  const host = document.querySelector('diffs-container');
  return (host?.querySelectorAll('*').length ?? 0) + (host?.shadowRoot?.querySelectorAll('*').length ?? 0);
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
export function bigPatch(path: string, size: number, added: (path: string, lines: string[]) => string): { patch: string; lines: number } {
  const body: string[] = [];
  let length = 0;
  for (let i = 0; length < size - 200; i++) {
    const line = i % 10 === 0 ? `// section ${i}: values computed below` : `export const value${i} = compute(${i}, "label ${i}") + ${i * 7};`;
    body.push(line);
    length += line.length + 2;
  }
  body.push('export const last = "the last line";');
  return { patch: added(path, body), lines: body.length };
}
