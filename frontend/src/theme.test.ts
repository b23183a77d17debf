import { describe, expect, it, vi } from 'vitest';

import { THEME_KEY, followTheme, readThemePreference, resolveTheme, writeThemePreference } from './theme';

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

function fakeRoot(): HTMLElement {
  return { dataset: {}, style: {} } as unknown as HTMLElement;
}

describe('the window follows the page theme', () => {
  it.each<['light' | 'dark' | 'system']>([['dark'], ['light'], ['system']])(
    'followTheme(%s) tells the shell the preference',
    (preference) => {
      const calls: string[] = [];
      vi.stubGlobal('tamberlow', {
        runtime: { setTheme: (choice: string) => (calls.push(choice), Promise.resolve(null)) },
      });
      vi.stubGlobal('window', {
        matchMedia: () => ({ matches: false, addEventListener: () => {}, removeEventListener: () => {} }),
      });
      try {
        const root = fakeRoot();
        followTheme(root, preference)();
        expect(calls).toEqual([preference]);
        expect(root.dataset.theme).toBe(preference === 'dark' ? 'dark' : 'light');
      } finally {
        vi.unstubAllGlobals();
      }
    },
  );

  it('does nothing more outside the window shell', () => {
    const root = fakeRoot();
    expect(() => followTheme(root, 'dark')()).not.toThrow();
    expect(root.dataset.theme).toBe('dark');
  });
});
