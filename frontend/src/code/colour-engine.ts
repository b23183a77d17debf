// The tokeniser behind the code views' colours, run in a worker of its own (highlight-worker.ts)
// or, where no worker starts, on the page in short steps: one Shiki core with the page's
// regular-expression engine and the two colour themes; the page hands it the grammars.
//
// It does two kinds of work, each cut into steps of a few dozen lines so that a new request is
// taken up within one step:
// - a whole text (the file view, the excerpt), answered once every line is coloured;
// - the two sides of a diff, coloured where the reviewer looks first. The page names the lines
//   its renderer shows (the window); they are coloured before anything else, exactly when the
//   tokeniser's state at their start is known or near, else from a fresh state (a guess that
//   is right outside multi-line constructs). The rest of the diff is then coloured exactly from
//   its start, in the background, and replaces the guesses. Each hunk of a patch starts from a
//   fresh state, as the diff renderer's own highlighter colours it.
import {
  createHighlighterCore,
  type GrammarState,
  type HighlighterCore,
  type LanguageRegistration,
  type ThemeRegistration,
  type ThemedToken,
} from 'shiki/core';

import { ENGINE_WARM_UP_GRAMMAR, ENGINE_WARM_UP_LANGUAGE } from './engine-warm-up';
import { patternsOf, type CompiledTable } from './grammar-expressions';
import { addCompiledSources, compileAfresh, createJavaScriptRegexEngine, precompile } from './regex-engine';

export const PLAIN_LANGUAGE = 'text';

export interface TokenOptions {
  // The prefix of the CSS variables that carry each theme's colour ("--shiki-" gives
  // --shiki-light and --shiki-dark).
  prefix: string;
  // Lines longer than this are left as one plain token.
  maxLineLength: number;
  // How long one line may take before its rest is left plain, in milliseconds (0: no limit).
  timeLimit: number;
}

// Lines' tokens as sent between the engine and the page, without their text (the page has it):
// `data` holds the number of lines, then where each line's record starts, then the records:
// a line's number of tokens and, for each token, its length and its style's place in `styles`
// plus one (0 for none). The numbers travel as one buffer, handed over rather than copied.
export interface EncodedTokens {
  data: Uint32Array;
  styles: Array<Record<string, string>>;
}

export interface DiffSideInput {
  // The side's lines without their line breaks, joined by line feeds (one text is handed over
  // at once, where as many strings as lines take long).
  text: string;
  count: number;
  // Where the tokeniser starts afresh: the first line of each hunk (always 0 for a side that
  // has lines).
  starts: number[];
}

export type Side = 0 | 1;
export type LineRange = readonly [from: number, to: number];

export type EngineRequest =
  | { type: 'setup'; themes: ThemeRegistration[]; names: { light: string; dark: string } }
  // A language's grammar with those it embeds, and the translations of their expressions made
  // ahead (grammar-expressions.ts); once loaded, the engine gets it ready in its spare time
  // (below).
  | { type: 'grammar'; language: string; registrations: LanguageRegistration[]; expressions?: CompiledTable[] }
  | { type: 'text'; id: number; text: string; language: string; options: TokenOptions }
  // A diff, with the lines the page shows of it already (see 'window').
  | { type: 'open'; id: number; language: string; options: TokenOptions; sides: [DiffSideInput, DiffSideInput]; ranges: [LineRange | null, LineRange | null] }
  // The lines the page shows of each side (none: that side shows nothing); also makes the
  // diff the one coloured first.
  | { type: 'window'; id: number; ranges: [LineRange | null, LineRange | null] }
  // A diff no longer shown: kept, but coloured no further until it is shown again.
  | { type: 'park'; id: number }
  | { type: 'close'; id: number }
  // Holds the background colouring of diffs (the lines shown and whole texts go on).
  | { type: 'pause'; paused: boolean }
  // Answered once nothing is left but the background colouring of diffs.
  | { type: 'settle'; id: number };

export type EngineAnswer =
  | { type: 'text'; id: number; tokens: EncodedTokens }
  | { type: 'failed'; id: number; error: string }
  // `shown`: coloured for the lines the page shows (else in the background).
  | { type: 'lines'; id: number; side: Side; from: number; exact: boolean; shown: boolean; tokens: EncodedTokens }
  | { type: 'settled'; id: number };

