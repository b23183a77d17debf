// The window program (TAMBERLOW_UI_WINDOW, set by CMake) on a fresh world, driven by Debian's
// WebKitWebDriver. Tests run under a virtual display (xvfb-run, from CTest); the driver and the
// window program get the world's home, temporary and XDG folders.
import { spawn, type ChildProcess } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import WebDriver, { type Client } from 'webdriver';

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

// Polls until the probe gives a value (a throw counts as not yet).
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

export function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return false;
  }
}

export interface Window {
  root: string;
  client: Client;
  pid: number;
  // Ends the window (SIGTERM first, for an orderly shutdown), the session and the driver, and
  // removes the world.
  close: () => Promise<void>;
}

// Starts the driver and, through it, the window program with the world's arguments and these.
export async function startWindow(args: string[] = ['--scenario', 'signedIn']): Promise<Window> {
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
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log: string[] = [];
  driver.stdout?.on('data', (d) => log.push(String(d)));
  driver.stderr?.on('data', (d) => log.push(String(d)));
  let client: Client | undefined;
  let pid = 0;
  const close = async () => {
    // The driver ends its program with SIGKILL when the session goes: end it first, orderly.
    if (pid > 0 && alive(pid)) {
      process.kill(pid, 'SIGTERM');
      await until('the window to close', () => (alive(pid) ? undefined : true), 20_000).catch(() => {});
    }
    await client?.deleteSession().catch(() => {});
    driver.kill('SIGTERM');
    // The web view's helper processes may still be writing their caches for a moment.
    await rm(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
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
          args: ['--root', root, ...args],
        },
      } as WebdriverIO.Capabilities,
    });
    pid = Number((await readFile(join(root, 'window.pid'), 'utf8')).trim());
  } catch (err) {
    await close();
    throw err;
  }
  return { root, client, pid, close };
}
