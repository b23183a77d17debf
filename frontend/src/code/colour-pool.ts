// How the diff renderer's rows get their colours. The renderer is handed this in place of its
// own worker pool: it lays out every diff's rows as plain text at once and asks here for the
// colours, naming the rows it is drawing. Those rows are coloured first, by the page's colouring
// worker (colours.ts), and are redrawn coloured after the next paint; the rest of the diff
// follows in the background. What was coloured is kept for the diffs shown last, so that
// showing one again needs no new colouring.
//
// Each diff is known by its cache key, made from its language and its patch text (diffCacheKey):
// colours are only ever given to the diff they were made for.
import {
  DiffRowCursor,
  getHighlighterIfLoaded,
  getHighlighterOptions,
  getHighlighterThemeStyles,
  getSharedHighlighter,
  renderDiffWithHighlighter,
  renderTokenLines,
  type ExpandedHunksMap,
  type FileDiffMetadata,
  type RenderDiffOptions,
  type RenderDiffResult,
  type ThemedDiffResult,
  type ThemedToken,
} from '@pierre/diffs';
import type { DiffRendererInstance, WorkerPoolManager } from '@pierre/diffs/worker';

import type { DiffSideInput, EncodedTokens, LineRange, Side, TokenOptions } from './colour-engine';
import { colourService, decodeLine, type DiffColouring } from './colours';
import { PLAIN_TEXT } from './language';
import { CODE_THEMES } from './themes';

type HastElement = Extract<ThemedDiffResult['code']['additionLines'][number], { type: 'element' }>;

// What the renderer lays out with: its own defaults, word-level change marks.
const RENDER_OPTIONS: RenderDiffOptions = {
  theme: CODE_THEMES,
  useTokenTransformer: false,
  tokenizeMaxLineLength: 1000,
  lineDiffType: 'word',
  maxLineDiffLength: 1000,
};

// The tokens as the renderer's own highlighter makes them.
const TOKEN_OPTIONS: TokenOptions = { prefix: '--diffs-token-', maxLineLength: RENDER_OPTIONS.tokenizeMaxLineLength, timeLimit: 0 };

// Diffs of at most this many characters (both sides) are shown once their first screen is
// coloured, when that takes no longer than PRIME_WAIT_MS: a short diff then never shows plain
// first. The first screen is at most FIRST_SCREEN_LINES lines of each side (as many rows as
// the tallest window shows, with the renderer's rows around it); the rest follows as for any
// diff.
export const PRIME_MAX_CHARACTERS = 20_000;
export const PRIME_WAIT_MS = 200;
const FIRST_SCREEN_LINES = 120;

// The short diffs' waits that tests hold open (null while none are held).
let heldWaits: Set<() => void> | null = null;

// Calls `over` once a short diff has waited PRIME_WAIT_MS for its first screen's colours;
// returns what ends the wait early (the view gone, or its colours come).
export function afterPrimeWait(over: () => void): () => void {
  if (heldWaits) {
    const held = heldWaits;
    held.add(over);
    return () => held.delete(over);
  }
  const timer = setTimeout(over, PRIME_WAIT_MS);
  return () => clearTimeout(timer);
}

// For tests: while held, a short diff waits for its first screen's colours however long they
// take; releasing ends the waits held so far, as their time running out would.
export function holdPrimeWait(held: boolean): void {
  if (held) {
    heldWaits ??= new Set();
    return;
  }
  const waiting = heldWaits ?? new Set<() => void>();
  heldWaits = null;
  for (const over of waiting) over();
}

// The diffs whose colours are kept (the shown ones besides), by the characters of their lines.
const KEPT_CHARACTERS = 4_000_000;
const KEPT_DIFFS = 24;

// The renderer's side of a highlight, with whether the result is complete.
interface Instance extends DiffRendererInstance {
  onHighlightSuccess(diff: FileDiffMetadata, result: ThemedDiffResult, options: RenderDiffOptions, highlighted?: boolean): unknown;
  // The diff the view last laid out.
  readonly diffCache?: FileDiffMetadata;
}