// One step colours at most this many lines (about a screen), or this many characters.
const STEP_LINES = 48;
const STEP_CHARACTERS = 6000;
// A window this close below a known state is coloured exactly from that state; one further
// away is guessed, from a fresh state this many lines above it.
const REACH_LINES = 150;
const LEAD_LINES = 20;

const NONE = 0;
const GUESSED = 1;
const EXACT = 2;

// What a grammar is given to colour once it is loaded, before anything needs it: most of a
// grammar's first use goes into compiling the expressions of its rules, and the first lines of
// code compile the common ones. A line of each common kind (comments, strings, numbers,
// declarations, calls, tags), the same for every language.
const WARM_UP = [
  'import { a, b } from "./module"; // a comment after code',
  '#include <vector>',
  '/* a block',
  "   comment */ export const value = compute(1, \"text\", 'c', `t${x}`) + 0x1f * 2.5e3;",
  'export default class Name<T> extends Base implements Other { private field: number = 1; }',
  'function f(a: string, ...rest: unknown[]): boolean { if (a && !b || c >= 2) return true; else throw new Error("x"); }',
  'def g(self, x=None):  # a comment',
  '    return [i for i in range(10) if i % 2 == 0]',
  'fn main() -> Result<(), String> { let mut v = vec![1, 2]; println!("{}", v.len()); Ok(()) }',
  'func (s *Server) Run(ctx context.Context) error { for _, x := range xs { go s.do(x) }; return nil }',
  'SELECT id, name FROM users WHERE age > 21 -- a comment',
  '<div class="a" id=\'b\'>text &amp; more</div>',
  'key: value # a comment',
  '[section]',
  'name = "value"',
  '## heading with `code` and **bold**',
  '@media (max-width: 600px) { .a > b { color: #fff; } }',
  'template <typename T> std::optional<T> lookup(const std::map<std::string, T>& m) { return std::nullopt; }',
  'public static void main(String[] args) { System.out.println(args.length); }',
  'const re = /^(?<n>[a-z]+)\\s*$/giu; let [x, y] = await Promise.all([p, q]);',
];
const WARM_OPTIONS: TokenOptions = { prefix: '--warm-', maxLineLength: 1000, timeLimit: 0 };
const WARM_PATTERNS = 16;
// How often the engine's own warm-up compiles its grammar's expressions: the script engine
// makes code fast only once it has run it often.
const ENGINE_WARM_UP_ROUNDS = 6;

interface WarmJob {
  language: string;
  line: number;
  patterns: string[];
  // Compiles its patterns afresh each time, past the shared cache (the engine's own warm-up).
  afresh?: boolean;
}

// Gives the event loop a turn (the worker's messages, the page's input) between two steps.
function defaultYield(): Promise<void> {
  if (typeof MessageChannel === 'undefined') return new Promise((done) => setTimeout(done, 0));
  return new Promise((done) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      done();
    };
    channel.port2.postMessage(null);
  });
}

// Tokens in the message form, each distinct style sent once.
class Encoder {
  private readonly records: number[] = [];
  private readonly starts: number[] = [];
  private readonly styles: Array<Record<string, string>> = [];
  private readonly index = new Map<string, number>();

  add(tokens: readonly ThemedToken[]): void {
    this.starts.push(this.records.length);
    this.records.push(tokens.length);
    for (const token of tokens) this.records.push(token.content.length, this.style(token.htmlStyle as Record<string, string> | undefined));
  }

  get size(): number {
    return this.starts.length;
  }

  result(): EncodedTokens {
    const head = 1 + this.starts.length;
    const data = new Uint32Array(head + this.records.length);
    data[0] = this.starts.length;
    for (let i = 0; i < this.starts.length; i++) data[1 + i] = head + this.starts[i];
    data.set(this.records, head);
    return { data, styles: this.styles };
  }

  private style(style: Record<string, string> | undefined): number {
    if (!style) return 0;
    let key = '';
    for (const name in style) key += `${name}:${style[name]};`;
    let at = this.index.get(key);
    if (at === undefined) {
      this.styles.push(style);
      at = this.styles.length;
      this.index.set(key, at);
    }
    return at;
  }
}

interface TextJob {
  id: number;
  lines: string[];
  language: string;
  options: TokenOptions;
  next: number;
  state: GrammarState | undefined;
  out: Encoder;
}

