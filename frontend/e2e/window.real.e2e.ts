// The real App in the real WebKitGTK window, driven by Debian's WebKitWebDriver (see window.ts).
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Client } from 'webdriver';

import { outputDir } from './harness';
import { ELEMENT, alive, required, startWindow, until, type Window } from './window';

let window: Window;
let root: string;
let client: Client;
let windowPid = 0;
const out = outputDir();

beforeAll(async () => {
  await mkdir(out, { recursive: true });
  window = await startWindow(['--scenario', 'inbox']);
  ({ root, client, pid: windowPid } = window);
});

afterAll(async () => {
  await window?.close();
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