const NONE = 0;
const GUESSED = 1;
const EXACT = 2;

// How long after the last redraw the background's changes to the rows shown are drawn.
const LATER_MS = 250;

const withoutBreak = (line: string) => line.replace(/\r?\n$/, '');

// Where the text of each side starts afresh: at each hunk of a patch, as the renderer's own
// highlighter colours one.
function startsOf(diff: FileDiffMetadata, side: Side, count: number): number[] {
  if (count === 0) return [];
  if (!diff.isPartial) return [0];
  const starts = new Set([0]);
  for (const h of diff.hunks) {
    const at = side === 0 ? h.deletionLineIndex : h.additionLineIndex;
    if (at > 0 && at < count) starts.add(at);
  }
  return [...starts].sort((a, b) => a - b);
}

// The line of the side that a row index stands for, when the key is one.
function lineIndex(key: string | symbol, count: number): number {
  if (typeof key !== 'string') return -1;
  const c = key.charCodeAt(0);
  if (c < 48 || c > 57) return -1;
  const i = Number(key);
  return Number.isInteger(i) && i >= 0 && i < count && String(i) === key ? i : -1;
}

interface LineTokens {
  message: EncodedTokens;
  index: number;
}

class DiffJob {
  // How many lines each side has.
  readonly counts: [number, number];
  // Each line's tokens as they came: the message and the line's place in it.
  readonly tokens: [Array<LineTokens | undefined>, Array<LineTokens | undefined>];
  readonly status: [Uint8Array, Uint8Array];
  readonly characters: number;
  readonly instances = new Set<Instance>();
  failed = false;
  private inexact: number;
  private colouring: DiffColouring | undefined;
  private window: [LineRange | null, LineRange | null] = [null, null];
  private result: ThemedDiffResult | undefined;
  // When the views are next redrawn, if they are to be.
  private due: number | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;
  // Who waits for the first lines of each side to be coloured, and for how many.
  private firstLines: Array<{ lines: number; done: () => void }> = [];

  constructor(
    readonly key: string,
    readonly diff: FileDiffMetadata,
    // The theme's styles of the renderer's rows, once its highlighter is loaded.
    private readonly themeStyles: () => string | undefined,
  ) {
    this.counts = [diff.deletionLines.length, diff.additionLines.length];
    this.tokens = [new Array(this.counts[0]), new Array(this.counts[1])];
    this.status = [new Uint8Array(this.counts[0]), new Uint8Array(this.counts[1])];
    this.inexact = this.counts[0] + this.counts[1];
    this.characters = diff.deletionCharacterCount + diff.additionCharacterCount;
  }

  get done(): boolean {
    return this.inexact === 0;
  }

  // The lines of each side the renderer shows: coloured first.
  show(window: [LineRange | null, LineRange | null]): void {
    if (this.done || this.failed) return;
    const same = (a: LineRange | null, b: LineRange | null) => a === b || (!!a && !!b && a[0] === b[0] && a[1] === b[1]);
    if (this.colouring && same(window[0], this.window[0]) && same(window[1], this.window[1])) return;
    this.window = window;
    this.open().show(window);
  }

  // Resolves once the first `lines` lines of each side are coloured, or once it is known that
  // the diff cannot be coloured.
  whenFirstColoured(lines: number): Promise<void> {
    if (this.failed || this.firstColoured(lines)) return Promise.resolve();
    return new Promise((done) => this.firstLines.push({ lines, done }));
  }

  private firstColoured(lines: number): boolean {
    for (const side of [0, 1] as const) {
      const status = this.status[side];
      for (let i = 0, end = Math.min(lines, status.length); i < end; i++) if (status[i] === NONE) return false;
    }
    return true;
  }

