// Browser tests of the built web UI: serves the built folder on loopback the way the window
// shell does (the revision path, the no-cache headers, the index page's policy), runs Debian's
// chromium through playwright-core (never a downloaded browser) with a fresh profile, and
// installs a scripted fake of the objects the shell binds into the page. The real App takes
// the fake's place in realapp.ts.
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';

import { chromium, type Browser as ChromiumBrowser, type BrowserContext, type Page } from 'playwright-core';

export const CHROMIUM_PATH = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const NO_CACHE_HEADERS: Record<string, string> = {
  'Cache-Control': 'no-store, max-age=0',
  Pragma: 'no-cache',
  Expires: '0',
};

// The policy the executable sends with the index page, for the tests of the fake. The real-App
// tests serve the policy the bridge reports, and check that this copy has not drifted from it.
export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' https:; font-src 'self'; connect-src 'self'; frame-src 'none'; " +
  "child-src 'none'; worker-src 'self'; object-src 'none'; base-uri 'self'; " +
  "form-action 'none'; frame-ancestors 'none'";

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
  '.woff2': 'font/woff2',
};

export function distDir(): string {
  return resolve(process.env.TAMBERLOW_FRONTEND_DIST ?? join(import.meta.dirname, '..', 'dist'));
}

// One request for a served file, as the server answered it.
export interface ServedRequest {
  method: string;
  path: string;
  status: number;
}

export interface Served {
  origin: string;
  revision: string;
  revisionPath: string;
  // Every request so far, in arrival order.
  requests: ServedRequest[];
  close: () => Promise<void>;
}

export interface ServeOptions {
  dir?: string;
  // The index page's policy; an empty text sends none.
  policy?: string;
}

