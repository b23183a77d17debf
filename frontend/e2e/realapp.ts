// Browser tests against the real App: starts the bridge program (TAMBERLOW_UI_BRIDGE, set by
// CMake) on a fresh world, serves the built folder under the policy the bridge reports, and
// runs the window shell's own page script (which defines window.tamberlow) in every page on the
// app's origin, over a stand-in of the web view's message handler: one Playwright binding that
// carries each message to the bridge. Nothing listens for the bridge: it speaks JSON lines over
// its standard input and output.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { cp, mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import type { Browser as ChromiumBrowser, BrowserContext, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';

import { gone, leftovers, treeOf, type RecordedProcess } from './clean';
import { launchChromium, serveDist, type Served } from './harness';

export function bridgePath(): string {
  const path = process.env.TAMBERLOW_UI_BRIDGE;
  if (!path) throw new Error('TAMBERLOW_UI_BRIDGE names the bridge program (CMake sets it)');
  return path;
}

// The world's facts as the bridge reports them.
export interface WorldFacts {
  scenario: string;
  login: string;
  paths: Record<
    'root' | 'home' | 'data' | 'tmp' | 'bin' | 'runtime' | 'configHome' | 'dataHome' | 'cacheHome' | 'webView' | 'origins',
    string
  >;
  pullRequest: WorldPullRequest;
  secondPullRequest: WorldPullRequest;
}

export interface WorldPullRequest {
  owner: string;
  name: string;
  number: number;
  baseRef: string;
  headRef: string;
  baseSha: string;
  headSha: string;
}

export interface Hello {
  operations: string[];
  policy: string;
  // The window shell's page script for these operations, and the token its messages carry.
  pageScript: string;
  token: string;
  world: WorldFacts;
}

export interface BridgeCall {
  name: string;
  args: unknown[];
}

export interface GhCall {
  args: string[];
  input: string;
  pid: number;
  finished: boolean;
  exitCode: number;
  unexpected: boolean;
}

export type WorldProcess = RecordedProcess;

// One call of a fake agent as it recorded it (testing/fake_agents): its arguments, its reads of
// the change in live mode, and its times.
export interface AgentCall {
  pid: number;
  argv: string[];
  finished: boolean;
  exitCode?: number;
  problems: string[];
  startNs: number;
  endNs?: number;
  serverPid?: number;
  reads?: { listed: string[]; diffBytes: Record<string, number>; fullyRead: string[]; calls: Array<{ tool: string; arguments: unknown; isError: boolean }> };
}

// What one analysis's agent read through the context server, from the fake's record.
export interface AgentRun {
  tool: string;
  pid: number;
  reads: {
    listed: string[];
    fullyRead: string[];
    diffBytes: Record<string, number>;
    calls: Array<{ tool: string; arguments: unknown; isError: boolean }>;
  };
}

// A runtime service the page used (recorded, never carried out).
export interface RuntimeCall {
  name: 'openURL' | 'quit' | 'minimise' | 'toggleMaximise';
  args: unknown[];
}

export interface BridgeEvent {
  event: string;
  payload?: unknown;
}

export interface Exit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

// What the page script posts to the message handler (the arguments as JSON text), and the
// binding's answer: the result's JSON text, or the error's text.
interface PageMessage {
  token?: unknown;
  kind?: unknown;
  name?: unknown;
  args?: unknown;
}
type PageReply = { result: string } | { error: string };

const BINDING = '__tamberlowPost';

// The same open-URL check as the window shell's: https links with a host only.
function openURLRefusal(url: unknown): string | null {
  if (typeof url !== 'string' || /[\u0000-\u0020\u007f]/.test(url)) return 'only https links can be opened in the browser';
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)/.exec(url);
  if (!m || m[1].toLowerCase() !== 'https') return 'only https links can be opened in the browser';
  const host = m[2].slice(m[2].lastIndexOf('@') + 1);
  if (host === '' || host.startsWith(':')) return 'only https links can be opened in the browser';
  return null;
}

