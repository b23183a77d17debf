// The page's side of the code views' colouring: starts the colouring worker (colour-engine.ts
// on the page itself where no worker starts), hands it the colour themes and each grammar the
// first time a view needs it, and answers for whole texts and for diffs.
import type { ThemedToken } from 'shiki/core';
import { expressionsOf } from 'virtual:grammar-expressions';

import {
  ColourEngine,
  PLAIN_LANGUAGE,
  type DiffSideInput,
  type EncodedTokens,
  type EngineAnswer,
  type EngineRequest,
  type LineRange,
  type Side,
  type TokenOptions,
} from './colour-engine';
import type { CompiledTable } from './grammar-expressions';
import { bundledLanguages } from './grammars';
import { CODE_THEMES, loadDarkTheme, loadLightTheme } from './themes';

export type ColourToken = Pick<ThemedToken, 'content' | 'offset' | 'htmlStyle'>;

// The tokens of one line of a message, cut from the line's text.
export function decodeLine({ data, styles }: EncodedTokens, index: number, text: string): ColourToken[] {
  let at = data[1 + index];
  const count = data[at++];
  const tokens: ColourToken[] = [];
  let offset = 0;
  for (let k = 0; k < count; k++, at += 2) {
    const length = data[at];
    const style = data[at + 1];
    const content = text.slice(offset, offset + length);
    tokens.push(style > 0 ? { content, offset, htmlStyle: styles[style - 1] } : { content, offset });
    offset += length;
  }
  return tokens;
}

// What a diff's colouring tells its owner: lines of one side from `from` on, exact or guessed,
// coloured because they were shown or in the background, in their message form (decoded only
// for the rows drawn).
export type DiffLinesListener = (side: Side, from: number, tokens: EncodedTokens, exact: boolean, shown: boolean) => void;

interface Host {
  post(request: EngineRequest): void;
}

// A diff's sides in the colouring, by the page's handle.
export class DiffColouring {
  private window: [LineRange | null, LineRange | null] = [null, null];
  private ready: Promise<void>;
  private opened = false;
  private closed = false;

  constructor(
    private readonly service: ColourService,
    readonly id: number,
    language: string,
    options: TokenOptions,
    sides: [DiffSideInput, DiffSideInput],
    readonly onLines: DiffLinesListener,
    readonly onFailed: () => void,
  ) {
    // Without its grammar the diff stays plain. It opens with the lines shown by then, so that
    // nothing else of it is coloured before them.
    this.ready = service.languageFor(language).then(
      (lang) => {
        this.opened = true;
        service.post({ type: 'open', id, language: lang, options, sides, ranges: this.window });
      },
      () => {
        this.closed = true;
        service.forget(id);
        onFailed();
      },
    );
  }

  // The lines shown of each side (each range from its first line to past its last); colours
  // them first, and makes this diff the one coloured first.
  show(ranges: [LineRange | null, LineRange | null]): void {
    if (this.closed) return;
    this.window = ranges;
    if (this.opened) this.service.post({ type: 'window', id: this.id, ranges });
  }

  // Colours no further until shown again (what was coloured is kept).
  park(): void {
    void this.ready.then(() => !this.closed && this.service.post({ type: 'park', id: this.id }));
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.service.forget(this.id);
    void this.ready.then(() => this.service.post({ type: 'close', id: this.id }));
  }
}

export class ColourService {
  private host: Host;
  private nextId = 1;
  // The colour themes sent: once they are, every request follows in order.
  private themes: Promise<void> | undefined;
  private readonly grammars = new Map<string, Promise<string>>();
  // What has been sent for the engine's state (setup and grammars), for a new engine.
  private readonly sent: EngineRequest[] = [];
  private readonly texts = new Map<
    number,
    { request: EngineRequest; lines: string[]; done: (tokens: ColourToken[][]) => void; fail: (e: Error) => void }
  >();
  private readonly diffs = new Map<number, DiffColouring>();
  private readonly diffRequests = new Map<number, EngineRequest[]>();
  private readonly settles = new Map<number, () => void>();
  private held: EngineAnswer[] | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(startHost: (answer: (a: EngineAnswer) => void, failed: () => void) => Host = startWorkerHost) {
    this.host = startHost(
      (a) => this.answer(a),
      () => this.replaceHost(startPageHost((a) => this.answer(a))),
    );
  }

