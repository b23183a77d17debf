// The theme preference ("tamberlow:theme") and the theme it resolves to.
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

// Applies the preference now and, for "system", on every change of the desktop's scheme.
// Returns the function that stops following.
export function followTheme(root: HTMLElement, preference: ThemePreference): () => void {
  applyTheme(root, resolveTheme(preference, systemPrefersDark()));
  if (preference !== 'system' || typeof window.matchMedia !== 'function') return () => {};
  const query = window.matchMedia(DARK_QUERY);
  const onChange = () => applyTheme(root, resolveTheme('system', query.matches));
  query.addEventListener('change', onChange);
  return () => query.removeEventListener('change', onChange);
}
