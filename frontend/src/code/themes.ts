// The two colour themes of the code views: the diff renderer's own dark and light themes,
// chosen by the page's resolved theme. Each is a chunk fetched on first use.
import type { ThemeRegistration } from 'shiki/core';

export const CODE_THEMES = { light: 'pierre-light', dark: 'pierre-dark' } as const;

// The theme files type their lists as read-only; Shiki only reads them.
type ThemeModule = { default: ThemeRegistration };
export const loadLightTheme = () => import('@pierre/theme/pierre-light') as unknown as Promise<ThemeModule>;
export const loadDarkTheme = () => import('@pierre/theme/pierre-dark') as unknown as Promise<ThemeModule>;
