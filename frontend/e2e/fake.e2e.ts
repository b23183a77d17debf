import { existsSync } from 'node:fs';

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';

import { bootstrapState, softwareUpdateStatus } from './fixtures/records';
import {
  emit,
  fakeCalls,
  installFakeShell,
  launchBrowser,
  seedStorage,
  serveDist,
  settle,
  shot,
  type Browser,
  type Served,
} from './harness';

let served: Served;
let browser: Browser;

beforeAll(async () => {
  served = await serveDist();
});
afterAll(async () => {
  await served?.close();
});
beforeEach(async () => {
  browser = await launchBrowser();
});
afterEach(async () => {
  await browser?.close();
});

type Seen = Array<[string, unknown]>;

describe('the scripted fake', () => {
  it('keeps a deferred call pending until settled, so a later call is seen first', async () => {
    await installFakeShell(browser.context, {
      Bootstrap: { deferred: true },
      GetUpdateStatus: { result: softwareUpdateStatus() },
      RefreshInbox: [{ deferred: true }, { result: { n: 2 } }],
      GetSession: { deferred: true },
    });
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    // The boot waits on its deferred answer.
    await page.getByText('Checking your local review workspace…').waitFor();

    await page.evaluate(() => {
      const w = window as unknown as { seen: Seen; tamberlow: { App: Record<string, () => Promise<unknown>> } };
      w.seen = [];
      const note = (label: string) => [
        (r: unknown) => w.seen.push([label, r]),
        (e: Error) => w.seen.push([label, e instanceof Error ? `Error: ${e.message}` : e]),
      ] as const;
      void w.tamberlow.App.RefreshInbox().then(...note('first'));
      void w.tamberlow.App.RefreshInbox().then(...note('second'));
      void w.tamberlow.App.GetSession().then(...note('failed'));
    });
    const seen = () => page.evaluate(() => (window as unknown as { seen: Seen }).seen);
    await expect.poll(seen).toEqual([['second', { n: 2 }]]);

    await settle(page, 'RefreshInbox', 0, { result: { n: 1 } });
    await settle(page, 'GetSession', 0, { error: 'session not found' });
    await expect.poll(seen).toEqual([
      ['second', { n: 2 }],
      ['first', { n: 1 }],
      ['failed', 'Error: session not found'],
    ]);

    await settle(page, 'Bootstrap', 0, { result: bootstrapState() });
    await page.getByRole('heading', { name: 'Pull request inbox' }).waitFor();
    const names = (await fakeCalls(page)).map((c) => c.name);
    expect(names.slice(0, 5)).toEqual(['Bootstrap', 'GetUpdateStatus', 'RefreshInbox', 'RefreshInbox', 'GetSession']);
  });

  it('reads seeded storage at the first render, and seeds a page only once', async () => {
    await seedStorage(browser.context, { 'tamberlow:theme': 'dark', 'tamberlow:inbox-view': '{"label":"bug"}' });
    // Notes what the page holds when the application first renders into its root.
    await browser.context.addInitScript(() => {
      const w = window as unknown as { firstRender?: unknown };
      new MutationObserver((_, observer) => {
        const root = document.getElementById('root');
        if (!root || root.childElementCount === 0) return;
        observer.disconnect();
        w.firstRender = {
          theme: document.documentElement.dataset.theme,
          stored: localStorage.getItem('tamberlow:theme'),
          inboxView: localStorage.getItem('tamberlow:inbox-view'),
        };
      }).observe(document, { childList: true, subtree: true });
    });
    await installFakeShell(browser.context, { Bootstrap: { result: bootstrapState() }, GetUpdateStatus: { result: softwareUpdateStatus() } });
    const page = await browser.context.newPage();
    await page.emulateMedia({ colorScheme: 'light' });
    await page.goto(served.origin + served.revisionPath);
    const firstRender = () => page.evaluate(() => (window as unknown as { firstRender?: unknown }).firstRender);
    await expect.poll(firstRender).toEqual({ theme: 'dark', stored: 'dark', inboxView: '{"label":"bug"}' });

    await page.evaluate(() => localStorage.setItem('tamberlow:theme', 'light'));
    await page.reload();
    await expect.poll(firstRender).toEqual({ theme: 'light', stored: 'light', inboxView: '{"label":"bug"}' });
  });

  it('delivers events with one payload or with none, logs served files and saves a screenshot', async () => {
    await installFakeShell(browser.context, { Bootstrap: { result: bootstrapState() }, GetUpdateStatus: { result: softwareUpdateStatus() } });
    const page = await browser.context.newPage();
    await page.goto(served.origin + served.revisionPath);
    await page.getByRole('heading', { name: 'Pull request inbox' }).waitFor();
    await page.evaluate(() => {
      const w = window as unknown as {
        got: unknown[][];
        tamberlow: { runtime: { eventsOn: (n: string, cb: (...a: unknown[]) => void) => void } };
      };
      w.got = [];
      w.tamberlow.runtime.eventsOn('tamberlow:operation:v1', (...a) => w.got.push(a));
    });
    await emit(page, 'tamberlow:operation:v1', { id: 'op1', state: 'queued' });
    await emit(page, 'tamberlow:operation:v1');
    await emit(page, 'tamberlow:operation:v1', null);
    expect(await page.evaluate(() => (window as unknown as { got: unknown[][] }).got)).toEqual([
      [{ id: 'op1', state: 'queued' }],
      [],
      [null],
    ]);

    const requests = served.requests.filter((r) => r.status === 200).map((r) => r.path);
    expect(requests).toContain(served.revisionPath);
    expect(requests.some((p) => /^\/assets\/.+\.js$/.test(p))).toBe(true);
    expect(existsSync(await shot(page, 'fake-booted'))).toBe(true);
  });
});