// Where a run of coloured lines stops and the tokeniser's state there.
interface RunEnd {
  state: GrammarState | undefined;
  exact: boolean;
}

class DiffSide {
  readonly status: Uint8Array;
  // The state after each run of coloured lines that does not stop at a hunk's start.
  readonly ends = new Map<number, RunEnd>();
  // The first line that may not be exact yet.
  cursor = 0;
  window: LineRange | null = null;
  private readonly startSet: Set<number>;

  constructor(
    readonly lines: string[],
    readonly starts: number[],
  ) {
    this.status = new Uint8Array(lines.length);
    this.startSet = new Set(starts);
  }

  isStart(line: number): boolean {
    return line === 0 || this.startSet.has(line);
  }

  // The hunk start at or before the line.
  startBefore(line: number): number {
    let best = 0;
    for (const s of this.starts) if (s <= line && s > best) best = s;
    return best;
  }

  // The next hunk start after the line, else the side's end.
  startAfter(line: number): number {
    let best = this.lines.length;
    for (const s of this.starts) if (s > line && s < best) best = s;
    return best;
  }

  // The first line of the window not coloured at all, if any.
  firstUncoloured(): number | undefined {
    if (!this.window) return undefined;
    const [from, to] = this.window;
    for (let i = Math.max(0, from); i < Math.min(to, this.lines.length); i++) if (this.status[i] === NONE) return i;
    this.window = null;
    return undefined;
  }

  firstInexact(): number | undefined {
    while (this.cursor < this.lines.length && this.status[this.cursor] === EXACT) this.cursor++;
    return this.cursor < this.lines.length ? this.cursor : undefined;
  }
}

function sideOf({ text, count, starts }: DiffSideInput): DiffSide {
  return new DiffSide(count === 0 ? [] : text.split('\n'), starts);
}

interface DiffJob {
  id: number;
  language: string;
  options: TokenOptions;
  sides: [DiffSide, DiffSide];
  parked: boolean;
  failed: boolean;
}

export class ColourEngine {
  private core: Promise<HighlighterCore> | undefined;
  private startCore!: (core: Promise<HighlighterCore>) => void;
  private readonly coreReady = new Promise<HighlighterCore>((ready) => {
    this.startCore = (core) => void core.then(ready, () => {});
  });
  private names = { light: 'light', dark: 'dark' };
  // Grammars load one after the other, each before the requests that came after it.
  private grammars: Promise<void> = Promise.resolve();
  private readonly texts: TextJob[] = [];
  private readonly warming: WarmJob[] = [];
  // Diffs by how recently they were shown, the most recent last.
  private readonly diffs = new Map<number, DiffJob>();
  private paused = false;
  private running = false;
  private settling: number[] = [];

  constructor(
    private readonly send: (answer: EngineAnswer) => void,
    private readonly pass: () => Promise<void> = defaultYield,
  ) {}

