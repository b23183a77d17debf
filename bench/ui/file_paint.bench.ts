// How long the file view (what "Open surrounding code" shows) takes from a 10-line TypeScript
// file to its lines painted and coloured, beside the same text in a <pre> in the same run, in
// Debian's chromium and, with TAMBERLOW_UI_WINDOW, in the real WebKitGTK window. The target: a
// small file's colours with no visible wait, under 200 ms warm. Run by hand (never by CTest),
// after a build, as diff_paint.bench.ts and diff_paint_window.bench.ts are run:
//
//   cd frontend && TAMBERLOW_TEST_PAGES=../build/frontend/test-pages npm run --silent bench:ui -- file_paint
//
// Each engine measures RUNS files, each of its own, on a page that has already shown a file of
// the same language, and one on a fresh page (the chunk, the colouring and the grammar fetched
// first).
import type { Page } from 'playwright-core';
import { afterAll, describe, expect, it } from 'vitest';

import { openCodePage, pagesDir, show } from '../../frontend/e2e/code/fixtures';
import { launchChromium, serveDist, type Served } from '../../frontend/e2e/harness';
import { startWindow, until, type Window } from '../../frontend/e2e/window';
import { fileReport, fileSeen, preSeen, smallFile, watchFile, watchPre, type FileRun } from './watch';

const RUNS = 5;
let salt = 0;

// The steps of one measurement, in whichever engine: what runs in the page, and showing a view.
interface Driver {
  run<T>(fn: (...args: never[]) => T, ...args: unknown[]): Promise<T>;
  show(view: object): Promise<void>;
  // Waits until `fn(from)` in the page is not null, and returns it.
  poll<T>(fn: (from: number) => T | null, from: number): Promise<T>;
}

const pause = (ms: number) => new Promise((ok) => setTimeout(ok, ms));

async function measure(d: Driver, content: string): Promise<FileRun> {
  await d.show({ kind: 'none' });
  await pause(200);
  const preFrom = await d.run(watchPre);
  await d.show({ kind: 'pre', text: content });
  const pre = await d.poll(preSeen, preFrom);
  await d.show({ kind: 'none' });
  await pause(200);
  const from = await d.run(watchFile);
  await d.show({ kind: 'file', props: { path: `src/file${salt}.ts`, revision: 'head', content } });
  const seen = await d.poll(fileSeen, from);
  return { pre, ...seen };
}

async function series(engine: string, d: Driver): Promise<void> {
  const fresh = await measure(d, smallFile(++salt));
  const runs: FileRun[] = [];
  for (let i = 0; i < RUNS; i++) runs.push(await measure(d, smallFile(++salt)));
  console.log(fileReport(engine, runs, fresh));
  expect(runs.every((r) => r.coloured > 0)).toBe(true);
}

describe('a short file in Chromium', () => {
  let served: Served | undefined;
  let browser: Awaited<ReturnType<typeof launchChromium>> | undefined;
  afterAll(async () => {
    await browser?.close();
    await served?.close();
  });

  it('first line painted and coloured', async () => {
    served = await serveDist({ dir: pagesDir() });
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page: Page = await openCodePage(context, served.origin, served.revisionPath);
    await series('Chromium', {
      run: (fn, ...args) => page.evaluate(`(${fn.toString()})(...${JSON.stringify(args)})`),
      show: (view) => show(page, view as Parameters<typeof show>[1]),
      poll: async (fn, from) => (await (await page.waitForFunction(fn, from, { timeout: 60_000, polling: 20 })).jsonValue()) as never,
    });
    await context.close();
  });
});

describe.skipIf(!process.env.TAMBERLOW_UI_WINDOW)('a short file in the WebKitGTK window', () => {
  let window: Window | undefined;
  afterAll(async () => {
    await window?.close();
  });

  it('first line painted and coloured', async () => {
    window = await startWindow(['--scenario', 'signedIn', '--assets', pagesDir()]);
    const w = window;
    await until('the test page', async () => ((await w.client.executeScript('return document.body.dataset.ready', [])) === 'true' ? true : undefined));
    const run = <T,>(fn: (...args: never[]) => T, ...args: unknown[]) =>
      w.client.executeScript(`return (${fn.toString()})(...arguments);`, args) as Promise<T>;
    await series('WebKitGTK', {
      run,
      show: async (view) => void (await w.client.executeScript('window.codePage.show(arguments[0]);', [view])),
      poll: (fn, from) => until('the file', async () => ((await run(fn, from)) as never) ?? undefined, 60_000),
    });
  });
});
