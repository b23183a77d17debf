// The theme preference ("tamberlow:theme") and the theme it resolves to.
import { setWindowTheme } from './shell/runtime';

export type ThemePreference = 'light' | 'dark' | 'system';
export type Theme = 'light' | 'dark';

export const THEME_KEY = 'tamberlow:theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';

export function parseThemePreference(value: string | null | undefined): ThemePreference {
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'system';
}

export function readThemePreference(storage: Pick<Storage, 'getItem'> | undefined): ThemePreference {
  try {
    return parseThemePreference(storage?.getItem(THEME_KEY));
  } catch {
    return 'system';
  }
}

// Stores the reviewer's choice; a failure to write is ignored.
export function writeThemePreference(storage: Pick<Storage, 'setItem'> | undefined, preference: ThemePreference): void {
  try {
    storage?.setItem(THEME_KEY, preference);
  } catch {
    // The stored choice stays as it was.
  }
}

export function resolveTheme(preference: ThemePreference, prefersDark: boolean | undefined): Theme {
  if (preference !== 'system') return preference;
  return prefersDark ? 'dark' : 'light';
}

function systemPrefersDark(): boolean | undefined {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return undefined;
  return window.matchMedia(DARK_QUERY).matches;
}

export function applyTheme(root: HTMLElement, theme: Theme): void {
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
}

// Applies the preference now and, for "system", on every change of the desktop's scheme,
// telling `onResolved` each theme applied. The window's title bar is told the preference too
// (outside the window shell that does nothing). Returns the function that stops following.
export function followTheme(
  root: HTMLElement,
  preference: ThemePreference,
  onResolved: (theme: Theme) => void = () => {},
): () => void {
  const apply = (theme: Theme) => {
    applyTheme(root, theme);
    onResolved(theme);
  };
  setWindowTheme(preference).catch(() => {});
  apply(resolveTheme(preference, systemPrefersDark()));
  if (preference !== 'system' || typeof window.matchMedia !== 'function') return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => apply(resolveTheme('system', query.matches));
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}