  receive(request: EngineRequest): void {
    switch (request.type) {
      case 'setup':
        this.names = request.names;
        this.core = createHighlighterCore({ engine: createJavaScriptRegexEngine(), themes: request.themes, langs: [] });
        this.startCore(this.core);
        // The engine warms itself up first (engine-warm-up.ts), in its spare time as for any
        // grammar: the first grammar of the page's then gets ready, and colours, sooner.
        this.grammars = this.grammars
          .then(() => this.coreReady.then((core) => core.loadLanguage(ENGINE_WARM_UP_GRAMMAR)))
          .then(() => {
            const patterns = patternsOf([ENGINE_WARM_UP_GRAMMAR]);
            this.warming.push({ language: ENGINE_WARM_UP_LANGUAGE, line: 0, patterns: Array.from({ length: ENGINE_WARM_UP_ROUNDS }, () => patterns).flat(), afresh: true });
          })
          .catch(() => {});
        break;
      case 'grammar': {
        const { language, registrations, expressions } = request;
        for (const table of expressions ?? []) addCompiledSources(table);
        // A grammar that does not load leaves its language plain.
        this.grammars = this.grammars
          .then(() => this.coreReady.then((core) => core.loadLanguage(...registrations)))
          .then(() => void this.warming.push({ language, line: 0, patterns: patternsOf(registrations) }))
          .catch(() => {});
        break;
      }
      case 'text':
        this.texts.push({
          id: request.id,
          lines: request.text.split(/\r?\n/),
          language: request.language,
          options: request.options,
          next: 0,
          state: undefined,
          out: new Encoder(),
        });
        break;
      case 'open': {
        const sides: [DiffSide, DiffSide] = [sideOf(request.sides[0]), sideOf(request.sides[1])];
        sides[0].window = request.ranges[0];
        sides[1].window = request.ranges[1];
        this.diffs.delete(request.id);
        this.diffs.set(request.id, { id: request.id, language: request.language, options: request.options, sides, parked: false, failed: false });
        break;
      }
      case 'window': {
        const job = this.diffs.get(request.id);
        if (!job) break;
        job.parked = false;
        job.sides[0].window = request.ranges[0];
        job.sides[1].window = request.ranges[1];
        // The diff shown last is coloured first.
        this.diffs.delete(request.id);
        this.diffs.set(request.id, job);
        break;
      }
      case 'park': {
        const job = this.diffs.get(request.id);
        if (job) job.parked = true;
        break;
      }
      case 'close':
        this.diffs.delete(request.id);
        break;
      case 'pause':
        this.paused = request.paused;
        break;
      case 'settle':
        this.settling.push(request.id);
        break;
    }
    void this.run();
  }

