// A test-only page that shows the code views with whatever the browser tests hand it through
// window.codePage (never part of the embedded UI).
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';

import { CodeExcerpt, DiffRenderer, FileRenderer } from '../../src/code';
import type { CodeExcerptProps, DiffRendererProps, FileRendererProps } from '../../src/code';
import { backend } from '../../src/backend/facade';
import { readReviewSession, type ReviewSession } from '../../src/backend/records';
import { ReviewThread } from '../../src/review/ReviewThread';
import type { ReviewThreadData } from '../../src/review/threads';
import '../../src/styles.css';
import { applyTheme, type Theme } from '../../src/theme';
import type { WalkFinding } from '../../src/views/review/walk';
import { Workspace } from '../../src/views/review/Workspace';
import { WritingWorkspace } from '../../src/views/review/WritingWorkspace';
import { buildDecisionMap, type DecisionMap } from '../../src/root/decisions';
import type { Finding } from '../../src/brief/brief';

export type CodePageView =
  | { kind: 'diff'; props: Omit<DiffRendererProps, 'theme' | 'layout' | 'onLineNumberClick' | 'onLineSelected'> }
  // With pickRanges, the file view reports picked ranges rather than line numbers.
  | { kind: 'file'; props: Omit<FileRendererProps, 'theme' | 'onLineNumber' | 'onRange'>; pickRanges?: boolean }
  | { kind: 'excerpt'; props: Omit<CodeExcerptProps, 'theme'> }
  | { kind: 'thread'; thread: ReviewThreadData }
  // The text alone in a <pre>: what the browser needs to paint that much text.
  | { kind: 'pre'; text: string }
  // The review workspace over the application's operations (the fake shell's): the session as
  // the application sends it, and the brief's findings.
  | { kind: 'workspace'; session: unknown; findings: WalkFinding[]; initialChapter?: string; initialFinding?: string }
  // The workspace with its writing side: the shell's decision map is built from the session.
  | { kind: 'writing'; session: unknown; findings: WalkFinding[]; initialChapter?: string; initialFinding?: string }
  | { kind: 'none' };

export interface CodePage {
  show: (view: CodePageView) => void;
  // When the last show was called (performance.now()).
  shownAt: number;
  // What the views reported through their hooks.
  events: unknown[];
  setTheme: (theme: Theme) => void;
  // Holds the colouring's background work on diffs (what is shown is still coloured), and holds
  // its answers on the page (the number held); for tests of what happens meanwhile.
  pauseBackground: (paused: boolean) => Promise<void>;
  holdAnswers: (held: boolean) => Promise<number>;
  // Holds a short diff's wait for its first screen's colours open for as long as they take;
  // releasing ends the waits held, as their time running out would.
  holdFirstScreenWait: (held: boolean) => Promise<void>;
  // Resolves once the colouring has only the background colouring of diffs left.
  coloursSettled: () => Promise<void>;
}

declare global {
  interface Window {
    codePage: CodePage;
  }
}

// The page's colouring, from the code views' own chunk (loaded by them on first use).
const colouring = () => import('../../src/code/colours').then((m) => m.colourService());

const page: CodePage = {
  show: () => {},
  shownAt: 0,
  events: [],
  setTheme: () => {},
  pauseBackground: async (paused) => (await colouring()).pauseBackground(paused),
  holdAnswers: async (held) => (await colouring()).holdAnswers(held),
  holdFirstScreenWait: async (held) => (await import('../../src/code/colour-pool')).holdPrimeWait(held),
  coloursSettled: async () => (await colouring()).settled(),
};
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
    page.setTheme = setTheme;
    document.body.dataset.ready = 'true';
  }, []);
  useEffect(() => applyTheme(document.documentElement, theme), [theme]);

  const report = (event: unknown) => page.events.push(event);
  if (view.kind === 'workspace') return <WorkspaceHarness view={view} theme={theme} />;
  if (view.kind === 'writing') return <WritingHarness view={view} theme={theme} />;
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
          <FileRenderer
            {...view.props}
            theme={theme}
            onLineNumber={(line) => report({ fileLine: line })}
            onRange={view.pickRanges ? (range) => report({ range }) : undefined}
          />
        ) : view.kind === 'excerpt' ? (
          <CodeExcerpt {...view.props} theme={theme} />
        ) : view.kind === 'thread' ? (
          <ReviewThread thread={view.thread} />
        ) : view.kind === 'pre' ? (
          <pre className="code-page-pre">{view.text}</pre>
        ) : null}
      </main>
    </div>
  );
}

// The workspace with the shell's callbacks recorded as events; a synchronised session replaces
// the shown one, as the shell does.
function WorkspaceHarness({ view, theme }: { view: Extract<CodePageView, { kind: 'workspace' }>; theme: Theme }) {
  const [session, setSession] = useState<ReviewSession>(() => readReviewSession(view.session));
  useEffect(() => setSession(readReviewSession(view.session)), [view.session]);
  const report = (event: unknown) => page.events.push(event);
  return (
    <div style={{ height: '100vh' }}>
      <Workspace
        session={session}
        findings={view.findings}
        initialChapter={view.initialChapter ?? ''}
        initialFinding={view.initialFinding ?? ''}
        theme={theme}
        backend={backend}
        onSync={(s) => {
          report({ sync: s.id });
          setSession(s);
        }}
        onBack={() => report('back')}
        onArchive={() => report('archive')}
        onDecision={() => report('decision')}
        extraTabs={[
          { id: 'notes', label: 'Notes', content: <button type="button">Note action</button> },
          { id: 'drafts', label: 'Drafts', content: <textarea aria-label="Draft text" /> },
        ]}
      />
    </div>
  );
}

// The writing workspace with the shell's decision map and callbacks; the map is exposed for the
// tests as window.codePage.events entries and on the body.
function WritingHarness({ view, theme }: { view: Extract<CodePageView, { kind: 'writing' }>; theme: Theme }) {
  const [session, setSession] = useState<ReviewSession>(() => readReviewSession(view.session));
  const [decisions, setDecisions] = useState<DecisionMap>(() => buildDecisionMap(readReviewSession(view.session)));
  const report = (event: unknown) => page.events.push(event);
  return (
    <div style={{ height: '100vh' }}>
      <WritingWorkspace
        session={session}
        findings={view.findings as unknown as Finding[]}
        initialChapter={view.initialChapter ?? ''}
        initialFinding={view.initialFinding ?? ''}
        theme={theme}
        backend={backend}
        decisions={decisions}
        setDecision={(id, d) => {
          report({ decision: id, value: d });
          setDecisions((m) => {
            const next = { ...m };
            if (d) next[id] = d;
            else delete next[id];
            return next;
          });
        }}
        onSync={(s) => {
          report({ sync: s.id, analysisStatus: s.analysisStatus });
          setSession(s);
        }}
        onBack={() => report('back')}
        onArchive={() => report('archive')}
        onApproved={() => report('approved')}
      />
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