// The web view's message handler as the page script finds it: postMessage answers a promise of
// the reply's text, or rejects with an Error carrying exactly the error's text. Only the top
// frame of a page on the app's origin gets it, as only there the window injects its script.
function messageHandlerStandIn(origin: string, binding: string): string {
  return `(() => {
  if (window.top !== window || location.origin !== ${JSON.stringify(origin)}) return;
  const handler = Object.freeze({
    postMessage(message) {
      return window[${JSON.stringify(binding)}](message).then((reply) => {
        if (typeof reply.error === 'string') throw new Error(reply.error);
        return reply.result;
      });
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({ messageHandlers: Object.freeze({ tamberlow: handler }) }),
  });
})();
`;
}

// The bridge program over its pipes: one pending promise per message id.
class BridgeProcess {
  readonly events: BridgeEvent[] = [];
  readonly stderr: string[] = [];
  readonly exited: Promise<Exit>;
  onEvent: (e: BridgeEvent) => void = () => {};
  private nextId = 1;
  private pending = new Map<number, { ok: (v: unknown) => void; fail: (e: Error) => void }>();
  private hello: Promise<Hello>;

  constructor(private child: ChildProcessWithoutNullStreams) {
    let gotHello: (h: Hello) => void;
    let noHello: (e: Error) => void;
    this.hello = new Promise((ok, fail) => {
      gotHello = ok;
      noHello = fail;
    });
    let first = true;
    createInterface({ input: child.stdout }).on('line', (line) => {
      const message = JSON.parse(line) as Record<string, unknown>;
      if (first) {
        first = false;
        gotHello(message as unknown as Hello);
        return;
      }
      if (typeof message.event === 'string') {
        const e: BridgeEvent = { event: message.event };
        if ('payload' in message) e.payload = message.payload;
        this.events.push(e);
        this.onEvent(e);
        return;
      }
      const waiting = this.pending.get(message.id as number);
      if (!waiting) return;
      this.pending.delete(message.id as number);
      if (typeof message.error === 'string') waiting.fail(new Error(message.error));
      else waiting.ok(message.result);
    });
    createInterface({ input: child.stderr }).on('line', (line) => this.stderr.push(line));
    this.exited = new Promise((ok) => {
      child.on('exit', (code, signal) => {
        const gone = new Error(`the bridge ended (${signal ?? code}): ${this.stderr.join('\n')}`);
        noHello(gone);
        for (const w of this.pending.values()) w.fail(gone);
        this.pending.clear();
        ok({ code, signal });
      });
    });
  }

  get pid(): number {
    return this.child.pid ?? 0;
  }

  ready(): Promise<Hello> {
    return this.hello;
  }

  send(message: Record<string, unknown>): Promise<unknown> {
    const id = this.nextId++;
    return new Promise((ok, fail) => {
      this.pending.set(id, { ok, fail });
      this.child.stdin.write(JSON.stringify({ id, ...message }) + '\n');
    });
  }

  end(): void {
    this.child.stdin.end();
  }

  kill(): void {
    this.child.kill('SIGKILL');
  }
}

export interface RealAppOptions {
  scenario?: string;
  // The bridge's own environment (the test's): by default the test process's.
  env?: NodeJS.ProcessEnv;
  // The chromium whose new context the app gets; by default one is launched and closed with
  // the app. Tests that start many apps share one (launching is the slow part).
  chromium?: ChromiumBrowser;
  // Operations the bridge leaves out of its table (and so out of the page's bound object).
  hide?: string[];
  // A data folder (another world's, its bridge ended) the new world starts from: a new bridge
  // on the same data. The world's origins and fakes are made afresh (their revisions are the
  // same in every world).
  dataFrom?: string;
  // The bridge starts with a home, temporary and XDG folders of a guard folder outside the
  // world (on top of `env`), which finish() finds as it was.
  guard?: boolean;
}