  private settleFirstLines(): void {
    if (this.firstLines.length === 0) return;
    const waiting = this.firstLines;
    this.firstLines = [];
    for (const w of waiting) {
      if (this.failed || this.firstColoured(w.lines)) w.done();
      else this.firstLines.push(w);
    }
  }

  attach(instance: Instance): void {
    this.instances.add(instance);
    // Coloured before the view came (in the time a short diff is given): the view takes it.
    if (this.done) this.schedule(0);
  }

  detach(instance: Instance): void {
    if (!this.instances.delete(instance) || this.instances.size > 0) return;
    this.colouring?.park();
    this.window = [null, null];
  }

  forget(): void {
    clearTimeout(this.timer);
    this.colouring?.close();
    this.colouring = undefined;
  }

  // The result the renderer draws from, one for the diff's life: each row is built from the
  // line's tokens when the renderer asks for it, and built again once they change; a row not
  // coloured yet is left to the renderer, which shows it plain. The result staying the same,
  // the renderer redraws only the rows that changed.
  current(themeStyles: string): ThemedDiffResult {
    this.result ??= { code: { deletionLines: this.rows(0), additionLines: this.rows(1) }, themeStyles, baseThemeType: undefined };
    return this.result;
  }

  cached(): RenderDiffResult | undefined {
    const styles = this.themeStyles();
    return this.done && styles !== undefined ? { result: this.current(styles), options: { ...RENDER_OPTIONS } } : undefined;
  }

  private rows(side: Side): ThemedDiffResult['code']['additionLines'] {
    const count = this.counts[side];
    const tokens = this.tokens[side];
    const texts = side === 0 ? this.diff.deletionLines : this.diff.additionLines;
    const built: Array<{ from: LineTokens; row: HastElement | undefined } | undefined> = new Array(count);
    const row = (i: number): HastElement | undefined => {
      const held = tokens[i];
      if (!held) return undefined;
      let made = built[i];
      if (made?.from !== held) {
        const line = decodeLine(held.message, held.index, withoutBreak(texts[i]));
        const [span] = renderTokenLines([line as ThemedToken[]], {}) as HastElement[];
        made = { from: held, row: line.length === 0 ? undefined : { type: 'element', tagName: 'div', properties: {}, children: span.children } };
        built[i] = made;
      }
      return made.row;
    };
    return new Proxy(new Array(count), {
      get(target, key, receiver) {
        const i = lineIndex(key, count);
        return i < 0 ? Reflect.get(target, key, receiver) : row(i);
      },
      has(target, key) {
        return lineIndex(key, count) >= 0 || Reflect.has(target, key);
      },
    }) as ThemedDiffResult['code']['additionLines'];
  }

  private open(): DiffColouring {
    this.colouring ??= colourService().openDiff(
      this.diff.lang ?? PLAIN_TEXT,
      TOKEN_OPTIONS,
      ([0, 1] as const).map((side) => {
        const lines = side === 0 ? this.diff.deletionLines : this.diff.additionLines;
        return { text: lines.map(withoutBreak).join('\n'), count: lines.length, starts: startsOf(this.diff, side, lines.length) };
      }) as [DiffSideInput, DiffSideInput],
      (side, from, message, exact, shown) => this.take(side, from, message, exact, shown),
      () => {
        // Its rows stay plain.
        this.failed = true;
        this.settleFirstLines();
      },
    );
    return this.colouring;
  }

  private take(side: Side, from: number, message: EncodedTokens, exact: boolean, shown: boolean): void {
    const count = message.data[0];
    const status = this.status[side];
    for (let k = 0; k < count; k++) {
      const i = from + k;
      if (i >= status.length || status[i] === EXACT) continue;
      if (exact) {
        status[i] = EXACT;
        this.inexact--;
      } else if (status[i] === NONE) status[i] = GUESSED;
      this.tokens[side][i] = { message, index: k };
    }
    if (this.done) this.colouring?.park();
    this.settleFirstLines();
    const window = this.window[side];
    const seen = !!window && from < window[1] && from + count > window[0];
    // What the reviewer looks at is redrawn at once; what the background changes there (exact
    // colours in place of guessed ones), and the end, a little later and together.
    if (seen && shown) this.schedule(0);
    else if (seen || this.done) this.schedule(LATER_MS);
  }

