import { existsSync, readFileSync, statSync } from 'node:fs';
import { chmod, mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';

import { gone, leftovers, lockIsFree, outsideTheWorld, treeOf } from './clean';
import { appPaths, bootstrapState, gitHubUser } from './fixtures/records';
import { CONTENT_SECURITY_POLICY, NO_CACHE_HEADERS, shot, watchErrors } from './harness';
import { realAppsOfThisFile, type RealApp, type WorldProcess } from './realapp';

// The booted page: the frame's navigation when someone is signed in, else the onboarding gate.
async function booted(page: Page): Promise<void> {
  await page.locator('nav[aria-label="Primary"], .gate').first().waitFor();
}

const start = realAppsOfThisFile();

type PageApp = Record<string, (...args: unknown[]) => Promise<unknown>>;

// Calls a bound operation from the page: its result, or the rejection's kind and text.
function callInPage(page: Page, name: string, ...args: unknown[]) {
  return page.evaluate(
    async ([name, args]) => {
      const App = (window as unknown as { tamberlow: { App: PageApp } }).tamberlow.App;
      try {
        return { result: await App[name](...args) };
      } catch (err) {
        return { rejected: err instanceof Error ? 'Error' : typeof err, text: (err as Error).message };
      }
    },
    [name, args] as const,
  );
}

describe('the real App behind chromium', () => {
  it('boots the landed page from the real Bootstrap under the policy the bridge reports', async () => {
    const app = await start();
    expect(app.hello.policy).toBe(CONTENT_SECURITY_POLICY);
    const page = await app.context.newPage();
    const errors = watchErrors(page);
    const response = await page.goto(app.served.origin + app.served.revisionPath);
    const headers = response?.headers() ?? {};
    expect(headers['content-security-policy']).toBe(app.hello.policy);
    for (const [k, v] of Object.entries(NO_CACHE_HEADERS)) expect(headers[k.toLowerCase()]).toBe(v);
    await booted(page);
    await shot(page, 'real-chromium-booted');

    const calls = await app.calls();
    expect(calls).toContainEqual({ name: 'Bootstrap', args: [] });
    expect(calls).toContainEqual({ name: 'GetUpdateStatus', args: [] });
    // The fake's record builders keep the backend's keys and their order.
    const boot = (await callInPage(page, 'Bootstrap')) as { result: { paths: object; account: object } };
    expect(Object.keys(boot.result)).toEqual(Object.keys(bootstrapState()));
    expect(Object.keys(boot.result.paths)).toEqual(Object.keys(appPaths()));
    expect(Object.keys(boot.result.account)).toEqual(Object.keys(gitHubUser()));
    const gh = await app.ghCalls();
    expect(gh.map((c) => c.args)).toContainEqual(['api', 'user']);
    expect(gh.filter((c) => c.unexpected)).toEqual([]);
    expect(errors).toEqual([]);
    // Every load runs App's page-ready hook.
    await expect.poll(async () => (await app.hooks()).domReady).toBe(1);
    await page.reload();
    await booted(page);
    await expect.poll(async () => (await app.hooks()).domReady).toBe(2);

    // What the bound object is: frozen, exactly the table's names.
    const shape = await page.evaluate(() => {
      const t = (window as unknown as { tamberlow: { App: object; runtime: Record<string, unknown> } }).tamberlow;
      return {
        names: Object.keys(t.App).sort(),
        frozen: Object.isFrozen(t.App) && Object.isFrozen(t.runtime) && Object.isFrozen(t),
        buildType: t.runtime.buildType,
      };
    });
    expect(shape).toEqual({ names: [...app.hello.operations].sort(), frozen: true, buildType: 'production' });
  });

  it('fails a name outside the table with the does-not-expose text, and only that call', async () => {
    const app = await start({ hide: ['Bootstrap'] });
    const page = await app.open();
    await expect
      .poll(() => page.getByRole('alert').textContent())
      .toContain('The desktop backend does not expose Bootstrap. Rebuild the window shell bindings and try again.');
    expect((await app.calls()).map((c) => c.name)).not.toContain('Bootstrap');
    expect(app.hello.operations).not.toContain('Bootstrap');
    // The other bound operations still answer, and the bridge refuses a name it does not have.
    expect(await callInPage(page, 'SaveSelections', [])).toEqual({ result: null });
    await expect(app.call('Bootstrap')).rejects.toThrow('unknown operation Bootstrap');
  });

  it('rejects refused calls with exactly App’s error text', async () => {
    const app = await start();
    const page = await app.open();
    await booted(page);
    const cases: Array<[unknown[], string]> = [
      [[[{ kind: 'team', key: 'acme', enabled: true }]], 'invalid source selection'],
      [[[{ kind: 'organization', key: ' \u00a0', enabled: true }]], 'invalid source selection key'],
      [[[{ kind: 'repository', key: 'a/' + 'b'.repeat(219), enabled: true }]], 'invalid source selection key'],
      [[], 'SaveSelections takes 1 argument, got 0'],
    ];
    for (const [args, text] of cases) {
      expect(await callInPage(page, 'SaveSelections', ...args), text).toEqual({ rejected: 'Error', text });
    }
    // Nothing was saved by the refused calls.
    const boot = (await callInPage(page, 'Bootstrap')) as { result: { selections: unknown[] } };
    expect(boot.result.selections).toEqual([]);
  });

  it('delivers App’s events in order, with one payload or with none', async () => {
    const app = await start();
    const page = await app.open();
    await booted(page);
    await page.evaluate(() => {
      const w = window as unknown as {
        seq: unknown[][];
        bare: unknown[][];
        tamberlow: { runtime: { eventsOn: (n: string, cb: (...a: unknown[]) => void) => () => void } };
      };
      w.seq = [];
      w.bare = [];
      w.tamberlow.runtime.eventsOn('test:seq', (...a) => w.seq.push(a));
      w.tamberlow.runtime.eventsOn('test:bare', (...a) => w.bare.push(a));
      const off = w.tamberlow.runtime.eventsOn('test:bare', () => w.bare.push(['unsubscribed']));
      off();
    });
    const sent = Array.from({ length: 50 }, (_, n) => app.control('emitTest', { name: 'test:seq', payload: { n, text: `é\u2028${n}` } }));
    await Promise.all(sent);
    await app.control('emitTest', { name: 'test:bare' });
    const got = () =>
      page.evaluate(() => {
        const w = window as unknown as { seq: unknown[][]; bare: unknown[][] };
        return { seq: w.seq, bare: w.bare };
      });
    await expect.poll(async () => (await got()).bare.length).toBe(1);
    const { seq, bare } = await got();
    expect(seq).toEqual(Array.from({ length: 50 }, (_, n) => [{ n, text: `é\u2028${n}` }]));
    expect(bare).toEqual([[]]);
  });

  it('still boots signed out: Bootstrap answers without an account', async () => {
    const app = await start({ scenario: 'signedOut' });
    const page = await app.open();
    await booted(page);
    const boot = (await callInPage(page, 'Bootstrap')) as { result: Record<string, unknown> };
    expect(boot.result).not.toHaveProperty('account');
    expect(boot.result.dependencies).toContainEqual(expect.objectContaining({ name: 'gh', state: 'available' }));
    const userCalls = (await app.ghCalls()).filter((c) => c.args.join(' ') === 'api user');
    expect(userCalls.length).toBeGreaterThan(0);
    expect(userCalls.every((c) => c.exitCode === 4)).toBe(true);

    // The world's scenario changes between two calls: gh answers signed in from then on.
    expect(await callInPage(page, 'RefreshAccount')).toEqual({
      result: { status: 'authenticationRequired', message: 'Sign in with gh auth login to use GitHub.' },
    });
    await app.control('scenario', { name: 'signedIn' });
    const account = (await callInPage(page, 'RefreshAccount')) as { result: Record<string, unknown> };
    expect(account.result).toEqual({ status: 'authenticated', user: expect.objectContaining({ login: 'octo' }) });
    await expect(app.control('scenario', { name: 'offline' })).rejects.toThrow('unknown world scenario offline');
  });

  it('keeps two worlds apart and leaves nothing of either after shutdown', async () => {
    // The bridges get the test's own environment, with a home and temporary folder of the
    // test's: neither may be touched.
    const sentinel = await mkdtemp(join(tmpdir(), 'tamberlow-sentinel-'));
    await mkdir(join(sentinel, 'home'));
    await mkdir(join(sentinel, 'tmp'));
    await writeFile(join(sentinel, 'home', 'marker'), 'unchanged\n');
    const env = {
      ...process.env,
      HOME: join(sentinel, 'home'),
      TMPDIR: join(sentinel, 'tmp'),
      XDG_CONFIG_HOME: join(sentinel, 'home', '.config'),
      XDG_DATA_HOME: join(sentinel, 'home', '.local', 'share'),
      XDG_CACHE_HOME: join(sentinel, 'home', '.cache'),
    };
    const before = await treeOf(sentinel);
    try {
      const [a, b] = await Promise.all([start({ env }), start({ env, scenario: 'signedOut' })]);
      expect(a.world.paths.root).not.toBe(b.world.paths.root);
      const [pageA, pageB] = await Promise.all([a.open(), b.open()]);
      await Promise.all([booted(pageA), booted(pageB)]);
      const bootA = (await callInPage(pageA, 'Bootstrap')) as { result: { paths: { root: string }; account?: unknown } };
      const bootB = (await callInPage(pageB, 'Bootstrap')) as { result: { paths: { root: string }; account?: unknown } };
      expect(bootA.result.paths.root).toBe(a.world.paths.data);
      expect(bootB.result.paths.root).toBe(b.world.paths.data);
      expect(bootA.result.account).toEqual(expect.objectContaining({ login: 'octo' }));
      expect(bootB.result).not.toHaveProperty('account');

      const processes = new Map<RealApp, WorldProcess[]>();
      for (const app of [a, b]) {
        const list = await app.processes();
        expect(list.length).toBeGreaterThan(0);
        expect(list.flatMap((p) => outsideTheWorld(app.world.paths.root, p))).toEqual([]);
        processes.set(app, list);
      }
      const pidsA = new Set(processes.get(a)!.map((p) => p.pid));
      expect(processes.get(b)!.filter((p) => pidsA.has(p.pid))).toEqual([]);

      for (const app of [a, b]) {
        expect(await app.shutdown()).toEqual({ code: 0, signal: null });
        expect(processes.get(app)!.filter((p) => !gone(p.pid))).toEqual([]);
        expect(gone(app.bridgePid)).toBe(true);
        expect(lockIsFree(app.world.paths.data)).toBe(true);
        expect(statSync(app.world.paths.data).mode & 0o777).toBe(0o700);
      }
      expect(await treeOf(sentinel)).toEqual(before);
      expect(readFileSync(join(sentinel, 'home', 'marker'), 'utf8')).toBe('unchanged\n');
    } finally {
      await rm(sentinel, { recursive: true, force: true });
    }
  });

  it('finds nothing left behind by a booted run, and names each kind of leftover', async () => {
    const app = await start({ guard: true });
    const page = await app.open();
    await booted(page);
    await expect.poll(async () => (await app.ghCalls()).length).toBeGreaterThan(0);
    expect(await app.finish()).toEqual([]);

    // A made-up world with one of each fault: a live recorded process, a home outside, a file
    // in TMPDIR, a data folder open to others and a file written into the guard.
    const root = await mkdtemp(join(tmpdir(), 'tamberlow-leftovers-'));
    try {
      for (const dir of ['data/cache', 'tmp', 'guard']) await mkdir(join(root, dir), { recursive: true, mode: 0o700 });
      await chmod(join(root, 'data'), 0o700);
      await chmod(join(root, 'data', 'cache'), 0o755);
      // A bare clone keeps git's modes inside the private folders.
      await mkdir(join(root, 'data', 'repositories', 'acme', 'widgets.git', 'objects'), { recursive: true, mode: 0o755 });
      await chmod(join(root, 'data', 'repositories'), 0o700);
      await chmod(join(root, 'data', 'repositories', 'acme'), 0o700);
      await writeFile(join(root, 'data', 'repositories', 'acme', 'widgets.git', 'HEAD'), 'ref: refs/heads/main\n');
      const before = await treeOf(join(root, 'guard'));
      await writeFile(join(root, 'tmp', 'agent-config.toml'), '');
      await writeFile(join(root, 'guard', '.gitconfig'), '');
      const env = { HOME: join(root, 'home'), TMPDIR: join(root, 'tmp'), XDG_CACHE_HOME: '/var/tmp/cache' };
      const found = await leftovers({
        root,
        data: join(root, 'data'),
        tmp: join(root, 'tmp'),
        processes: [
          { kind: 'gh', pid: process.pid, env },
          { kind: 'codex', pid: 0x7ffffff0, env: { ...env, HOME: '/root' } },
        ],
        guard: join(root, 'guard'),
        before,
      });
      expect(found).toEqual([
        `still running: gh ${process.pid}`,
        `outside the world: gh ${process.pid} XDG_CACHE_HOME=/var/tmp/cache`,
        `outside the world: codex ${0x7ffffff0} HOME=/root`,
        `outside the world: codex ${0x7ffffff0} XDG_CACHE_HOME=/var/tmp/cache`,
        'left in TMPDIR: agent-config.toml',
        `not private: ${join(root, 'data', 'cache')} 0755`,
        `written outside the world: ${join(root, 'guard', '.gitconfig')}`,
      ]);
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  });

  it('records the header’s double-click and the links, draws no window controls and opens nothing', async () => {
    const app = await start();
    const page = await app.open();
    await booted(page);
    for (const title of ['Close', 'Minimize', 'Zoom']) {
      expect(await page.locator(`[title="${title}"], [aria-label="${title}"]`).count(), title).toBe(0);
    }
    await page.locator('.header-spacer').dblclick();
    const link = await page.evaluate(async () => {
      const r = (window as unknown as { tamberlow: { runtime: Record<string, (u?: string) => Promise<unknown>> } })
        .tamberlow.runtime;
      const ok = await r.openURL('https://github.com/acme/widgets/pull/7');
      const refused = await r.openURL('file:///etc/passwd').then(
        () => 'opened',
        (e: Error) => e.message,
      );
      return { ok, refused };
    });
    expect(link).toEqual({ ok: null, refused: 'only https links can be opened in the browser' });
    // A message without the page script's token reaches nothing.
    const forged = await page.evaluate(() => {
      const handler = (window as unknown as { webkit: { messageHandlers: Record<string, { postMessage: (m: unknown) => Promise<unknown> }> } })
        .webkit.messageHandlers.tamberlow;
      return handler.postMessage({ kind: 'call', name: 'SaveSelections', args: '[[]]' }).then(
        () => 'answered',
        (e: Error) => e.message,
      );
    });
    expect(forged).toBe('page message refused');
    expect(app.runtimeCalls()).toEqual([
      { name: 'toggleMaximise', args: [] },
      { name: 'openURL', args: ['https://github.com/acme/widgets/pull/7'] },
      { name: 'openURL', args: ['file:///etc/passwd'] },
    ]);
    expect(existsSync(app.world.paths.root)).toBe(true);
  });
});
