// A test-only page that shows the code views with whatever the browser tests hand it through
// window.codePage (never part of the embedded UI).
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';

import { CodeExcerpt, DiffRenderer, FileRenderer } from '../../src/code';
import type { CodeExcerptProps, DiffRendererProps, FileRendererProps } from '../../src/code';
import { ReviewThread } from '../../src/review/ReviewThread';
import type { ReviewThreadData } from '../../src/review/threads';
import '../../src/styles.css';
import { applyTheme, type Theme } from '../../src/theme';

export type CodePageView =
  | { kind: 'diff'; props: Omit<DiffRendererProps, 'theme' | 'layout' | 'onLineNumberClick' | 'onLineSelected'> }
  | { kind: 'file'; props: Omit<FileRendererProps, 'theme' | 'onLineNumber'> }
  | { kind: 'excerpt'; props: Omit<CodeExcerptProps, 'theme'> }
  | { kind: 'thread'; thread: ReviewThreadData }
  | { kind: 'none' };

export interface CodePage {
  show: (view: CodePageView) => void;
  // When the last show was called (performance.now()).
  shownAt: number;
  // What the views reported through their hooks.
  events: unknown[];
}

declare global {
  interface Window {
    codePage: CodePage;
  }
}

const page: CodePage = { show: () => {}, shownAt: 0, events: [] };
window.codePage = page;

function Harness() {
  const [view, setView] = useState<CodePageView>({ kind: 'none' });
  const [layout, setLayout] = useState<'unified' | 'split'>('unified');
  const [theme, setTheme] = useState<Theme>('light');
  useEffect(() => {
    page.show = (next) => {
      page.shownAt = performance.now();
      setView(next);
    };
    document.body.dataset.ready = 'true';
  }, []);
  useEffect(() => applyTheme(document.documentElement, theme), [theme]);

  const report = (event: unknown) => page.events.push(event);
  return (
    <div className="view" style={{ padding: 16 }}>
      <div style={{ display: 'flex', gap: 8, marginBottom: 12 }}>
        <button type="button" aria-pressed={layout === 'unified'} onClick={() => setLayout('unified')}>
          Unified diff
        </button>
        <button type="button" aria-pressed={layout === 'split'} onClick={() => setLayout('split')}>
          Split diff
        </button>
        <button type="button" onClick={() => setTheme(theme === 'light' ? 'dark' : 'light')}>
          {theme === 'light' ? 'Dark theme' : 'Light theme'}
        </button>
      </div>
      <main id="shown">
        {view.kind === 'diff' ? (
          <DiffRenderer
            {...view.props}
            layout={layout}
            theme={theme}
            onLineNumberClick={(line, column) => report({ lineNumber: line, column })}
            onLineSelected={(range) => report({ selected: range })}
          />
        ) : view.kind === 'file' ? (
          <FileRenderer {...view.props} theme={theme} onLineNumber={(line) => report({ fileLine: line })} />
        ) : view.kind === 'excerpt' ? (
          <CodeExcerpt {...view.props} theme={theme} />
        ) : view.kind === 'thread' ? (
          <ReviewThread thread={view.thread} />
        ) : null}
      </main>
    </div>
  );
}

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Harness />
    </StrictMode>,
  );
}
