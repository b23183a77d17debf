// The real App in the real WebKitGTK window on a world of a given scenario, driven by Debian's
// WebKitWebDriver (run under a virtual display: xvfb-run, from CTest). The driver and the window
// program get the world's home, temporary and XDG folders. finish() ends the window in order and
// reports what the run left behind (clean.ts).
import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import WebDriver, { type Client } from 'webdriver';

import { leftovers, type RecordedProcess } from './clean';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set (CMake sets it)`);
  return value;
}

async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => ok(port));
    });
  });
}

// Polls `probe` until it gives a value (failures count as not yet).
export async function until<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, ms = 30_000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await probe();
      if (v !== undefined) return v;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 200));
  }
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

export interface WindowApp {
  client: Client;
  root: string;
  // The element matching the CSS selector, once there is one.
  element: (css: string, ms?: number) => Promise<string>;
  close: () => Promise<void>;
  // Ends the window (SIGTERM, as close() does) and reports, before the world goes, what the run
  // left behind: the window still running, a recorded process still running or given folders
  // outside the world, files in TMPDIR, a data folder that is not private. Then closes.
  finish: () => Promise<string[]>;
}

// `extra`: further arguments of the window program ("--assets <folder>" serves that built folder).
export async function startWindowApp(scenario: string, extra: string[] = []): Promise<WindowApp> {
  const root = await mkdtemp(join(tmpdir(), 'tamberlow-window-world-'));
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: join(root, 'home'),
    TMPDIR: join(root, 'tmp'),
    XDG_CONFIG_HOME: join(root, 'home', '.config'),
    XDG_DATA_HOME: join(root, 'home', '.local', 'share'),
    XDG_CACHE_HOME: join(root, 'home', '.cache'),
    XDG_RUNTIME_DIR: join(root, 'run'),
    NO_AT_BRIDGE: '1',
  };
  for (const dir of [env.HOME, env.TMPDIR, env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME]) {
    await mkdir(dir!, { recursive: true });
  }
  await mkdir(env.XDG_RUNTIME_DIR!, { recursive: true, mode: 0o700 });

  const port = await freePort();
  const driver: ChildProcess = spawn(process.env.WEBKIT_WEBDRIVER ?? 'WebKitWebDriver', [`--port=${port}`], {
    env,
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  let client: Client | undefined;
  let windowPid = 0;
  const endWindow = async () => {
    // The driver ends its program with SIGKILL when the session goes: end it first, orderly.
    if (windowPid > 0 && alive(windowPid)) {
      process.kill(windowPid, 'SIGTERM');
      await until('the window to close', () => (alive(windowPid) ? undefined : true), 20_000).catch(() => {});
    }
  };
  const close = async () => {
    await endWindow();
    await client?.deleteSession().catch(() => {});
    driver.kill('SIGTERM');
    // The web view's helper processes may still be writing their caches for a moment.
    await rm(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  const finish = async () => {
    await endWindow();
    const found: string[] = [];
    if (alive(windowPid)) found.push(`still running: the window ${windowPid}`);
    let processes: RecordedProcess[] = [];
    try {
      processes = JSON.parse(await readFile(join(root, 'window-processes.json'), 'utf8')) as RecordedProcess[];
    } catch (err) {
      found.push(`the window wrote no process list: ${(err as Error).message}`);
    }
    found.push(...(await leftovers({ root, data: join(root, 'data'), tmp: env.TMPDIR!, processes })));
    await close();
    return found;
  };
  try {
    await until('the driver', async () => ((await fetch(`http://127.0.0.1:${port}/status`)).ok ? true : undefined));
    client = await WebDriver.newSession({
      hostname: '127.0.0.1',
      port,
      path: '/',
      logLevel: 'warn',
      connectionRetryCount: 0,
      capabilities: {
        'webkitgtk:browserOptions': {
          binary: required('TAMBERLOW_UI_WINDOW'),
          args: ['--root', root, '--scenario', scenario, ...extra],
        },
      } as WebdriverIO.Capabilities,
    });
    windowPid = Number((await readFile(join(root, 'window.pid'), 'utf8')).trim());
  } catch (err) {
    await close();
    throw err;
  }
  const c = client;
  const element = (css: string, ms = 30_000) =>
    until(
      css,
      async () => {
        const el = (await c.findElement('css selector', css)) as Record<string, string>;
        return el[ELEMENT] ? el[ELEMENT] : undefined;
      },
      ms,
    );
  return { client: c, root, element, close, finish };
}