export async function serveDist(options: ServeOptions = {}): Promise<Served> {
  const dir = options.dir ?? distDir();
  const policy = options.policy ?? CONTENT_SECURITY_POLICY;
  const index = await readFile(join(dir, 'index.html'));
  const revision = createHash('sha256').update(index).digest('hex').slice(0, 16);
  const revisionPath = `/__frontend/${revision}/`;
  const requests: ServedRequest[] = [];
  const server: Server = createServer(async (req, res) => {
    for (const [k, v] of Object.entries(NO_CACHE_HEADERS)) res.setHeader(k, v);
    const requested = new URL(req.url ?? '/', 'http://x').pathname;
    res.on('finish', () => requests.push({ method: req.method ?? 'GET', path: requested, status: res.statusCode }));
    let path: string;
    try {
      path = decodeURIComponent(requested);
    } catch {
      path = '//';
    }
    if (path === revisionPath) path = '/';
    const name = path === '/' ? 'index.html' : path.slice(1);
    const file = normalize(join(dir, name));
    if (!file.startsWith(dir + sep) || name.endsWith('/')) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n');
      return;
    }
    try {
      const body = await readFile(file);
      const type = TYPES[extname(file)] ?? 'application/octet-stream';
      if (policy !== '' && type.startsWith('text/html')) res.setHeader('Content-Security-Policy', policy);
      res.writeHead(200, { 'Content-Type': type }).end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('404 page not found\n');
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    revision,
    revisionPath,
    requests,
    // The browser keeps connections open, some of them made ahead of any request: the server
    // would wait for those until its header time-out (a minute) before it closed.
    close: () =>
      new Promise<void>((ok) => {
        server.close(() => ok());
        server.closeAllConnections();
      }),
  };
}

// One chromium for many short-lived contexts (each with a fresh, empty profile).
export function launchChromium(): Promise<ChromiumBrowser> {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
}

export interface Browser {
  context: BrowserContext;
  close: () => Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
  const profile = await mkdtemp(join(tmpdir(), 'tamberlow-e2e-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 900 },
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

// One scripted answer of a bound operation; a list answers in turn (the last one repeats). A
// deferred answer keeps its call pending until the test settles it (settle below).
export interface FakeAnswer {
  result?: unknown;
  error?: string;
  delayMs?: number;
  deferred?: boolean;
}
export type FakeOperations = Record<string, FakeAnswer | FakeAnswer[]>;

export interface FakeCall {
  name: string;
  args: unknown[];
}

// What the test gives a deferred call: its result or its error text.
export type Settlement = { result?: unknown; error?: string };

interface FakeShellPage {
  calls: FakeCall[];
  emit: (name: string, ...payload: unknown[]) => void;
  deferred: (name: string, n: number) => boolean;
  settle: (name: string, n: number, answer: Settlement) => void;
}

// Defines window.tamberlow (App and runtime) before the page's scripts run, plus
// window.__fakeShell with the recorded calls, an emit function for events and the settling of
// deferred calls.
export async function installFakeShell(context: BrowserContext, operations: FakeOperations): Promise<void> {
  await context.addInitScript((ops: FakeOperations) => {
    const calls: FakeCall[] = [];
    const counts: Record<string, number> = {};
    // The pending deferred calls of each operation, by the call's number (0 for the first).
    const pending: Record<string, Record<number, (answer: Settlement) => void>> = {};
    const listeners = new Map<string, Array<(...a: unknown[]) => void>>();
    const copy = (v: unknown) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
    const App: Record<string, (...args: unknown[]) => Promise<unknown>> = {};
    for (const [name, scripted] of Object.entries(ops)) {
      App[name] = async (...args: unknown[]) => {
        calls.push({ name, args: copy(args) });
        const n = counts[name] ?? 0;
        counts[name] = n + 1;
        let answer: Settlement & FakeAnswer = Array.isArray(scripted) ? scripted[Math.min(n, scripted.length - 1)] : scripted;
        if (answer.delayMs) await new Promise((ok) => setTimeout(ok, answer.delayMs));
        if (answer.deferred) {
          answer = await new Promise<Settlement>((ok) => {
            (pending[name] ??= {})[n] = ok;
          });
        }
        if (answer.error !== undefined) throw new Error(answer.error);
        return copy(answer.result);
      };
    }
    const record = (name: string) => async (...args: unknown[]) => {
      calls.push({ name: 'runtime.' + name, args: copy(args) });
      return null;
    };
    const runtime = {
      eventsOn(name: string, cb: (...a: unknown[]) => void) {
        const list = listeners.get(name) ?? [];
        list.push(cb);
        listeners.set(name, list);
        return () => {
          const at = list.indexOf(cb);
          if (at >= 0) list.splice(at, 1);
        };
      },
      openURL: record('openURL'),
      quit: record('quit'),
      minimise: record('minimise'),
      toggleMaximise: record('toggleMaximise'),
      buildType: 'production',
    };
    Object.defineProperty(window, 'tamberlow', { value: { App, runtime } });
    Object.defineProperty(window, '__fakeShell', {
      value: {
        calls,
        emit(name: string, ...payload: unknown[]) {
          for (const cb of (listeners.get(name) ?? []).slice()) cb(...payload.map(copy));
        },
        deferred: (name: string, n: number) => typeof pending[name]?.[n] === 'function',
        settle(name: string, n: number, answer: Settlement) {
          const settleCall = pending[name]?.[n];
          if (!settleCall) throw new Error(`call ${n} of ${name} is not waiting for an answer`);
          delete pending[name][n];
          settleCall(copy(answer));
        },
      },
    });
  }, operations);
}

// Settles the deferred call number n (0 for the first) of the operation, once it is waiting.
export async function settle(page: Page, name: string, n: number, answer: Settlement): Promise<void> {
  await page.waitForFunction(
    ([name, n]) => (window as unknown as { __fakeShell: FakeShellPage }).__fakeShell.deferred(name, n),
    [name, n] as const,
  );
  await page.evaluate(
    ([name, n, answer]) => (window as unknown as { __fakeShell: FakeShellPage }).__fakeShell.settle(name, n, answer),
    [name, n, answer] as const,
  );
}

// Sends an event to the page's subscribers: with the payload, or with no argument at all when
// none is given.
export async function emit(page: Page, name: string, ...payload: [] | [unknown]): Promise<void> {
  await page.evaluate(
    ([name, payload]) => (window as unknown as { __fakeShell: FakeShellPage }).__fakeShell.emit(name, ...payload),
    [name, payload] as const,
  );
}

// Writes the entries into the local storage of every page's origin before any page script
// runs, once per page (a reload keeps what the page wrote since).
export async function seedStorage(context: BrowserContext, entries: Record<string, string>): Promise<void> {
  await context.addInitScript((entries: Record<string, string>) => {
    try {
      if (window.sessionStorage.getItem('__tamberlowSeeded') === '1') return;
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
      window.sessionStorage.setItem('__tamberlowSeeded', '1');
    } catch {
      // A page without storage (about:blank) gets none.
    }
  }, entries);
}

// The folder for screenshots and other test output (set by CMake to a build folder).
export function outputDir(): string {
  return resolve(process.env.TAMBERLOW_E2E_OUTPUT ?? join(tmpdir(), 'tamberlow-e2e-output'));
}

// Saves a screenshot of the page as <name>.png in the output folder; returns its path.
export async function shot(page: Page, name: string): Promise<string> {
  const dir = outputDir();
  await mkdir(dir, { recursive: true });
  const path = join(dir, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

export function fakeCalls(page: Page): Promise<FakeCall[]> {
  return page.evaluate(() => (window as unknown as { __fakeShell: FakeShellPage }).__fakeShell.calls);
}

// Collects console errors and uncaught exceptions (policy violations show as console errors).
export function watchErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}

// Resolves once the page has done what it was handed so far: its answers taken and what they
// changed rendered, when an idle callback runs, which the browser does only when no other work
// of the page waits (or, on a page that never rests, after five seconds). A check that nothing
// happened looks after this, never after a fixed pause. Not by animation frames: a page that is
// not in front gets none. On a page whose clock the test holds (Playwright's), timers and idle
// callbacks wait on that clock: there the page has settled once the tasks it posted (React's
// renders go through the same queue) have run, after twenty turns of that queue.
export function pageIdle(page: Page): Promise<void> {
  return page.evaluate(
    () =>
      new Promise<void>((done) => {
        if (/\[native code\]/.test(String(requestIdleCallback))) {
          setTimeout(() => requestIdleCallback(() => done(), { timeout: 5_000 }), 0);
          return;
        }
        const channel = new MessageChannel();
        let turns = 0;
        channel.port1.onmessage = () => (++turns < 20 ? channel.port2.postMessage(null) : (channel.port1.close(), done()));
        channel.port2.postMessage(null);
      }),
  );
}
