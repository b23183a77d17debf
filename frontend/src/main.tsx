import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import './styles.css';
import { followTheme, readThemePreference } from './theme';

// The theme is applied before the first render.
followTheme(document.documentElement, readThemePreference(window.localStorage));

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