  // Has the views redraw the rows coloured since, after the next paint (so that a view's first
  // paint, plain, is never held up by its colours) and `delay` milliseconds at the earliest.
  private schedule(delay: number): void {
    const at = performance.now() + delay;
    if (this.due !== undefined && this.due <= at) return;
    this.due = at;
    clearTimeout(this.timer);
    const deliver = () => {
      this.due = undefined;
      if (!this.result) return;
      const done = this.done;
      for (const instance of [...this.instances]) {
        // A view that has gone on to another diff (without telling) takes nothing of this one.
        const showing = instance.diffCache;
        if (showing && showing.cacheKey !== this.diff.cacheKey) this.detach(instance);
        else instance.onHighlightSuccess(this.diff, this.result, { ...RENDER_OPTIONS }, done);
      }
    };
    const afterPaint = () => {
      if (typeof requestAnimationFrame !== 'function') return deliver();
      requestAnimationFrame(() => requestAnimationFrame(deliver));
    };
    this.timer = setTimeout(afterPaint, delay);
  }
}

// Each diff's lines, from the renderer's rows from `startingLine` on (row indexes of its
// layout, both layouts' at once as the renderer's own plain rows are made).
function windowOf(
  diff: FileDiffMetadata,
  startingLine: number,
  totalLines: number,
  expandedHunks: ExpandedHunksMap | true | undefined,
  collapsedContextThreshold: number | undefined,
): [LineRange | null, LineRange | null] {
  const found: [[number, number], [number, number]] = [
    [Infinity, -1],
    [Infinity, -1],
  ];
  const rows = new DiffRowCursor({ diff, diffStyle: 'both', startingLine, totalLines, expandedHunks, collapsedContextThreshold });
  while (rows.next()) {
    if (rows.hasDeletion) {
      found[0][0] = Math.min(found[0][0], rows.deletionLineIndex);
      found[0][1] = Math.max(found[0][1], rows.deletionLineIndex);
    }
    if (rows.hasAddition) {
      found[1][0] = Math.min(found[1][0], rows.additionLineIndex);
      found[1][1] = Math.max(found[1][1], rows.additionLineIndex);
    }
  }
  return found.map(([from, last]) => (last >= 0 ? ([from, last + 1] as const) : null)) as [LineRange | null, LineRange | null];
}

// The diff renderer's worker pool, as far as the renderer uses one for diffs.
class ColourPool {
  private readonly jobs = new Map<string, DiffJob>();
  private readonly byObject = new WeakMap<FileDiffMetadata, string>();
  private readonly instances = new Map<Instance, DiffJob>();
  private readonly waiting = new Map<unknown, () => void>();
  private loading: Promise<unknown> | undefined;
  // The renderer's highlighter could not be loaded (its colour themes did not come): every diff
  // is laid out plain from then on, and the load is not tried again.
  private highlighterFailed = false;
  private styles: string | undefined;
  private nextKey = 1;

  isWorkingPool(): boolean {
    return true;
  }

  shouldHighlightOnMainThread(): boolean {
    return false;
  }

  didHighlightFail(diff: FileDiffMetadata): boolean {
    return this.highlighterFailed || (this.jobs.get(this.keyOf(diff))?.failed ?? false);
  }

  getDiffRenderOptions(): RenderDiffOptions {
    return { ...RENDER_OPTIONS };
  }

  getFileRenderOptions() {
    const { theme, useTokenTransformer, tokenizeMaxLineLength } = RENDER_OPTIONS;
    return { theme, useTokenTransformer, tokenizeMaxLineLength };
  }

  getPreferredHighlighter() {
    return 'shiki-js' as const;
  }

