// Tokenising for the file view and the code excerpt: one Shiki core with the JavaScript
// regular-expression engine, the two colour themes, and each grammar loaded when a file first
// needs it. Tokens carry both themes' colours as CSS variables (--shiki-light, --shiki-dark), so a
// change of theme needs no new tokenising.
import { createHighlighterCore, type HighlighterCore, type ThemedToken } from 'shiki/core';

import { bundledLanguages } from './grammars';
import { PLAIN_TEXT } from './language';
import { createJavaScriptRegexEngine } from './regex-engine';
import { CODE_THEMES, loadDarkTheme, loadLightTheme } from './themes';

export type { ThemedToken };

// Lines longer than this are left as one plain token: a minified line would take the engine
// seconds and gain nothing from colour.
export const MAX_TOKENIZED_LINE = 4000;

// The tokeniser gives up on a line after this long and leaves its rest uncoloured. Shiki's own
// limit (half a second) is less than the first line of a grammar can take, since the expressions
// that line needs are compiled on the way: in WebKitGTK about 1 s for TypeScript and 5 s for
// C++ on first use.
export const TOKENIZE_TIME_LIMIT_MS = 15000;

let core: Promise<HighlighterCore> | undefined;
const grammars = new Map<string, Promise<void>>();

function highlighter(): Promise<HighlighterCore> {
  core ??= createHighlighterCore({
    engine: createJavaScriptRegexEngine(),
    themes: [loadLightTheme(), loadDarkTheme()],
    langs: [],
  });
  // A failed start is not kept, so that the next file tries again.
  core.catch(() => {
    core = undefined;
  });
  return core;
}

function loadGrammar(h: HighlighterCore, language: string): Promise<void> {
  let loading = grammars.get(language);
  if (!loading) {
    const load = bundledLanguages[language];
    if (!load) return Promise.reject(new Error(`no grammar for ${language}`));
    loading = load().then((m) => h.loadLanguage(m.default));
    grammars.set(language, loading);
    loading.catch(() => grammars.delete(language));
  }
  return loading;
}

// The tokens of each line of the text (lines split at "\n"); plain text for PLAIN_TEXT or a
// language without a grammar. Rejects when the highlighter or the grammar cannot be loaded.
export async function tokenizeLines(text: string, language: string): Promise<ThemedToken[][]> {
  const h = await highlighter();
  const lang = language !== PLAIN_TEXT && bundledLanguages[language] ? language : PLAIN_TEXT;
  if (lang !== PLAIN_TEXT) await loadGrammar(h, lang);
  return h.codeToTokens(text, {
    lang,
    themes: CODE_THEMES,
    defaultColor: false,
    tokenizeMaxLineLength: MAX_TOKENIZED_LINE,
    tokenizeTimeLimit: TOKENIZE_TIME_LIMIT_MS,
  }).tokens;
}

const prepared = new Set<string>();

// Whether the diff renderer can highlight this language at once: plain text, or a grammar that
// prepareGrammar has compiled.
export function grammarPrepared(language: string): boolean {
  return language === PLAIN_TEXT || !bundledLanguages[language] || prepared.has(language);
}

// Loads the grammar and tokenises the samples once, which compiles the expressions their lines
// need into the cache the diff renderer's engine shares (regex-engine.ts): the renderer keeps
// Shiki's half-second limit per line, which the first line of a large grammar would pass while
// compiling. A failure is left to the renderer, which shows plain lines then.
export async function prepareGrammar(language: string, samples: readonly string[]): Promise<void> {
  try {
    for (const sample of samples) await tokenizeLines(sample, language);
  } catch {
    // the renderer reports nothing either
  } finally {
    prepared.add(language);
  }
}
