// The theme context: the reviewer's preference, the theme it resolves to now, and the setter
// that stores a new choice. The settings view offers the choice; the diff renderer follows the
// resolved theme.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { followTheme, writeThemePreference, type Theme, type ThemePreference } from '../theme';
import { pageStorage } from './storage';

export interface ThemeContextValue {
  preference: ThemePreference;
  theme: Theme;
  setPreference: (preference: ThemePreference) => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function useTheme(): ThemeContextValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error('useTheme is used outside the ThemeProvider');
  return value;
}

export interface ThemeProviderProps {
  // The preference applied before the first render, and the function that stops following it
  // (the provider takes the following over).
  initial: ThemePreference;
  stopInitial?: () => void;
  children: ReactNode;
}

export function ThemeProvider({ initial, stopInitial, children }: ThemeProviderProps) {
  const [preference, setPreferenceState] = useState<ThemePreference>(initial);
  const [theme, setTheme] = useState<Theme>(() =>
    document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light',
  );
  const initialStop = useRef(stopInitial);

  useEffect(() => {
    // Only one follower at a time: the one started before the first render, then ours.
    initialStop.current?.();
    initialStop.current = undefined;
    return followTheme(document.documentElement, preference, setTheme);
  }, [preference]);

  const setPreference = useCallback((next: ThemePreference) => {
    writeThemePreference(pageStorage(), next);
    setPreferenceState(next);
  }, []);

  const value = useMemo(() => ({ preference, theme, setPreference }), [preference, theme, setPreference]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}
