import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import './styles.css';
import { followTheme, readThemePreference } from './theme';
import { pageStorage } from './ui/storage';
import { ThemeProvider } from './ui/theme';

// The theme is applied before the first render; the provider then follows the preference.
const preference = readThemePreference(pageStorage());
const stop = followTheme(document.documentElement, preference);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <ThemeProvider initial={preference} stopInitial={stop}>
        <App />
      </ThemeProvider>
    </StrictMode>,
  );
}