  // The colour themes never change: the page's theme only picks one of the two.
  subscribeToThemeChanges(): () => void {
    return () => {};
  }

  unsubscribeToThemeChanges(): void {}

  // Whether the view must wait for the themes of the plain rows; it is called back once they
  // are loaded.
  renderWhenLocalThemeLoads(view: unknown, onRenderUpdate: () => void): boolean {
    if (this.highlighterFailed || this.highlighter()) {
      this.waiting.delete(view);
      return false;
    }
    this.waiting.set(view, onRenderUpdate);
    this.loadHighlighter();
    return true;
  }

  cancelLocalThemeRender(view: unknown): void {
    this.waiting.delete(view);
  }

  getDiffResultCache(diff: FileDiffMetadata): RenderDiffResult | undefined {
    return this.jobs.get(this.keyOf(diff))?.cached();
  }

  // The renderer keeps only what comes from here.
  setDiffResultCache(): boolean {
    return false;
  }

  evictDiffFromCache(cacheKey: string): boolean {
    const job = this.jobs.get(cacheKey);
    if (!job || job.instances.size > 0) return false;
    job.forget();
    return this.jobs.delete(cacheKey);
  }

  // The rows the renderer is about to draw: coloured as far as they are, and coloured first.
  getPlainDiffAST(
    diff: FileDiffMetadata,
    startingLine: number,
    totalLines: number,
    expandedHunks?: ExpandedHunksMap | true,
    collapsedContextThreshold?: number,
  ): ThemedDiffResult | undefined {
    if (this.highlighterFailed) return plainRows();
    const highlighter = this.highlighter();
    if (!highlighter) {
      this.loadHighlighter();
      return undefined;
    }
    if (!colourable(diff)) {
      return renderDiffWithHighlighter(diff, highlighter, RENDER_OPTIONS, {
        forcePlainText: true,
        startingLine,
        totalLines,
        expandedHunks,
        collapsedContextThreshold,
      });
    }
    const job = this.job(diff);
    job.show(windowOf(diff, startingLine, totalLines, expandedHunks, collapsedContextThreshold));
    return job.current(this.themeStyles()!);
  }

  highlightDiffAST(instance: Instance, diff: FileDiffMetadata): void {
    if (this.highlighterFailed || !colourable(diff)) return;
    const job = this.job(diff);
    const before = this.instances.get(instance);
    if (before === job) return;
    before?.detach(instance);
    this.instances.set(instance, job);
    job.attach(instance);
  }

  cleanUpTasks(instance: Instance): void {
    this.instances.get(instance)?.detach(instance);
    this.instances.delete(instance);
  }

  // Colours the diff's first screen first, then the rest; resolves once the first screen is
  // coloured, or once it is known that it cannot be.
  primeDiffHighlightCache(diff: FileDiffMetadata): Promise<void> {
    if (this.highlighterFailed || !colourable(diff)) return Promise.resolve();
    this.loadHighlighter();
    const job = this.job(diff);
    const first = (count: number): LineRange | null => (count ? [0, Math.min(count, FIRST_SCREEN_LINES)] : null);
    job.show([first(job.counts[0]), first(job.counts[1])]);
    return job.whenFirstColoured(FIRST_SCREEN_LINES);
  }

  private keyOf(diff: FileDiffMetadata): string {
    if (diff.cacheKey) return diff.cacheKey;
    let key = this.byObject.get(diff);
    if (!key) this.byObject.set(diff, (key = `diff-object:${this.nextKey++}`));
    return key;
  }

  private job(diff: FileDiffMetadata): DiffJob {
    const key = this.keyOf(diff);
    let job = this.jobs.get(key);
    if (job) {
      // The diff shown last is kept longest.
      this.jobs.delete(key);
      this.jobs.set(key, job);
      return job;
    }
    job = new DiffJob(key, diff, () => this.themeStyles());
    this.jobs.set(key, job);
    this.trim();
    return job;
  }

