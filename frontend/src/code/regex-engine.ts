// Shiki's JavaScript regular-expression engine as the page uses it under WebKitGTK's
// JavaScriptCore: always compiled for ES2018 (with its default target the engine picks features
// this JavaScriptCore handles wrongly), and with the carets inside groups rewritten
// (regex-carets.ts). The build points "shiki/engine/javascript" here (vite.config.ts), because
// the diff renderer creates its engine without options.
//
// Every engine made here shares one cache of compiled expressions, so that what one view had
// compiled serves the others, and precompile() fills it ahead of need. Compiling is most of the
// cost of a grammar's first lines, and a line that takes the tokeniser over its time limit is
// left partly uncoloured. Most of compiling is the translation of a grammar's expression into a
// JavaScript one, which the build does ahead for the grammars the page ships
// (grammar-expressions.ts): given those, an engine only makes the expression from its source.
import { EmulatedRegExp } from 'oniguruma-to-es';
import {
  createJavaScriptRegexEngine as createEngine,
  defaultJavaScriptRegexConstructor,
  type JavaScriptRegexEngineOptions,
} from 'shiki/dist/engine-javascript.mjs';

import { withoutGroupedCarets } from './regex-carets.ts';

export * from 'shiki/dist/engine-javascript.mjs';

export const REGEX_TARGET = 'ES2018';

// Compiled expressions by pattern (a pattern that does not compile keeps its error).
const compiled: NonNullable<JavaScriptRegexEngineOptions['cache']> = new Map();

const construct = (pattern: string) => defaultJavaScriptRegexConstructor(pattern, { target: REGEX_TARGET });

// The pattern translated now, as the engines made here use it.
const translate = (pattern: string) => withoutGroupedCarets(construct(pattern));

// A JavaScript expression as the translation made it: its source and flags, and the options of
// the translator's own subclass when the translation is one (it emulates what JavaScript lacks).
type EmulatedRegExpOptions = EmulatedRegExp['rawOptions'];
export type CompiledSource = readonly [source: string, flags: string, options?: EmulatedRegExpOptions];

// The translations made ahead, by the pattern they were made from.
const ahead = new Map<string, CompiledSource>();

function revive([source, flags, options]: CompiledSource): RegExp {
  return options ? new EmulatedRegExp(source, flags, options) : new RegExp(source, flags);
}

// The pattern as the engines made here compile it: from its translation made ahead, else
// translated now.
function compile(pattern: string): RegExp {
  const known = ahead.get(pattern);
  return known ? revive(known) : translate(pattern);
}

// The translation of the pattern as the engines made here make it, in a form that can be kept
// and handed on; throws where they would.
export function compiledSource(pattern: string): CompiledSource {
  const re = translate(pattern);
  return re instanceof EmulatedRegExp ? [re.source, re.flags, re.rawOptions] : [re.source, re.flags];
}

// Translations made ahead (for the patterns they name) for the engines made here to use.
export function addCompiledSources(table: Readonly<Record<string, CompiledSource>>): void {
  for (const [pattern, source] of Object.entries(table)) ahead.set(pattern, source);
}

export function createJavaScriptRegexEngine(options: JavaScriptRegexEngineOptions = {}) {
  const make = options.regexConstructor;
  return createEngine({
    ...options,
    target: REGEX_TARGET,
    cache: options.cache ?? compiled,
    regexConstructor: make ? (pattern) => withoutGroupedCarets(make(pattern)) : compile,
  });
}

// Compiles a grammar's pattern into the shared cache ahead of need, as the engines made here
// would (a pattern that does not compile keeps its error for them).
export function precompile(pattern: string): void {
  if (compiled.has(pattern)) return;
  try {
    compiled.set(pattern, compile(pattern));
  } catch (e) {
    compiled.set(pattern, e as Error);
  }
}

// Compiles a pattern as the engines made here would, keeping nothing (a pattern that does not
// compile is ignored): runs the compiler for the engine's warm-up.
export function compileAfresh(pattern: string): void {
  try {
    translate(pattern);
  } catch {
    // Nothing to keep.
  }
}
