import { describe, expect, it } from 'vitest';

import { PATCH_CHARACTER_LIMIT, exceedsCharacterLimit, lineRangeText, previewSpan, splitLines } from './text';

const ASTRAL = '\u{1F600}'; // two UTF-16 units, one code point

describe('exceedsCharacterLimit', () => {
  it.each([
    ['exactly the limit', 'a'.repeat(PATCH_CHARACTER_LIMIT), false],
    ['one over', 'a'.repeat(PATCH_CHARACTER_LIMIT + 1), true],
    ['the limit in code points, more in units', 'a'.repeat(PATCH_CHARACTER_LIMIT - 10) + ASTRAL.repeat(10), false],
    ['one code point over, with astral ones', 'a'.repeat(PATCH_CHARACTER_LIMIT - 9) + ASTRAL.repeat(10), true],
    ['all astral at the limit', ASTRAL.repeat(PATCH_CHARACTER_LIMIT), false],
    ['all astral one over', ASTRAL.repeat(PATCH_CHARACTER_LIMIT + 1), true],
    ['lone surrogates count one each', '\ud800'.repeat(PATCH_CHARACTER_LIMIT + 1), true],
    ['empty', '', false],
  ])('%s', (_, text, want) => {
    expect(exceedsCharacterLimit(text)).toBe(want);
  });

  it('takes another limit', () => {
    expect(exceedsCharacterLimit('abc', 2)).toBe(true);
    expect(exceedsCharacterLimit(`a${ASTRAL}`, 2)).toBe(false);
  });
});

describe('splitLines', () => {
  it.each([
    ['', []],
    ['a', ['a']],
    ['a\n', ['a']],
    ['a\nb', ['a', 'b']],
    ['a\r\nb\r\n', ['a', 'b']],
    ['a\n\n', ['a', '']],
    ['\n', ['']],
    ['a\rb\n', ['a\rb']],
    ['a\r\r\n', ['a\r']],
  ])('%j', (content, want) => {
    expect(splitLines(content)).toEqual(want);
  });
});

describe('previewSpan', () => {
  it.each([
    // [start, end, lines in the file] → [first, last]
    [1, 2, 3, 1, 3],
    [10, 12, 100, 7, 15],
    [4, 4, 100, 1, 7],
    [98, 99, 100, 95, 100],
    [1, 1, 1, 1, 1],
    [5, 3, 100, 2, 8],
  ])('lines %i–%i of %i show %i–%i', (start, end, count, first, last) => {
    expect(previewSpan(start, end, count)).toEqual({ first, last });
  });
});

describe('lineRangeText', () => {
  it.each([
    [4, 4, 'L4'],
    [4, 9, 'L4–9'],
    [1, 1, 'L1'],
  ])('%i–%i reads %s', (start, end, want) => {
    expect(lineRangeText(start, end)).toBe(want);
  });
});
