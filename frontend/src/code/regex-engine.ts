// Shiki's JavaScript regular-expression engine as the page uses it under WebKitGTK's
// JavaScriptCore: always compiled for ES2018 (with its default target the engine picks features
// this JavaScriptCore handles wrongly), and with the carets inside groups rewritten
// (regex-carets.ts). The build points "shiki/engine/javascript" here (vite.config.ts), because
// the diff renderer creates its engine without options.
//
// Every engine made here shares one cache of compiled expressions, so that what one view had
// compiled serves the others, and precompile() fills it ahead of need. Compiling is most of the
// cost of a grammar's first lines, and a line that takes the tokeniser over its time limit is
// left partly uncoloured.
import {
  createJavaScriptRegexEngine as createEngine,
  defaultJavaScriptRegexConstructor,
  type JavaScriptRegexEngineOptions,
} from 'shiki/dist/engine-javascript.mjs';

import { withoutGroupedCarets } from './regex-carets';

export * from 'shiki/dist/engine-javascript.mjs';

export const REGEX_TARGET = 'ES2018';

// Compiled expressions by pattern (a pattern that does not compile keeps its error).
const compiled: NonNullable<JavaScriptRegexEngineOptions['cache']> = new Map();

const construct = (pattern: string) => defaultJavaScriptRegexConstructor(pattern, { target: REGEX_TARGET });

export function createJavaScriptRegexEngine(options: JavaScriptRegexEngineOptions = {}) {
  const make = options.regexConstructor ?? construct;
  return createEngine({
    ...options,
    target: REGEX_TARGET,
    cache: options.cache ?? compiled,
    regexConstructor: (pattern) => withoutGroupedCarets(make(pattern)),
  });
}

// Compiles a grammar's pattern into the shared cache ahead of need, as the engines made here
// would (a pattern that does not compile keeps its error for them).
export function precompile(pattern: string): void {
  if (compiled.has(pattern)) return;
  try {
    compiled.set(pattern, withoutGroupedCarets(construct(pattern)));
  } catch (e) {
    compiled.set(pattern, e as Error);
  }
}

// Compiles a pattern as the engines made here would, keeping nothing (a pattern that does not
// compile is ignored): runs the compiler for the engine's warm-up.
export function compileAfresh(pattern: string): void {
  try {
    withoutGroupedCarets(construct(pattern));
  } catch {
    // Nothing to keep.
  }
}