export interface RealApp {
  hello: Hello;
  world: WorldFacts;
  served: Served;
  context: BrowserContext;
  bridgePid: number;
  // Every event the bridge sent, in order.
  events: BridgeEvent[];
  // A new page at the revision path.
  open(): Promise<Page>;
  // A bound operation called straight through the bridge (not through a page).
  call(name: string, ...args: unknown[]): Promise<unknown>;
  control(what: string, extra?: Record<string, unknown>): Promise<unknown>;
  calls(): Promise<BridgeCall[]>;
  ghCalls(): Promise<GhCall[]>;
  processes(): Promise<WorldProcess[]>;
  agentRuns(): Promise<AgentRun[]>;
  agentCalls(): Promise<{ codex: AgentCall[]; claude: AgentCall[] }>;
  // How often App's hooks ran.
  hooks(): Promise<{ domReady: number }>;
  runtimeCalls(): RuntimeCall[];
  // Ends the bridge's standard input and waits for it to exit.
  shutdown(): Promise<Exit>;
  // Records the world's processes, ends the bridge as shutdown() does and reports what the run
  // left behind (see clean.ts), one line per fault: empty when the bridge exited 0 and left
  // nothing.
  finish(): Promise<string[]>;
  // Closes the browser's context (and the browser unless given) and the server, ends the
  // bridge if still running and removes the world.
  close(): Promise<void>;
}

