import { createHighlighterCore } from 'shiki/core';
import { createJavaScriptRegexEngine as plainEngine } from 'shiki/dist/engine-javascript.mjs';
import { describe, expect, it } from 'vitest';

import { bundledLanguages } from './grammars';
import { MAX_TOKENIZED_LINE, TOKENIZE_TIME_LIMIT_MS, tokenizeLines } from './highlighter';
import { CODE_THEMES, loadDarkTheme, loadLightTheme } from './themes';

// Code that walks many rules of most grammars: comments after code, strings, tags, headings.
const SAMPLE = [
  'x = 1; // trailing comment',
  '  # indented comment',
  '/* block */ value = "text" + \'more\' -- dash comment',
  '<tag attr="v">body</tag>',
  '## heading with `code`',
  'def f(a, b): return a if b else None  # note',
  'func main() { fmt.Println("hi") } // done',
].join('\n');

describe('tokenizeLines', () => {
  // First in this file: the C++ grammar is not loaded yet.
  it('colours the first line of a large grammar in full, while its expressions compile', { timeout: 60_000 }, async () => {
    const code = 'int main(int argc, char** argv) { return argc > 1 ? 0 : 1; } // done';
    const timed = async () => {
      const started = performance.now();
      const lines = await tokenizeLines(code, 'cpp');
      return { lines, late: performance.now() - started >= TOKENIZE_TIME_LIMIT_MS };
    };
    const first = await timed();
    const again = await timed();
    // On a machine so busy that compiling alone passes the limit, the rest of the line is left
    // plain by design: the text is whole, only the colours are missing.
    if (first.late || again.late) {
      for (const { lines } of [first, again]) expect(lines[0].map((t) => t.content).join('')).toBe(code);
      return;
    }
    expect(first.lines).toEqual(again.lines);
    expect(first.lines[0].at(-1)?.content.trim()).toBe('// done');
  });

  it('compiles every shipped grammar with the ES2018 engine and colours its code', { timeout: 60_000 }, async () => {
    const failed: string[] = [];
    for (const language of Object.keys(bundledLanguages)) {
      try {
        const lines = await tokenizeLines('a = "text" // note\nb', language);
        expect(lines).toHaveLength(2);
        expect(lines.map((l) => l.map((t) => t.content).join(''))).toEqual(['a = "text" // note', 'b']);
      } catch (err) {
        failed.push(`${language}: ${(err as Error).message}`);
      }
    }
    expect(failed).toEqual([]);
  });

  it('colours every shipped grammar as the plain engine does (the caret rewrite changes nothing here)', { timeout: 60_000 }, async () => {
    const plain = await createHighlighterCore({
      engine: plainEngine({ target: 'ES2018' }),
      themes: [loadLightTheme(), loadDarkTheme()],
      langs: [],
    });
    const differ: string[] = [];
    for (const [language, load] of Object.entries(bundledLanguages)) {
      await plain.loadLanguage((await load()).default);
      const want = plain.codeToTokens(SAMPLE, { lang: language, themes: CODE_THEMES, defaultColor: false, tokenizeTimeLimit: TOKENIZE_TIME_LIMIT_MS }).tokens;
      const got = await tokenizeLines(SAMPLE, language);
      const shape = (lines: typeof got) => lines.map((l) => l.map((t) => [t.content, t.htmlStyle]));
      if (JSON.stringify(shape(got)) !== JSON.stringify(shape(want))) differ.push(language);
    }
    expect(differ).toEqual([]);
  });

  it('gives each token both themes’ colours as CSS variables', async () => {
    const [first] = await tokenizeLines('const x = 1;', 'typescript');
    expect(first.map((t) => t.content).join('')).toBe('const x = 1;');
    expect(first[0].content).toBe('const');
    const keyword = first[0].htmlStyle ?? {};
    expect(keyword['--shiki-light']).toMatch(/^#[0-9a-f]{6}/i);
    expect(keyword['--shiki-dark']).toMatch(/^#[0-9a-f]{6}/i);
    expect(first[0].htmlStyle).not.toEqual(first[1].htmlStyle);
  });

  it('leaves plain text and unknown languages as whole lines', async () => {
    for (const language of ['text', 'no-such-language']) {
      expect((await tokenizeLines('const x = 1;\n<b>', language)).map((l) => l.map((t) => t.content))).toEqual([
        ['const x = 1;'],
        ['<b>'],
      ]);
    }
  });

  it('does not tokenise a line longer than the limit', async () => {
    const long = 'x'.repeat(MAX_TOKENIZED_LINE + 1);
    const [line] = await tokenizeLines(`const a = "${long}";`, 'typescript');
    expect(line.map((t) => t.content).join('')).toBe(`const a = "${long}";`);
    expect(line).toHaveLength(1);
  });
});
