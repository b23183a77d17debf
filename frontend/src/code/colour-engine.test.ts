import { createHighlighterCore, type HighlighterCore } from 'shiki/core';
import { beforeAll, describe, expect, it } from 'vitest';

import { ColourEngine, type EngineAnswer, type EngineRequest, type LineRange } from './colour-engine';
import { decodeLine } from './colours';
import { bundledLanguages } from './grammars';
import { createJavaScriptRegexEngine } from './regex-engine';
import { CODE_THEMES, loadDarkTheme, loadLightTheme } from './themes';

const OPTIONS = { prefix: '--diffs-token-', maxLineLength: 1000, timeLimit: 0 };

// What each line of a text is in the end: its tokens' texts and light colours.
type Shape = Array<Array<[string, string]>>;
const shapeOf = (lines: Array<Array<{ content: string; htmlStyle?: Record<string, string> }>>): Shape =>
  lines.map((l) => l.map((t) => [t.content, t.htmlStyle?.['--diffs-token-light'] ?? '']));

let reference: HighlighterCore;
let setup: EngineRequest;
let typescript: EngineRequest;

beforeAll(async () => {
  const themes = [(await loadLightTheme()).default, (await loadDarkTheme()).default];
  const registrations = (await bundledLanguages.typescript()).default;
  reference = await createHighlighterCore({ engine: createJavaScriptRegexEngine(), themes, langs: [registrations] });
  setup = { type: 'setup', themes, names: { ...CODE_THEMES } };
  typescript = { type: 'grammar', language: 'typescript', registrations };
});

// How the whole text is coloured in one go, from a fresh start.
function whole(lines: string[]): Shape {
  return shapeOf(reference.codeToTokens(lines.join('\n'), { lang: 'typescript', themes: CODE_THEMES, defaultColor: false, cssVariablePrefix: OPTIONS.prefix }).tokens);
}

// An engine on this page, and what it has answered.
function engine() {
  const answers: EngineAnswer[] = [];
  const colours = new ColourEngine((a) => answers.push(a));
  const send = (...requests: EngineRequest[]) => requests.forEach((r) => colours.receive(r));
  send(setup, typescript);
  let settles = 1000;
  // Resolves once the engine has nothing left but the background colouring of diffs.
  const settled = async () => {
    const id = settles++;
    send({ type: 'settle', id });
    await expect.poll(() => answers.some((a) => a.type === 'settled' && a.id === id), { timeout: 30_000, interval: 5 }).toBe(true);
  };
  return { answers, send, settled };
}

// A diff's lines as they stand after the answers so far: each line's shape and whether exact.
function linesOf(answers: EngineAnswer[], id: number, side: 0 | 1, texts: string[]) {
  const shapes: Array<Shape[number] | undefined> = new Array(texts.length);
  const exact: boolean[] = new Array(texts.length).fill(false);
  const guessed = new Map<number, Shape[number]>();
  for (const a of answers) {
    if (a.type !== 'lines' || a.id !== id || a.side !== side) continue;
    for (let k = 0; k < a.tokens.data[0]; k++) {
      const i = a.from + k;
      const shape = shapeOf([decodeLine(a.tokens, k, texts[i])])[0];
      shapes[i] = shape;
      exact[i] = a.exact;
      if (!a.exact) guessed.set(i, shape);
    }
  }
  return { shapes, exact, guessed };
}

// A TypeScript file of `count` lines with a block comment from line `from` to line `to`.
function source(count: number, comment: [number, number]): string[] {
  return Array.from({ length: count }, (_, i) => {
    if (i === comment[0]) return '/* a block comment';
    if (i > comment[0] && i < comment[1]) return ` const inside${i} = "still the comment";`;
    if (i === comment[1]) return ' end */ export const after = 1;';
    return `export const value${i} = compute(${i}, "label ${i}");`;
  });
}

const open = (id: number, additions: string[], starts = [0], shown: LineRange | null = null, deletions: string[] = []): EngineRequest => ({
  type: 'open',
  id,
  language: 'typescript',
  options: OPTIONS,
  sides: [
    { text: deletions.join('\n'), count: deletions.length, starts: deletions.length ? [0] : [] },
    { text: additions.join('\n'), count: additions.length, starts },
  ],
  ranges: [null, shown],
});
const window = (id: number, additions: LineRange | null, deletions: LineRange | null = null): EngineRequest => ({
  type: 'window',
  id,
  ranges: [deletions, additions],
});
const lineAnswers = (answers: EngineAnswer[], id: number) =>
  answers.filter((a): a is Extract<EngineAnswer, { type: 'lines' }> => a.type === 'lines' && a.id === id);

