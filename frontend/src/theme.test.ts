import { describe, expect, it } from 'vitest';

import { THEME_KEY, readThemePreference, resolveTheme, writeThemePreference } from './theme';

describe('the stored theme', () => {
  it.each<[string | null, string]>([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    [null, 'system'],
    ['', 'system'],
    ['sepia', 'system'],
    ['Dark', 'system'],
  ])('%j reads as %s', (stored, want) => {
    expect(readThemePreference({ getItem: () => stored })).toBe(want);
  });

  it('reads as system when the storage fails, and ignores a failing write', () => {
    const failing = {
      getItem: (): string | null => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(readThemePreference(failing)).toBe('system');
    expect(() => writeThemePreference(failing, 'dark')).not.toThrow();
    const store = new Map<string, string>();
    writeThemePreference({ setItem: (k, v) => void store.set(k, v) }, 'dark');
    expect(store.get(THEME_KEY)).toBe('dark');
  });

  it.each<[string, boolean | undefined, string]>([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['system', undefined, 'light'],
  ])('%s with the desktop dark %s resolves to %s', (preference, dark, want) => {
    expect(resolveTheme(preference as 'light' | 'dark' | 'system', dark)).toBe(want);
  });
});
