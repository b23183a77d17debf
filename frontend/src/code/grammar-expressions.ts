// The expressions of the grammars the page ships, translated into JavaScript ones when the page is
// built rather than when a grammar is first used: the translation is most of a grammar's first
// use, about a millisecond an expression in the page's engine, so the first lines of a C file
// waited some 200 ms for theirs. The build (vite.shared.ts) makes one table per grammar, by the
// grammar's name, of every form of its expressions the tokeniser compiles; the page sends a
// language's tables to the colouring engine with its grammar. A pattern missing from the tables
// (an end pattern made from what its begin matched, say) is translated when needed, as before.
import type { LanguageRegistration } from 'shiki/core';

import { compiledSource, type CompiledSource } from './regex-engine.ts';

export type CompiledTable = Record<string, CompiledSource>;

// Every expression of a grammar: the begin, end, while and match patterns of its rules.
export function patternsOf(registrations: readonly LanguageRegistration[]): string[] {
  const found = new Set<string>();
  const walk = (value: unknown): void => {
    if (Array.isArray(value)) for (const v of value) walk(v);
    else if (value && typeof value === 'object') {
      for (const [key, v] of Object.entries(value)) {
        if (typeof v === 'string' && (key === 'match' || key === 'begin' || key === 'end' || key === 'while')) found.add(v);
        else walk(v);
      }
    }
  };
  walk(registrations);
  return [...found];
}

const NEVER = '\uFFFF';

// The forms of a rule's pattern that the tokeniser hands to its engine: "\z" spelled out as the
// end of the text, and for a pattern with "\A" or "\G", each of the four forms in which either
// anchor may be turned into a character that never occurs (as the tokeniser does where the
// anchor cannot hold).
export function scannedForms(pattern: string): string[] {
  let source = '';
  let anchored = false;
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c !== '\\' || i + 1 >= pattern.length) {
      source += c;
      continue;
    }
    const next = pattern[++i];
    if (next === 'z') source += '$(?!\\n)(?<!\\n)';
    else {
      anchored ||= next === 'A' || next === 'G';
      source += c + next;
    }
  }
  if (!anchored) return [source];
  const forms = new Set<string>();
  for (const allowA of [false, true]) {
    for (const allowG of [false, true]) {
      let form = '';
      for (let i = 0; i < source.length; i++) {
        const c = source[i];
        form += c;
        if (c !== '\\' || i + 1 >= source.length) continue;
        const next = source[++i];
        form += (next === 'A' && !allowA) || (next === 'G' && !allowG) ? NEVER : next;
      }
      forms.add(form);
    }
  }
  return [...forms];
}

// The translations of one grammar's expressions, in every form the tokeniser compiles; an
// expression that cannot be translated is left out (its use fails as it would have).
export function compiledTable(registration: LanguageRegistration): CompiledTable {
  const table = new Map<string, CompiledSource>();
  for (const pattern of patternsOf([registration])) {
    for (const form of scannedForms(pattern)) {
      if (table.has(form)) continue;
      try {
        table.set(form, compiledSource(form));
      } catch {
        // Translated, and failing, on use.
      }
    }
  }
  return Object.fromEntries(table);
}
