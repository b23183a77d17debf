// Patches, files and review comments for the code views' browser tests and benchmark, and the
// test page's driver (e2e/pages, built into the build folder's test-pages).
import { resolve, join } from 'node:path';

import type { BrowserContext, Page } from 'playwright-core';

import type { CodePageView } from '../pages/main';
import type { ThreadComment } from '../../src/review/threads';

export function pagesDir(): string {
  return resolve(process.env.TAMBERLOW_TEST_PAGES ?? join(import.meta.dirname, '..', '..', 'test-pages'));
}

// A git patch of one modified file whose hunk starts at line `start` of both sides: context
// lines, then each deletion followed by its addition, then more context.
export function modifiedPatch(path: string, options: { start?: number; before?: string[]; changes?: Array<[string, string]>; after?: string[] } = {}): string {
  const { start = 1, before = [], changes = [], after = [] } = options;
  const body = [
    ...before.map((l) => ` ${l}`),
    ...changes.flatMap(([from, to]) => [`-${from}`, `+${to}`]),
    ...after.map((l) => ` ${l}`),
  ];
  const count = before.length + changes.length + after.length;
  return [
    `diff --git a/${path} b/${path}`,
    'index 1111111..2222222 100644',
    `--- a/${path}`,
    `+++ b/${path}`,
    `@@ -${start},${count} +${start},${count} @@`,
    ...body,
    '',
  ].join('\n');
}

// A git patch that adds a file of the given lines.
export function addedPatch(path: string, lines: string[]): string {
  return [
    `diff --git a/${path} b/${path}`,
    'new file mode 100644',
    'index 0000000..3333333',
    '--- /dev/null',
    `+++ b/${path}`,
    `@@ -0,0 +1,${lines.length} @@`,
    ...lines.map((l) => `+${l}`),
    '',
  ].join('\n');
}

const codePoints = (text: string) => [...text].length;

// A patch adding a text file, exactly `size` code points long, with an astral character on
// every line (so that its length in UTF-16 units is larger). Its last line reads "last line".
export function patchOfSize(size: number, path = 'big.txt'): string {
  const row = (i: number) => `row ${String(i).padStart(6, '0')} \u{1F600} ${'x'.repeat(48)}`;
  for (let count = Math.floor(size / 63); count > 0; count--) {
    const lines = Array.from({ length: count - 1 }, (_, i) => row(i + 1));
    const fixed = codePoints(addedPatch(path, [...lines, 'last line']));
    if (fixed > size) continue;
    // Pad the last line so that the whole patch has exactly `size` code points.
    const patch = addedPatch(path, [...lines, 'last line' + ' '.repeat(size - fixed)]);
    if (codePoints(patch) === size) return patch;
  }
  throw new Error(`no patch of ${size} code points`);
}

export function reviewComment(id: number, extra: Partial<ThreadComment> = {}): ThreadComment {
  return {
    id,
    author: { login: 'octo' },
    body: `comment ${id}`,
    path: 'src/a.ts',
    line: 2,
    side: 'RIGHT',
    createdAt: '2026-01-02T03:04:05Z',
    url: `https://github.com/acme/widgets/pull/7#discussion_r${id}`,
    ...extra,
  };
}

// Opens the test page in a new page of the context.
export async function openCodePage(context: BrowserContext, origin: string, revisionPath: string): Promise<Page> {
  const page = await context.newPage();
  await page.goto(origin + revisionPath);
  await page.waitForSelector('body[data-ready="true"]');
  return page;
}

export async function show(page: Page, view: CodePageView): Promise<void> {
  await page.evaluate((view) => window.codePage.show(view), view);
}
