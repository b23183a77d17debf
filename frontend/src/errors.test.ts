import { describe, expect, it } from 'vitest';

import { FALLBACK_ERROR_TEXT, errorText } from './errors';
import { parseThemePreference, resolveTheme } from './theme';

describe('error text', () => {
  it.each([
    [new Error('gh is not signed in'), 'gh is not signed in'],
    [new Error(''), ''],
    ['store closed', 'store closed'],
    ['   ', FALLBACK_ERROR_TEXT],
    ['', FALLBACK_ERROR_TEXT],
    [undefined, FALLBACK_ERROR_TEXT],
    [{ message: 'not an Error' }, FALLBACK_ERROR_TEXT],
  ])('%o → %s', (err, text) => {
    expect(errorText(err)).toBe(text);
  });
});

describe('theme', () => {
  it.each([
    ['light', 'light'], ['dark', 'dark'], ['system', 'system'], ['Dark', 'system'], [null, 'system'], ['', 'system'],
  ] as const)('stored %s reads as %s', (stored, pref) => {
    expect(parseThemePreference(stored)).toBe(pref);
  });

  it('resolves system by the media query, light without one', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('system', undefined)).toBe('light');
    expect(resolveTheme('dark', false)).toBe('dark');
  });
});
