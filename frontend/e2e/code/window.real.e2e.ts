// The code views in the real WebKitGTK window: the window program serves the test pages in
// place of the embedded UI, and the highlighting done by JavaScriptCore must colour every
// character exactly as Node's V8 does with the same grammars, theme and engine.
import { statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { afterAll, beforeAll, describe, expect, it } from 'vitest';

import { tokenizeLines } from '../../src/code/highlighter';
import { outputDir } from '../harness';
import { required, startWindow, until, type Window } from '../window';
import { addedPatch, pagesDir } from './fixtures';

// Sources whose first lines are where this engine went wrong: a comment after code, and the
// first line of the large C++ grammar.
const SOURCES: Record<string, { path: string; language: string; lines: string[] }> = {
  typescript: {
    path: 'src/cache.ts',
    language: 'typescript',
    lines: [
      'import { createHash } from "node:crypto"; // a comment after code',
      'export const pattern = /^(?<name>[a-z]+)\\s*=\\s*`${1 + 2}`$/u;',
      'export class Cache<T extends object> {',
      '  #items = new Map<string, T>();',
      '  get(key: string): T | undefined {',
      '    return this.#items.get(key) ?? undefined; /* a comment */',
      '  }',
      '}',
    ],
  },
  cpp: {
    path: 'internal/base/cache.h',
    language: 'cpp',
    lines: [
      'template <typename T> std::optional<T> lookup(const std::map<std::string, T>& m, std::string_view k) {  // first',
      '  if (auto it = m.find(std::string(k)); it != m.end()) return it->second;',
      '  return std::nullopt; /* none */',
      '}',
      '#define TAMBERLOW_CACHE_SIZE 64',
    ],
  },
};

// Each line's visible characters with the colour each one has.
type Colours = Array<Array<[string, string]>>;

function coloursOf(lines: Array<Array<{ text: string; colour: string }>>): Colours {
  return lines.map((spans) =>
    spans.flatMap(({ text, colour }) => [...text].filter((c) => c.trim() !== '').map((c): [string, string] => [c, colour.toLowerCase()])),
  );
}

// What Node's V8 makes of the same lines with the same highlighter.
async function nodeColours(lines: string[], language: string): Promise<Colours> {
  return coloursOf(
    (await tokenizeLines(lines.join('\n'), language)).map((tokens) =>
      tokens.map((t) => ({ text: t.content, colour: t.htmlStyle?.['--shiki-light'] ?? '' })),
    ),
  );
}

let window: Window;
const out = outputDir();

beforeAll(async () => {
  await mkdir(out, { recursive: true });
  window = await startWindow(['--scenario', 'signedIn', '--assets', pagesDir()]);
  await until('the test page', async () => ((await window.client.executeScript('return document.body.dataset.ready', [])) === 'true' ? true : undefined));
}, 90_000);

afterAll(async () => {
  await window?.close();
});

async function show(view: object): Promise<void> {
  await window.client.executeScript('window.codePage.show(arguments[0]);', [view]);
}

async function screenshot(name: string): Promise<void> {
  const path = join(out, `${name}.png`);
  await writeFile(path, Buffer.from(await window.client.takeScreenshot(), 'base64'));
  expect(statSync(path).size).toBeGreaterThan(1000);
}

async function click(text: string): Promise<void> {
  await window.client.executeScript(
    'for (const b of document.querySelectorAll("button")) if (b.textContent === arguments[0]) b.click();',
    [text],
  );
}

describe('the code views in WebKitGTK', () => {
  it.each(Object.keys(SOURCES))('highlight a %s file as Node does', async (name) => {
    expect(required('TAMBERLOW_UI_WINDOW')).toBeTruthy();
    const { path, language, lines } = SOURCES[name];
    const want = await nodeColours(lines, language);
    await show({ kind: 'none' });
    await show({ kind: 'file', props: { path, revision: 'head', content: lines.join('\n') + '\n', focus: { startLine: 2, endLine: 3 } } });
    const got = await until(`the highlighted ${name} file`, async () => {
      const rows = (await window.client.executeScript(
        `const rows = [...document.querySelectorAll('.code-line .code-line-text')];
         if (rows.length !== arguments[0] || !rows[0].querySelector('span')) return null;
         return rows.map((row) => [...row.querySelectorAll('span')].map((s) => ({ text: s.textContent, colour: s.style.getPropertyValue('--shiki-light') })));`,
        [lines.length],
      )) as Array<Array<{ text: string; colour: string }>> | null;
      return rows ?? undefined;
    });
    expect(coloursOf(got)).toEqual(want);
    await screenshot(`code-window-file-${name}`);
  });

  it.each(Object.keys(SOURCES))('highlight a %s diff as Node does, in both layouts', async (name) => {
    const { path, language, lines } = SOURCES[name];
    const want = await nodeColours(lines, language);
    await show({ kind: 'none' });
    await click('Unified diff');
    await show({ kind: 'diff', props: { path, patch: addedPatch(path, lines), hunkCount: 1 } });
    const rows = async () => {
      const got = (await window.client.executeScript(
        `const root = document.querySelector('diffs-container')?.shadowRoot;
         const rows = root ? [...root.querySelectorAll('[data-line][data-line-type="change-addition"]')] : [];
         const leaves = (row) => [...row.querySelectorAll('span')].filter((s) => s.querySelector('span') === null);
         if (rows.length !== arguments[0] || !leaves(rows[0]).some((s) => s.style.getPropertyValue('--diffs-token-light'))) return null;
         return rows.map((row) => leaves(row).map((s) => ({ text: s.textContent, colour: s.style.getPropertyValue('--diffs-token-light') })));`,
        [lines.length],
      )) as Array<Array<{ text: string; colour: string }>> | null;
      return got ?? undefined;
    };
    expect(coloursOf(await until(`the unified ${name} diff`, rows))).toEqual(want);
    await screenshot(`code-window-diff-unified-${name}`);

    await click('Split diff');
    await until('the split diff', async () =>
      (await window.client.executeScript('return !!document.querySelector("diffs-container")?.shadowRoot?.querySelector("code[data-additions]")', []))
        ? true
        : undefined,
    );
    expect(coloursOf(await until(`the split ${name} diff`, rows))).toEqual(want);
    await screenshot(`code-window-diff-split-${name}`);
  });

  // A diff this long is coloured where the reviewer looks first, in the colouring worker, with
  // the same engine as the page.
  it.each(Object.keys(SOURCES))('colour a long %s diff in the worker as Node does', async (name) => {
    const { path, language, lines } = SOURCES[name];
    const want = await nodeColours(lines, language);
    const copies: string[] = [];
    while (copies.join('\n').length < 100_000) copies.push(...lines);
    await show({ kind: 'none' });
    await click('Unified diff');
    await show({ kind: 'diff', props: { path, patch: addedPatch(path, copies), hunkCount: 1 } });
    const got = await until(
      `the long ${name} diff coloured`,
      async () =>
        ((await window.client.executeScript(
          `const root = document.querySelector('diffs-container')?.shadowRoot;
           const rows = [];
           for (let n = 1; n <= arguments[0]; n++) rows.push(root?.querySelector('[data-line="' + n + '"][data-line-type="change-addition"]'));
           const leaves = (row) => [...row.querySelectorAll('span')].filter((s) => s.querySelector('span') === null);
           if (rows.some((row) => !row) || !leaves(rows[0]).some((s) => s.style.getPropertyValue('--diffs-token-light'))) return null;
           return rows.map((row) => leaves(row).map((s) => ({ text: s.textContent, colour: s.style.getPropertyValue('--diffs-token-light') })));`,
          [lines.length],
        )) as Array<Array<{ text: string; colour: string }>> | null) ?? undefined,
      100_000,
    );
    expect(coloursOf(got)).toEqual(want);
  }, 120_000);
});