describe('the colouring engine', () => {
  it('colours the lines shown first, guessed far from a known state, then every line exactly as in one go', { timeout: 60_000 }, async () => {
    const text = source(600, [400, 560]);
    const { answers, send } = engine();
    send(open(1, text), window(1, [500, 540]));
    await expect.poll(() => linesOf(answers, 1, 1, text).exact.every(Boolean), { timeout: 45_000, interval: 10 }).toBe(true);
    const lines = lineAnswers(answers, 1);
    // The first answer is the window's, guessed (nothing is known above it); no line outside the
    // window came before the window was whole.
    expect(lines[0].exact).toBe(false);
    const windowDone = lines.findIndex((a) => a.from + a.tokens.data[0] >= 540);
    expect(lines.slice(0, windowDone + 1).every((a) => !a.exact && a.from + a.tokens.data[0] > 500)).toBe(true);
    const { shapes, guessed } = linesOf(answers, 1, 1, text);
    // The guess did not know it was inside the comment; the exact colours do.
    const want = whole(text);
    expect(guessed.get(520)).not.toEqual(want[520]);
    expect(shapes).toEqual(want);
  });

  it('starts afresh at each hunk, as the renderer colours a patch', { timeout: 60_000 }, async () => {
    // The first hunk leaves a comment open; the second is code again.
    const first = ['export const a = 1;', '/* never closed', ' still open'];
    const second = ['export const b = "two";', 'function f() { return b; }'];
    const { answers, send } = engine();
    // (the lines shown given with the diff)
    send(open(2, [...first, ...second], [0, first.length], [0, 5]));
    await expect.poll(() => linesOf(answers, 2, 1, [...first, ...second]).exact.every(Boolean), { timeout: 30_000, interval: 10 }).toBe(true);
    expect(linesOf(answers, 2, 1, [...first, ...second]).shapes).toEqual([...whole(first), ...whole(second)]);
  });

  it('colours a window near what it knows exactly, from there, and holds only the background when paused', { timeout: 60_000 }, async () => {
    const text = source(400, [60, 90]);
    const { answers, send, settled } = engine();
    send({ type: 'pause', paused: true }, open(3, text), window(3, [0, 40]));
    await settled();
    // Only the window, exact from the start.
    expect(linesOf(answers, 3, 1, text).exact.lastIndexOf(true)).toBeLessThan(100);
    const before = lineAnswers(answers, 3).length;
    send(window(3, [150, 180]));
    await settled();
    const later = lineAnswers(answers, 3).slice(before);
    // Less than the reach below the known state: coloured on from there, exactly.
    expect(later.length).toBeGreaterThan(0);
    expect(later.every((a) => a.exact)).toBe(true);
    const { shapes, exact } = linesOf(answers, 3, 1, text);
    expect(exact.slice(150, 180).every(Boolean)).toBe(true);
    expect(shapes.slice(60, 180)).toEqual(whole(text).slice(60, 180));
    // Paused, nothing below the window was coloured.
    expect(exact.slice(200).some(Boolean)).toBe(false);
    send({ type: 'pause', paused: false });
    await expect.poll(() => linesOf(answers, 3, 1, text).exact.every(Boolean), { timeout: 30_000, interval: 10 }).toBe(true);
  });

  it('colours the diff shown last first, a parked one no further, a closed one never again', { timeout: 60_000 }, async () => {
    const a = source(300, [10, 20]);
    const b = source(300, [30, 40]);
    const { answers, send, settled } = engine();
    send({ type: 'pause', paused: true }, open(4, a), open(5, b), window(4, [0, 20]), window(5, [0, 20]));
    await settled();
    const first = answers.find((x) => x.type === 'lines');
    expect(first && 'id' in first && first.id).toBe(5);
    // Parked, the first diff is not coloured further; the other one is, to its end.
    send({ type: 'park', id: 4 }, { type: 'pause', paused: false });
    await expect.poll(() => linesOf(answers, 5, 1, b).exact.every(Boolean), { timeout: 30_000, interval: 10 }).toBe(true);
    await settled();
    expect(linesOf(answers, 4, 1, a).exact.slice(50).some(Boolean)).toBe(false);
    // Shown again, it goes on; closed, it sends nothing more.
    send(window(4, [100, 120]));
    await expect.poll(() => linesOf(answers, 4, 1, a).exact.slice(100, 120).every(Boolean), { timeout: 30_000, interval: 10 }).toBe(true);
    send({ type: 'close', id: 4 });
    const count = lineAnswers(answers, 4).length;
    await settled();
    await settled();
    expect(lineAnswers(answers, 4).length).toBe(count);
  });

  it('answers a long text once, coloured as in one go, and an unknown language as plain lines', { timeout: 60_000 }, async () => {
    const text = source(300, [100, 200]);
    const { answers, send } = engine();
    send({ type: 'text', id: 6, text: text.join('\n'), language: 'typescript', options: OPTIONS }, { type: 'text', id: 7, text: 'a <b>\nc', language: 'no-such-language', options: OPTIONS });
    await expect.poll(() => answers.filter((a) => a.type === 'text').length, { timeout: 30_000, interval: 10 }).toBe(2);
    const got = (id: number, lines: string[]) => {
      const a = answers.find((x) => x.type === 'text' && x.id === id) as Extract<EngineAnswer, { type: 'text' }>;
      expect(a.tokens.data[0]).toBe(lines.length);
      return shapeOf(lines.map((line, i) => decodeLine(a.tokens, i, line)));
    };
    expect(got(6, text)).toEqual(whole(text));
    expect(got(7, ['a <b>', 'c']).map((l) => l.map(([t]) => t))).toEqual([['a <b>'], ['c']]);
  });
});