  private async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      // Grammars are loaded in the order they came, before the requests that follow them.
      const core = await this.coreReady;
      do {
        await this.grammars;
        await this.pass();
      } while (this.step(core));
    } finally {
      this.running = false;
    }
  }

  // Does one step of the most wanted work; false when there is none.
  private step(core: HighlighterCore): boolean {
    const diffs = [...this.diffs.values()].filter((d) => !d.parked && !d.failed).reverse();
    for (const job of diffs) {
      for (const side of [0, 1] as const) {
        const line = job.sides[side].firstUncoloured();
        if (line !== undefined) return this.guard(job, () => this.windowStep(core, job, side, line));
      }
    }
    const text = this.texts[0];
    if (text) {
      this.textStep(core, text);
      return true;
    }
    const warm = this.warming[0];
    if (warm) {
      this.warmStep(core, warm);
      return true;
    }
    for (const id of this.settling.splice(0)) this.send({ type: 'settled', id });
    if (this.paused) return false;
    for (const job of diffs) {
      const [a, b] = [job.sides[0].firstInexact(), job.sides[1].firstInexact()];
      if (a === undefined && b === undefined) continue;
      const side: Side = b === undefined || (a !== undefined && a <= b) ? 0 : 1;
      return this.guard(job, () => this.backgroundStep(core, job, side, (side === 0 ? a : b)!));
    }
    return false;
  }

  private guard(job: DiffJob, work: () => void): boolean {
    try {
      work();
    } catch (e) {
      job.failed = true;
      this.send({ type: 'failed', id: job.id, error: e instanceof Error ? e.message : String(e) });
    }
    return true;
  }

  private tokenize(core: HighlighterCore, lines: string[], language: string, options: TokenOptions, state: GrammarState | undefined) {
    const lang = core.getLoadedLanguages().includes(language) ? language : PLAIN_LANGUAGE;
    const result = core.codeToTokens(lines.join('\n'), {
      lang,
      themes: this.names,
      defaultColor: false,
      cssVariablePrefix: options.prefix,
      tokenizeMaxLineLength: options.maxLineLength,
      tokenizeTimeLimit: options.timeLimit,
      grammarState: state,
    });
    return { tokens: result.tokens, state: result.grammarState };
  }

  // The lines of one step from `from`: up to the limits, never past `to` nor a hunk's start.
  private stepEnd(side: DiffSide, from: number, to: number): number {
    const end = Math.min(to, side.startAfter(from));
    let characters = 0;
    let at = from;
    while (at < end && at - from < STEP_LINES && characters < STEP_CHARACTERS) characters += side.lines[at++].length;
    return at;
  }

  private textStep(core: HighlighterCore, job: TextJob): void {
    const end = Math.min(job.lines.length, job.next + STEP_LINES);
    let characters = 0;
    let at = job.next;
    while (at < end && characters < STEP_CHARACTERS) characters += job.lines[at++].length;
    try {
      const { tokens, state } = this.tokenize(core, job.lines.slice(job.next, at), job.language, job.options, job.state);
      for (const line of tokens) job.out.add(line);
      job.state = state;
      job.next = at;
    } catch (e) {
      this.texts.shift();
      this.send({ type: 'failed', id: job.id, error: e instanceof Error ? e.message : String(e) });
      return;
    }
    if (job.next >= job.lines.length) {
      this.texts.shift();
      this.send({ type: 'text', id: job.id, tokens: job.out.result() });
    }
  }

  // A few of the grammar's expressions compiled, else, once all are, one line of the warm-up
  // text (what is left of a first use: the rules' scanners). Compiling goes first and in small
  // steps: a line of a grammar's first use compiles whole scanners at once, which could keep a
  // view's request waiting for a long step.
  private warmStep(core: HighlighterCore, job: WarmJob): void {
    try {
      if (job.patterns.length > 0) {
        for (const pattern of job.patterns.splice(0, WARM_PATTERNS)) (job.afresh ? compileAfresh : precompile)(pattern);
        return;
      }
      this.tokenize(core, [WARM_UP[job.line++]], job.language, WARM_OPTIONS, undefined);
    } catch {
      job.line = WARM_UP.length;
    }
    if (job.line >= WARM_UP.length) this.warming.shift();
  }

  // Colours the window's first uncoloured line and those after it: exactly from a known state
  // at or near above it, else on from a guess near above it, else from a fresh state a few
  // lines above it.
  private windowStep(core: HighlighterCore, job: DiffJob, which: Side, line: number): void {
    const side = job.sides[which];
    const start = side.startBefore(line);
    let exact = start;
    let guessed = -1;
    for (const [at, run] of side.ends) {
      if (at <= start || at > line) continue;
      if (run.exact) exact = Math.max(exact, at);
      else guessed = Math.max(guessed, at);
    }
    let from: number;
    let run: RunEnd;
    if (line - exact <= REACH_LINES) {
      from = exact;
      run = exact === start ? { state: undefined, exact: true } : side.ends.get(exact)!;
    } else if (guessed >= 0 && line - guessed <= REACH_LINES) {
      from = guessed;
      run = side.ends.get(guessed)!;
    } else {
      from = Math.max(start, line - LEAD_LINES);
      run = { state: undefined, exact: from === start };
    }
    this.colour(core, job, which, from, this.stepEnd(side, from, Math.max(side.window![1], line + 1)), run, true);
  }

  // Extends the exact colouring from the first line not coloured exactly.
  private backgroundStep(core: HighlighterCore, job: DiffJob, which: Side, line: number): void {
    const side = job.sides[which];
    let from = line;
    let end = side.isStart(line) ? { state: undefined, exact: true } : side.ends.get(line);
    if (!end?.exact) {
      // Without the state there (which nothing leaves behind), from the hunk's start.
      from = side.startBefore(line);
      end = { state: undefined, exact: true };
    }
    this.colour(core, job, which, from, this.stepEnd(side, from, side.lines.length), end, false);
  }

  private colour(core: HighlighterCore, job: DiffJob, which: Side, from: number, to: number, start: RunEnd, shown: boolean): void {
    const side = job.sides[which];
    const { tokens, state } = this.tokenize(core, side.lines.slice(from, to), job.language, job.options, start.state);
    side.ends.delete(from);
    if (to < side.lines.length && !side.isStart(to)) {
      const known = side.ends.get(to);
      if (start.exact || !known?.exact) side.ends.set(to, { state, exact: start.exact });
    }
    // Only the lines this step improves are sent, in runs.
    let runFrom = -1;
    let out = new Encoder();
    const flush = () => {
      if (runFrom >= 0 && out.size > 0) this.send({ type: 'lines', id: job.id, side: which, from: runFrom, exact: start.exact, shown, tokens: out.result() });
      runFrom = -1;
      out = new Encoder();
    };
    for (let i = from; i < to; i++) {
      const better = start.exact ? side.status[i] !== EXACT : side.status[i] === NONE;
      if (!better) {
        flush();
        continue;
      }
      side.status[i] = start.exact ? EXACT : GUESSED;
      if (runFrom < 0) runFrom = i;
      out.add(tokens[i - from] ?? []);
    }
    flush();
  }
}