  // Sends the colour themes once; a failure to load them is not kept, so that the next request
  // tries again.
  private withThemes(): Promise<void> {
    if (!this.themes) {
      this.themes = Promise.all([loadLightTheme(), loadDarkTheme()]).then(([light, dark]) =>
        this.send({ type: 'setup', themes: [light.default, dark.default], names: { light: CODE_THEMES.light, dark: CODE_THEMES.dark } }),
      );
      this.themes.catch(() => (this.themes = undefined));
    }
    return this.themes;
  }

  // The language to colour `language` with, its grammar sent first: plain text for a language
  // without one. Rejects when the grammar cannot be loaded (the next call tries again).
  languageFor(language: string): Promise<string> {
    if (language === PLAIN_LANGUAGE || !bundledLanguages[language]) return Promise.resolve(PLAIN_LANGUAGE);
    let loading = this.grammars.get(language);
    if (!loading) {
      // The translations of its expressions come with it, when they do: without them the engine
      // translates each expression when it is first needed.
      const expressions = (expressionsOf[language]?.() ?? Promise.resolve([])).catch(() => []);
      loading = Promise.all([bundledLanguages[language](), expressions]).then(([m, tables]) => {
        this.post({ type: 'grammar', language, registrations: m.default, expressions: tables as CompiledTable[] });
        return language;
      });
      this.grammars.set(language, loading);
      loading.catch(() => this.grammars.delete(language));
    }
    return loading;
  }

  // Sends the colour themes ahead of need, so that the first view does not wait for them.
  prepare(): void {
    void this.withThemes().catch(() => {});
  }

  // Loads the grammars ahead of need, so that the first view of each language does not wait.
  warm(languages: Iterable<string>): void {
    for (const language of new Set(languages)) void this.languageFor(language).catch(() => {});
  }

  // The tokens of each line of the text (lines split at line feeds). Rejects when the grammar
  // cannot be loaded or the text cannot be coloured.
  async tokenize(text: string, language: string, options: TokenOptions): Promise<ColourToken[][]> {
    const lang = await this.languageFor(language);
    return new Promise((done, fail) => {
      const id = this.nextId++;
      const request: EngineRequest = { type: 'text', id, text, language: lang, options };
      // Split as the engine splits it.
      this.texts.set(id, { request, lines: text.split(/\r?\n/), done, fail });
      this.post(request);
    });
  }

  openDiff(language: string, options: TokenOptions, sides: [DiffSideInput, DiffSideInput], onLines: DiffLinesListener, onFailed: () => void): DiffColouring {
    const id = this.nextId++;
    const diff = new DiffColouring(this, id, language, options, sides, onLines, onFailed);
    this.diffs.set(id, diff);
    return diff;
  }

  // For tests and benchmarks: holds the background colouring of diffs (what is shown is still
  // coloured).
  pauseBackground(paused: boolean): void {
    this.post({ type: 'pause', paused });
  }

  // For tests: while held, the engine's answers wait on the page instead of being taken; returns
  // how many wait. Releasing takes them in the order they came.
  holdAnswers(held: boolean): number {
    if (held) {
      this.held ??= [];
      return this.held.length;
    }
    const waiting = this.held ?? [];
    this.held = null;
    for (const a of waiting) this.answer(a);
    return 0;
  }

  heldAnswers(): number {
    return this.held?.length ?? 0;
  }

