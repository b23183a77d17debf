import { createHighlighterCore } from 'shiki/core';
import { defaultJavaScriptRegexConstructor } from 'shiki/dist/engine-javascript.mjs';
import { expressionsOf } from 'virtual:grammar-expressions';
import { describe, expect, it } from 'vitest';

import { patternsOf, scannedForms, type CompiledTable } from './grammar-expressions';
import { bundledLanguages } from './grammars';
import { REGEX_TARGET, addCompiledSources, createJavaScriptRegexEngine } from './regex-engine';
import { withoutGroupedCarets } from './regex-carets';
import { CODE_THEMES, loadDarkTheme, loadLightTheme } from './themes';

// A few lines of each kind a grammar has rules for.
const SAMPLES: Record<string, string> = {
  c: '#include <stdio.h>\n/* block */\nstatic int f(int a, char *b) { // note\n  if (a > 0x1f) return printf("%d\\n", a);\n  return sizeof(b);\n}\n',
  cpp: 'template <typename T>\nclass Box : public Base {\n public:\n  explicit Box(T v) noexcept : v_(std::move(v)) {}\n  auto get() const -> const T& { return v_; }\n private:\n  T v_; // value\n};\n',
  typescript: 'import { a } from "./a";\nexport class C<T> extends B implements I {\n  private x: number = 1e3;\n  async run(...xs: T[]): Promise<void> { await f(`t${x}`); }\n}\nconst re = /^a+$/gu;\n',
  python: '@decorator\ndef f(self, x: int = None) -> str:\n    """doc"""\n    return f"{x!r}" if x else [i for i in range(3)]  # note\n',
  markdown: '# Title\n\nSome *emphasis* and `code`, a [link](https://example.com).\n\n- item\n> quote\n',
  html: '<!doctype html>\n<div class="a" id=\'b\' onclick="go(1)">text &amp; more<style>p { color: red; }</style></div>\n',
};

// Colours each sample with a new engine, and reports every pattern it compiled and the tokens.
async function colour(engine: ReturnType<typeof createJavaScriptRegexEngine>, language: string) {
  const registrations = (await bundledLanguages[language]()).default;
  const themes = [(await loadLightTheme()).default, (await loadDarkTheme()).default];
  const core = await createHighlighterCore({ engine, themes, langs: [registrations] });
  try {
    const { tokens } = core.codeToTokens(SAMPLES[language], {
      lang: language,
      themes: CODE_THEMES,
      defaultColor: false,
      cssVariablePrefix: '--t-',
      // However long a line takes (translating its expressions on use is slow), it is coloured whole.
      tokenizeTimeLimit: 0,
    });
    return tokens.map((line) => line.map((t) => [t.content, JSON.stringify(t.htmlStyle ?? {})]));
  } finally {
    core.dispose();
  }
}

// Whether the pattern is one of the grammar's patterns with back references (an end made from
// what its begin matched: "\\1" and the like), as the tokeniser makes it on use.
function madeOnUse(pattern: string, patterns: readonly string[]): boolean {
  const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return patterns.some((p) => {
    const parts = p.split(/\\\d+/);
    return parts.length > 1 && new RegExp(`^${parts.map(escape).join('[\\s\\S]*?')}$`).test(pattern);
  });
}

describe('the grammars’ expressions translated ahead', () => {
  it.each(Object.keys(SAMPLES))('%s: holds every form the tokeniser compiles, and colours the same with them as without', async (language) => {
    const tables = await expressionsOf[language]();
    const known = new Set(tables.flatMap((t) => Object.keys(t)));

    // Without the tables: every pattern is translated on use, and recorded.
    const compiled: string[] = [];
    const translate = (pattern: string) => {
      compiled.push(pattern);
      return defaultJavaScriptRegexConstructor(pattern, { target: REGEX_TARGET });
    };
    const without = await colour(createJavaScriptRegexEngine({ cache: new Map(), regexConstructor: translate }), language);
    expect(compiled.length).toBeGreaterThan(10);
    const patterns = patternsOf((await bundledLanguages[language]()).default);
    expect(compiled.filter((p) => !known.has(p) && !madeOnUse(p, patterns))).toEqual([]);

    // With them: none is translated, and each line comes out the same.
    addCompiledSources(Object.assign({}, ...tables) as CompiledTable);
    const before = compiled.length;
    const cache = new Map();
    const withTables = await colour(createJavaScriptRegexEngine({ cache }), language);
    expect(withTables).toEqual(without);
    expect(compiled.length).toBe(before);
    for (const [pattern, re] of cache) {
      if (re instanceof Error) continue;
      const fresh = withoutGroupedCarets(translate(pattern));
      expect([re.constructor, re.source, re.flags, (re as { rawOptions?: unknown }).rawOptions]).toEqual([
        fresh.constructor,
        fresh.source,
        fresh.flags,
        (fresh as { rawOptions?: unknown }).rawOptions,
      ]);
    }
  }, 60_000);

  it('gives a pattern the forms the tokeniser makes of it', () => {
    const cases: Array<[string, string[]]> = [
      ['a+b', ['a+b']],
      ['x\\z', ['x$(?!\\n)(?<!\\n)']],
      ['\\\\z\\\\A', ['\\\\z\\\\A']],
      ['\\Gx', ['\\\uFFFFx', '\\Gx']],
      ['\\A|\\G', ['\\\uFFFF|\\\uFFFF', '\\\uFFFF|\\G', '\\A|\\\uFFFF', '\\A|\\G']],
    ];
    for (const [pattern, forms] of cases) expect(scannedForms(pattern), pattern).toEqual(forms);
  });
});
