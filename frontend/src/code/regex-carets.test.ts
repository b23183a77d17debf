import { describe, expect, it } from 'vitest';

import { rewriteGroupedCarets, withoutGroupedCarets } from './regex-carets';

const S = String.raw`(?<![\s\S])`;

describe('rewriteGroupedCarets', () => {
  it.each([
    ['a caret in a group that may be skipped', String.raw`(^[ \t]+)?//`, 'u', String.raw`(${S}[ \t]+)?//`],
    ['in a non-capturing group', '(?:^x)?y', 'u', `(?:${S}x)?y`],
    ['in a named group and a lookahead', '(?<n>^a)(?=^)', 'u', `(?<n>${S}a)(?=${S})`],
    ['in nested groups', '((a|^b))', 'u', `((a|${S}b))`],
    ['at the top level it stays', '^x|^y', 'u', '^x|^y'],
    ['a negated class stays', '([^a]^)', 'u', `([^a]${S})`],
    ['a caret in a class stays', '([(^])', 'u', '([(^])'],
    ['a bracket in a class is a character', String.raw`([[]^)`, 'u', `([[]${S})`],
    ['an escaped caret stays', String.raw`(\^)`, 'u', String.raw`(\^)`],
    ['an escaped backslash does not escape the caret', String.raw`(\\^)`, 'u', String.raw`(\\${S})`],
    ['an escaped parenthesis opens no group', String.raw`\(^\)`, 'u', String.raw`\(^\)`],
    ['with the m flag, the start of any line', '(^a)?b', 'mu', String.raw`((?<![^\n\r\u2028\u2029])a)?b`],
    ['the v flag is left alone', '(^a)?b', 'v', '(^a)?b'],
    ['nothing to do', 'abc', 'u', 'abc'],
  ])('%s', (_, source, flags, want) => {
    expect(rewriteGroupedCarets(source, flags)).toBe(want);
  });

  // A pattern and texts to search from every position: the rewritten pattern finds the same.
  it.each([
    [String.raw`(^[ \t]+)?((//))`, ['x; // c', '  // c', '// c', 'x']],
    ['(?:^a|b)+c', ['abc', 'bbc', 'ac', 'xac']],
    ['(^x)*y', ['a y', 'xy', 'y', 'xxy']],
    ['(?<=^a)b|(^c)', ['ab', 'cb', 'xab', 'c']],
  ])('%s matches as before', (source, texts) => {
    for (const flags of ['dgu', 'dgmu']) {
      const before = new RegExp(source, flags);
      const after = withoutGroupedCarets(before);
      expect(after.source).not.toBe(before.source);
      for (const text of [...texts, texts.join('\n')]) {
        for (let from = 0; from <= text.length; from++) {
          before.lastIndex = from;
          after.lastIndex = from;
          const [a, b] = [before.exec(text), after.exec(text)];
          expect(b && [b.index, [...b]], `${source} /${flags} on ${JSON.stringify(text)} from ${from}`).toEqual(a && [a.index, [...a]]);
        }
      }
    }
  });
});

describe('withoutGroupedCarets', () => {
  it('keeps a regular expression it does not change', () => {
    const re = /^a(b)/du;
    expect(withoutGroupedCarets(re)).toBe(re);
  });

  it('keeps the class and the options of an emulating subclass', () => {
    class Emulated extends RegExp {
      rawOptions: unknown;
      constructor(source: string, flags: string, options?: unknown) {
        super(source, flags);
        this.rawOptions = options;
      }
    }
    const options = { strategy: 'clip_search' };
    const copy = withoutGroupedCarets(new Emulated('(^a)?b', 'dgu', options));
    expect(copy).toBeInstanceOf(Emulated);
    expect(copy.rawOptions).toBe(options);
    expect([copy.source, copy.flags]).toEqual([`(${S}a)?b`, 'dgu']);
  });
});