  // For benchmarks: resolves once the colouring has nothing left to do but the background
  // colouring of diffs (the grammars it was given are ready).
  settled(): Promise<void> {
    return new Promise((done) => {
      const id = this.nextId++;
      this.settles.set(id, done);
      this.post({ type: 'settle', id });
    });
  }

  forget(id: number): void {
    this.diffs.delete(id);
    this.diffRequests.delete(id);
  }

  // Sends a request once the themes are set up, in order. Without the themes nothing can be
  // coloured: a text's request fails and a diff stays plain.
  post(request: EngineRequest): void {
    this.chain = this.chain.then(() => this.withThemes()).then(
      () => this.send(request),
      () => this.refuse(request),
    );
  }

  private refuse(request: EngineRequest): void {
    // Sent again when next needed.
    if (request.type === 'grammar') this.grammars.delete(request.language);
    else if (request.type === 'text') {
      this.texts.get(request.id)?.fail(new Error('the colour themes could not be loaded'));
      this.texts.delete(request.id);
    } else if (request.type === 'open') {
      this.diffs.get(request.id)?.onFailed();
      this.forget(request.id);
    }
  }

  private send(request: EngineRequest): void {
    if (request.type === 'setup' || request.type === 'grammar') this.sent.push(request);
    else if (request.type === 'open') this.diffRequests.set(request.id, [request]);
    else if (request.type === 'window' || request.type === 'park') {
      const log = this.diffRequests.get(request.id);
      if (log) log.splice(1, log.length, request);
    } else if (request.type === 'close') this.diffRequests.delete(request.id);
    this.host.post(request);
  }

  private answer(a: EngineAnswer): void {
    if (this.held) {
      this.held.push(a);
      return;
    }
    if (a.type === 'settled') {
      this.settles.get(a.id)?.();
      this.settles.delete(a.id);
      return;
    }
    if (a.type === 'text') {
      const job = this.texts.get(a.id);
      this.texts.delete(a.id);
      job?.done(job.lines.map((line, i) => decodeLine(a.tokens, i, line)));
      return;
    }
    const text = this.texts.get(a.id);
    if (text) {
      this.texts.delete(a.id);
      if (a.type === 'failed') text.fail(new Error(a.error));
      return;
    }
    // An answer for a diff closed meanwhile finds nobody.
    const diff = this.diffs.get(a.id);
    if (!diff) return;
    if (a.type === 'failed') diff.onFailed();
    else diff.onLines(a.side, a.from, a.tokens, a.exact, a.shown);
  }

  // A worker that stopped (or never started): the same work goes on on the page.
  private replaceHost(host: Host): void {
    this.host = host;
    for (const request of this.sent) host.post(request);
    for (const log of this.diffRequests.values()) for (const request of log) host.post(request);
    for (const { request } of this.texts.values()) host.post(request);
    for (const id of this.settles.keys()) host.post({ type: 'settle', id });
  }
}

// The colouring worker, from the page's own origin; `failed` when it cannot start or stops.
function startWorkerHost(answer: (a: EngineAnswer) => void, failed: () => void): Host {
  if (typeof Worker === 'undefined') return startPageHost(answer);
  let worker: Worker;
  try {
    worker = new Worker(new URL('./highlight-worker.ts', import.meta.url), { type: 'module', name: 'code-colours' });
  } catch {
    return startPageHost(answer);
  }
  let down = false;
  worker.onmessage = (event: MessageEvent<EngineAnswer>) => answer(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    if (down) return;
    down = true;
    worker.terminate();
    failed();
  };
  return { post: (request) => (down ? undefined : worker.postMessage(request)) };
}

// The engine on the page itself, in short steps between which the page takes its input.
function startPageHost(answer: (a: EngineAnswer) => void): Host {
  const engine = new ColourEngine(answer);
  return { post: (request) => engine.receive(request) };
}

let service: ColourService | undefined;

// The page's one colouring, started on first use and kept for the page's life.
export function colourService(): ColourService {
  service ??= new ColourService();
  return service;
}