export async function startRealApp(options: RealAppOptions = {}): Promise<RealApp> {
  const root = await mkdtemp(join(tmpdir(), 'tamberlow-world-'));
  if (options.dataFrom) await cp(options.dataFrom, join(root, 'data'), { recursive: true, preserveTimestamps: true });
  const args = ['--root', root, '--scenario', options.scenario ?? 'signedIn'];
  for (const name of options.hide ?? []) args.push('--hide', name);
  let env = options.env ?? process.env;
  let guard: string | undefined;
  let guarded: string[] = [];
  if (options.guard) {
    guard = await mkdtemp(join(tmpdir(), 'tamberlow-guard-'));
    env = {
      ...env,
      HOME: join(guard, 'home'),
      TMPDIR: join(guard, 'tmp'),
      XDG_CONFIG_HOME: join(guard, 'home', '.config'),
      XDG_DATA_HOME: join(guard, 'home', '.local', 'share'),
      XDG_CACHE_HOME: join(guard, 'home', '.cache'),
      XDG_STATE_HOME: join(guard, 'home', '.local', 'state'),
    };
    for (const dir of [env.TMPDIR, env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME, env.XDG_STATE_HOME]) {
      await mkdir(dir!, { recursive: true });
    }
    guarded = await treeOf(guard);
  }
  const removeFolders = async () => {
    await rm(root, { recursive: true, force: true });
    if (guard) await rm(guard, { recursive: true, force: true });
  };
  const child = spawn(bridgePath(), args, {
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const bridge = new BridgeProcess(child);
  let hello: Hello;
  let served: Served;
  try {
    hello = await bridge.ready();
    served = await serveDist({ policy: hello.policy });
  } catch (err) {
    bridge.kill();
    await bridge.exited;
    await removeFolders();
    throw err;
  }
  const browser = options.chromium ?? (await launchChromium());
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const runtimeLog: RuntimeCall[] = [];

  await context.exposeBinding(BINDING, async (source, message: PageMessage): Promise<PageReply> => {
    // As in the window: only the top frame on the app's origin, only messages with the page
    // script's token.
    if (source.frame !== source.page.mainFrame() || new URL(source.frame.url()).origin !== served.origin) {
      return { error: 'page message refused' };
    }
    if (typeof message !== 'object' || message === null || message.token !== hello.token) {
      return { error: 'page message refused' };
    }
    const { kind, name } = message;
    let args: unknown;
    try {
      args = typeof message.args === 'string' ? JSON.parse(message.args) : undefined;
    } catch {
      args = undefined;
    }
    if ((kind !== 'call' && kind !== 'runtime') || typeof name !== 'string' || name === '' || !Array.isArray(args)) {
      return { error: 'malformed page message' };
    }
    if (kind === 'runtime') {
      const known = ['openURL', 'quit', 'minimise', 'toggleMaximise'];
      if (!known.includes(name)) return { error: `unknown runtime service ${name}` };
      runtimeLog.push({ name: name as RuntimeCall['name'], args });
      if (name === 'openURL') {
        const refusal = args.length === 1 && typeof args[0] === 'string' ? openURLRefusal(args[0]) : 'openURL takes one link';
        if (refusal) return { error: refusal };
      }
      return { result: 'null' };
    }
    try {
      const result = await bridge.send({ call: name, args });
      return { result: JSON.stringify(result ?? null) };
    } catch (err) {
      return { error: (err as Error).message };
    }
  });
  await context.addInitScript({ content: messageHandlerStandIn(served.origin, BINDING) + hello.pageScript });

  // Events reach each page in the order the bridge sent them; a page between loads drops them,
  // as the window does.
  const delivery = new Map<Page, Promise<void>>();
  bridge.onEvent = (e) => {
    const payload = 'payload' in e ? JSON.stringify(e.payload) : '';
    for (const page of context.pages()) {
      const previous = delivery.get(page) ?? Promise.resolve();
      const next = previous.then(() =>
        page
          .evaluate(
            ([name, payload]) => {
              const emit = (window as unknown as { __tamberlowEmit?: (n: string, p: string) => void }).__tamberlowEmit;
              if (typeof emit === 'function') emit(name, payload);
            },
            [e.event, payload] as const,
          )
          .catch(() => {}),
      );
      delivery.set(page, next);
    }
  };
  const watchLoads = (page: Page) => {
    page.on('load', () => {
      if (new URL(page.url()).origin === served.origin) bridge.send({ control: 'domReady' }).catch(() => {});
    });
  };
  context.pages().forEach(watchLoads);
  context.on('page', watchLoads);

  let closed = false;
  const shutdown = async (): Promise<Exit> => {
    bridge.end();
    const timeout = new Promise<never>((_, fail) =>
      setTimeout(() => fail(new Error('the bridge did not exit within 30 s of the end of its input')), 30_000).unref(),
    );
    return Promise.race([bridge.exited, timeout]);
  };
  return {
    hello,
    world: hello.world,
    served,
    context,
    bridgePid: bridge.pid,
    events: bridge.events,
    async open() {
      const page = await context.newPage();
      await page.goto(served.origin + served.revisionPath);
      return page;
    },
    call: (name, ...args) => bridge.send({ call: name, args }),
    control: (what, extra = {}) => bridge.send({ control: what, ...extra }),
    calls: () => bridge.send({ control: 'calls' }) as Promise<BridgeCall[]>,
    ghCalls: () => bridge.send({ control: 'ghCalls' }) as Promise<GhCall[]>,
    processes: () => bridge.send({ control: 'processes' }) as Promise<WorldProcess[]>,
    agentRuns: () => bridge.send({ control: 'agentRuns' }) as Promise<AgentRun[]>,
    agentCalls: () => bridge.send({ control: 'agentCalls' }) as Promise<{ codex: AgentCall[]; claude: AgentCall[] }>,
    hooks: () => bridge.send({ control: 'hooks' }) as Promise<{ domReady: number }>,
    runtimeCalls: () => runtimeLog.slice(),
    shutdown,
    async finish() {
      const processes = (await bridge.send({ control: 'processes' })) as WorldProcess[];
      const exit = await shutdown();
      const found: string[] = [];
      if (exit.code !== 0 || exit.signal !== null) found.push(`the bridge exited with ${exit.signal ?? exit.code}`);
      if (!gone(bridge.pid)) found.push(`still running: the bridge ${bridge.pid}`);
      const { root: worldRoot, data, tmp } = hello.world.paths;
      found.push(...(await leftovers({ root: worldRoot, data, tmp, processes, guard, before: guarded })));
      return found;
    },
    async close() {
      if (closed) return;
      closed = true;
      await context.close();
      if (!options.chromium) await browser.close();
      await served.close();
      bridge.end();
      const timer = setTimeout(() => bridge.kill(), 15_000);
      await bridge.exited;
      clearTimeout(timer);
      await removeFolders();
    },
  };
}

// The apps of one test file: one chromium for the whole file, and every app a test started
// closed after it. Call at the top of the file; the function it returns starts an app.
export function realAppsOfThisFile(): (options?: RealAppOptions) => Promise<RealApp> {
  let chromium: ChromiumBrowser | undefined;
  const started: RealApp[] = [];
  beforeAll(async () => {
    chromium = await launchChromium();
  });
  afterAll(async () => {
    await chromium?.close();
  });
  afterEach(async () => {
    await Promise.all(started.splice(0).map((a) => a.close()));
  });
  return async (options = {}) => {
    const app = await startRealApp({ chromium, ...options });
    started.push(app);
    return app;
  };
}
