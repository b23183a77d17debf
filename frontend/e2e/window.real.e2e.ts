// The real App in the real WebKitGTK window, driven by Debian's WebKitWebDriver. The test runs
// under a virtual display (xvfb-run, from CTest); the driver and the window program get the
// world's home, temporary and XDG folders.
import { execFileSync, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebDriver, { type Client } from 'webdriver';

import { outputDir } from './harness';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

function required(name: string): string {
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

async function until<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, ms = 30_000): Promise<T> {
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

let root: string;
let driver: ChildProcess;
let client: Client;
let windowPid = 0;
const out = outputDir();

beforeAll(async () => {
  root = await mkdtemp(join(tmpdir(), 'tamberlow-window-world-'));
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
  await mkdir(out, { recursive: true });

  const port = await freePort();
  driver = spawn(process.env.WEBKIT_WEBDRIVER ?? 'WebKitWebDriver', [`--port=${port}`], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log: string[] = [];
  driver.stdout?.on('data', (d) => log.push(String(d)));
  driver.stderr?.on('data', (d) => log.push(String(d)));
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
        args: ['--root', root, '--scenario', 'inbox'],
      },
    } as WebdriverIO.Capabilities,
  });
  windowPid = Number((await readFile(join(root, 'window.pid'), 'utf8')).trim());
});

afterAll(async () => {
  // The driver ends its program with SIGKILL when the session goes: end it first, orderly.
  if (windowPid > 0 && alive(windowPid)) {
    process.kill(windowPid, 'SIGTERM');
    await until('the window to close', () => (alive(windowPid) ? undefined : true), 20_000).catch(() => {});
  }
  await client?.deleteSession().catch(() => {});
  driver?.kill('SIGTERM');
  if (root) await rm(root, { recursive: true, force: true });
});

describe('the real App in the WebKitGTK window', () => {
  it('boots from the real Bootstrap to the inbox’s rows, draws no window controls and saves both screenshots', async () => {
    // The first load refreshes the empty inbox once: both pull requests of acme are listed.
    const rows = await until('the inbox rows', async () => {
      const found = (await client.findElements('css selector', 'li.inbox-row')) as Array<Record<string, string>>;
      return found.length === 2 ? found : undefined;
    });
    const shown = await Promise.all(rows.map((r) => client.getElementAttribute(r[ELEMENT], 'data-pr')));
    expect(shown).toEqual(['acme/widgets#7', 'acme/widgets#8']);
    expect(await client.getElementText(rows[0][ELEMENT])).toContain('Gadgets, and the helpers renamed');
    // One title bar: the window's own buttons are the desktop's, the page draws none.
    const controls = (await client.executeScript(
      `return ['Close', 'Minimize', 'Zoom'].filter((t) => document.querySelector('[title="' + t + '"], [aria-label="' + t + '"]'));`,
      [],
    )) as string[];
    expect(controls).toEqual([]);
    expect(await client.getTitle()).toBe('Tamberlow');
    expect(new URL(await client.getUrl()).pathname).toMatch(/^\/__frontend\/[0-9a-f]{16}\/$/);

    const table = JSON.parse(await readFile(join(root, 'window-operations.json'), 'utf8')) as string[];
    const shape = (await client.executeScript(
      'const t = window.tamberlow; return { names: Object.keys(t.App).sort(), frozen: Object.isFrozen(t.App), buildType: t.runtime.buildType };',
      [],
    )) as { names: string[]; frozen: boolean; buildType: string };
    expect(shape).toEqual({ names: [...table].sort(), frozen: true, buildType: 'production' });
    expect(shape.names).toContain('Bootstrap');

    const driverShot = join(out, 'real-window-webdriver.png');
    await writeFile(driverShot, Buffer.from(await client.takeScreenshot(), 'base64'));
    expect(statSync(driverShot).size).toBeGreaterThan(1000);
    const screenShot = join(out, 'real-window-screen.png');
    execFileSync(required('WINDOW_SCREENSHOT'), [screenShot, '30'], { stdio: 'inherit' });
    expect(statSync(screenShot).size).toBeGreaterThan(1000);
  });

  it('refuses a bad SaveSelections with App’s text and records opened links instead of opening them', async () => {
    const answers = (await client.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const t = window.tamberlow;
       const text = (p) => p.then((v) => ({ result: v }), (e) => ({ rejected: e instanceof Error, text: e.message }));
       Promise.all([
         text(t.App.SaveSelections([{ kind: 'team', key: 'acme', enabled: true }])),
         text(t.runtime.openURL('https://github.com/acme/widgets/pull/7')),
         text(t.runtime.openURL('http://example.invalid/')),
       ]).then(done);`,
      [],
    )) as unknown[];
    expect(answers).toEqual([
      { rejected: true, text: 'invalid source selection' },
      { result: null },
      { rejected: true, text: 'only https links can be opened in the browser' },
    ]);
    await until('the opened link', () =>
      existsSync(join(root, 'opened-urls.txt')) ? true : undefined,
    );
    expect(readFileSync(join(root, 'opened-urls.txt'), 'utf8')).toBe('https://github.com/acme/widgets/pull/7\n');
  });

  it('shuts down in order on SIGTERM: the window ends and the data folder is released', async () => {
    expect(alive(windowPid)).toBe(true);
    process.kill(windowPid, 'SIGTERM');
    await until('the window to close', () => (alive(windowPid) ? undefined : true), 20_000);
    const data = join(root, 'data');
    expect(statSync(data).mode & 0o777).toBe(0o700);
    // The lock goes with the process's last descriptor; a process still holding it is named.
    const lock = join(data, 'tamberlow.lock');
    const free = () => spawnSync('flock', ['-n', lock, 'true']).status === 0;
    const released = await until('the data folder lock', () => (free() ? true : undefined), 5_000).catch(() => false);
    expect(released, spawnSync('fuser', ['-v', lock], { encoding: 'utf8' }).stderr).toBe(true);
  });
});