  private trim(): void {
    let characters = 0;
    for (const job of this.jobs.values()) characters += job.characters;
    for (const [key, job] of this.jobs) {
      if (characters <= KEPT_CHARACTERS && this.jobs.size <= KEPT_DIFFS) break;
      if (job.instances.size > 0) continue;
      job.forget();
      this.jobs.delete(key);
      characters -= job.characters;
    }
  }

  private highlighter() {
    return getHighlighterIfLoaded({ theme: CODE_THEMES });
  }

  private themeStyles(): string | undefined {
    if (this.styles === undefined) {
      const highlighter = this.highlighter();
      if (highlighter) this.styles = getHighlighterThemeStyles({ theme: CODE_THEMES, highlighter });
    }
    return this.styles;
  }

  // Loads the renderer's highlighter (the themes' styles of its rows) ahead of need.
  prepare(): void {
    this.loadHighlighter();
  }

  private loadHighlighter(): void {
    this.loading ??= getSharedHighlighter(getHighlighterOptions('text', { theme: CODE_THEMES, preferredHighlighter: 'shiki-js' })).then(
      () => this.callWaitingViews(),
      () => {
        this.highlighterFailed = true;
        this.callWaitingViews();
      },
    );
  }

  private callWaitingViews(): void {
    const views = [...this.waiting.values()];
    this.waiting.clear();
    for (const render of views) render();
  }
}

// Rows the renderer lays out as plain text: none of them is given, and no theme.
function plainRows(): ThemedDiffResult {
  return { code: { deletionLines: [], additionLines: [] }, themeStyles: '', baseThemeType: undefined };
}

// Whether the diff is coloured at all: a plain-text diff and one without lines are not.
function colourable(diff: FileDiffMetadata): boolean {
  return (diff.lang ?? PLAIN_TEXT) !== PLAIN_TEXT && diff.deletionLines.length + diff.additionLines.length > 0;
}

let pool: ColourPool | undefined;

// The page's one pool for the diff renderer.
export function colourPool(): WorkerPoolManager {
  pool ??= new ColourPool();
  return pool as unknown as WorkerPoolManager;
}

// Loads the diff renderer's highlighter ahead of need.
export function prepareColourPool(): void {
  (colourPool() as unknown as ColourPool).prepare();
}

// Whether the diff is short enough to be shown once coloured.
export function primedFirst(diff: FileDiffMetadata): boolean {
  return colourable(diff) && diff.deletionCharacterCount + diff.additionCharacterCount <= PRIME_MAX_CHARACTERS;
}

// The diff's cache key: the same for the same language and patch text, and only for them.
// Texts are found by a hash of their own (a long string's own hash in the page's engine is its
// length alone) and then compared whole.
interface KeyEntry {
  language: string;
  patch: string;
  hash: number;
  key: string;
}
const keys = new Map<number, KeyEntry[]>();
const keyOrder: KeyEntry[] = [];
const KEPT_KEYS = KEPT_DIFFS;
let nextKey = 1;

function hashOf(text: string): number {
  // FNV-1a over the UTF-16 units.
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return h >>> 0;
}

export function diffCacheKey(language: string, patch: string): string {
  const hash = hashOf(patch);
  const bucket = keys.get(hash) ?? [];
  let entry = bucket.find((e) => e.language === language && e.patch === patch);
  if (entry) keyOrder.splice(keyOrder.indexOf(entry), 1);
  else {
    entry = { language, patch, hash, key: `diff:${nextKey++}` };
    bucket.push(entry);
    keys.set(hash, bucket);
  }
  keyOrder.push(entry);
  if (keyOrder.length > KEPT_KEYS) {
    const old = keyOrder.shift()!;
    const rest = keys.get(old.hash)!.filter((e) => e !== old);
    if (rest.length > 0) keys.set(old.hash, rest);
    else keys.delete(old.hash);
  }
  return entry.key;
}
