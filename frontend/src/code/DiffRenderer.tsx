import { getSingularPatch, registerCustomTheme } from '@pierre/diffs';
import {
  FileDiff,
  type DiffLineAnnotation,
  type FileDiffMetadata,
  type FileDiffOptions,
  type PostRenderPhase,
  type SelectedLineRange,
} from '@pierre/diffs/react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { ReviewThread } from '../review/ReviewThread';
import { threadAnchor, threadsForPath, type ReviewThreadData, type ThreadComment } from '../review/threads';
import type { Theme } from '../theme';
import { CodeSkeleton } from './CodeSkeleton';
import { EmptyState } from './EmptyState';
import { diffFocusSelection, type CodeFocus, type DiffColumn, type DiffLayout } from './focus';
import { grammarPrepared, prepareGrammar } from './highlighter';
import { languageForPath } from './language';
import { exceedsCharacterLimit } from './text';
import { CODE_THEMES, loadDarkTheme, loadLightTheme } from './themes';

registerCustomTheme(CODE_THEMES.light, loadLightTheme);
registerCustomTheme(CODE_THEMES.dark, loadDarkTheme);

// A line range as the renderer reports it: line numbers with their column.
export type DiffLineSelection = SelectedLineRange;

export interface DiffRendererProps {
  path: string;
  // The unified patch text of the one file.
  patch: string;
  isBinary?: boolean;
  // The number of hunks the application parsed; 0 means the change has no textual hunk.
  hunkCount?: number;
  layout: DiffLayout;
  theme: Theme;
  focus?: CodeFocus | null;
  // The pull request's review comments; the threads of this path are attached to their lines.
  comments?: readonly ThreadComment[];
  // Hooks for picking lines: a click on a line number, and the end of a selection.
  onLineNumberClick?: (line: number, column: DiffColumn) => void;
  onLineSelected?: (range: DiffLineSelection | null) => void;
  // Draws a thread; the read-only thread by default.
  renderThread?: (thread: ReviewThreadData) => ReactNode;
}

type ThreadAnnotation = DiffLineAnnotation<ReviewThreadData>;

function parse(patch: string, path: string): FileDiffMetadata | null {
  try {
    const diff = getSingularPatch(patch);
    if (diff.hunks.length === 0) return null;
    // The renderer would choose by its own table of names; the page ships only its own grammars.
    return { ...diff, lang: languageForPath(path) };
  } catch {
    return null;
  }
}

// The first lines of each side, for compiling the grammar ahead of the renderer.
const SAMPLE_LINES = 40;
function samplesOf(diff: FileDiffMetadata): string[] {
  const sample = (lines: string[]) => lines.slice(0, SAMPLE_LINES).map((l) => l.replace(/\r?\n$/, '')).join('\n');
  return [sample(diff.deletionLines), sample(diff.additionLines)].filter((s) => s !== '');
}

// Whether the diff's grammar is ready for the renderer, compiling it first when it is not.
function useGrammar(diff: FileDiffMetadata | null): boolean {
  const language = diff?.lang ?? 'text';
  const [done, setDone] = useState<string | null>(null);
  const ready = grammarPrepared(language) || done === language;
  useEffect(() => {
    if (ready || !diff) return;
    let current = true;
    void prepareGrammar(language, samplesOf(diff)).then(() => current && setDone(language));
    return () => {
      current = false;
    };
  }, [ready, diff, language]);
  return ready;
}

function NoTextualChanges() {
  return <EmptyState title="No textual changes" text="The file metadata changed without a displayable text hunk." />;
}

// One changed file's patch: a binary file, a change without hunks and a patch over the size
// limit each get their own notice; anything else is laid out by the diff renderer.
export function DiffRenderer(props: DiffRendererProps) {
  const { patch, isBinary, hunkCount } = props;
  if (isBinary) {
    return <EmptyState title="Binary file" text="Tamberlow cannot render a textual diff for this file." />;
  }
  if (patch.trim() === '' || hunkCount === 0) return <NoTextualChanges />;
  if (exceedsCharacterLimit(patch)) {
    return (
      <EmptyState
        alert
        title="Diff too large to display"
        text="This patch exceeds Tamberlow's 512K-character interactive rendering limit. Review it with local Git tooling instead."
      />
    );
  }
  return <PatchView {...props} />;
}

function PatchView({ path, patch, layout, theme, focus, comments, onLineNumberClick, onLineSelected, renderThread }: DiffRendererProps) {
  const fileDiff = useMemo(() => parse(patch, path), [patch, path]);
  const grammarReady = useGrammar(fileDiff);
  const annotations = useMemo<ThreadAnnotation[]>(() => {
    const list: ThreadAnnotation[] = [];
    for (const thread of threadsForPath(comments ?? [], path)) {
      const at = threadAnchor(thread.root);
      if (at) list.push({ side: at.side, lineNumber: at.line, metadata: thread });
    }
    return list;
  }, [comments, path]);
  const selection = useMemo(() => diffFocusSelection(focus, path, layout), [focus, path, layout]);
  const first = useRef(selection);
  first.current = selection;

  // After each render the first focused line is brought to the centre of the view. The
  // renderer's rows carry their line number (a context row its old one as data-alt-line).
  const centreFocus = useCallback((host: HTMLElement, _instance: unknown, phase: PostRenderPhase) => {
    const s = first.current;
    if (!s || phase === 'unmount') return;
    const root: ParentNode = host.shadowRoot ?? host;
    const selector =
      s.side === 'deletions'
        ? `[data-line="${s.start}"][data-line-type="change-deletion"], [data-alt-line="${s.start}"][data-line-type^="context"]`
        : `[data-line="${s.start}"][data-line-type="change-addition"], [data-line="${s.start}"][data-line-type^="context"]`;
    root.querySelector(selector)?.scrollIntoView({ block: 'center' });
  }, []);

  const options = useMemo<FileDiffOptions<ReviewThreadData, undefined>>(
    () => ({
      theme: CODE_THEMES,
      themeType: theme,
      diffStyle: layout,
      diffIndicators: 'bars',
      lineDiffType: 'word',
      overflow: 'scroll',
      disableFileHeader: true,
      hunkSeparators: 'metadata',
      lineHoverHighlight: 'number',
      enableLineSelection: true,
      onLineNumberClick: onLineNumberClick
        ? (e) => onLineNumberClick(e.lineNumber, e.annotationSide as DiffColumn)
        : undefined,
      onLineSelected,
      onPostRender: centreFocus,
    }),
    [theme, layout, onLineNumberClick, onLineSelected, centreFocus],
  );

  if (!fileDiff) return <NoTextualChanges />;
  if (!grammarReady) return <CodeSkeleton />;
  const draw = renderThread ?? ((t: ReviewThreadData) => <ReviewThread thread={t} />);
  return (
    <FileDiff<ReviewThreadData>
      className="code-diff"
      fileDiff={fileDiff}
      options={options}
      lineAnnotations={annotations}
      selectedLines={selection}
      renderAnnotation={(a) => (a.metadata ? draw(a.metadata) : null)}
      disableWorkerPool
    />
  );
}
