import { Virtualizer, getSingularPatch, registerCustomTheme, type VirtualizedFileDiff } from '@pierre/diffs';
import {
  FileDiff,
  VirtualizerContext,
  WorkerPoolContext,
  type DiffLineAnnotation,
  type FileDiffMetadata,
  type FileDiffOptions,
  type PostRenderPhase,
  type SelectedLineRange,
} from '@pierre/diffs/react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { ReviewThread } from '../review/ReviewThread';
import { threadAnchor, threadsForPath, type ReviewThreadData, type ThreadComment } from '../review/threads';
import type { Theme } from '../theme';
import { CodeSkeleton } from './CodeSkeleton';
import { EmptyState } from './EmptyState';
import { diffFocusSelection, type CodeFocus, type DiffColumn, type DiffLayout } from './focus';
import { afterPrimeWait, colourPool, diffCacheKey, primedFirst } from './colour-pool';
import { languageForPath } from './language';
import { scrollRootOf } from './scroll';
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
    // The key keeps what was coloured for this patch, and for this patch only.
    const lang = languageForPath(path);
    return { ...diff, lang, cacheKey: diffCacheKey(lang, patch) };
  } catch {
    return null;
  }
}

// Whether the diff may be shown: a short one once its first screen is coloured, or once
// PRIME_WAIT_MS have passed (it is then shown plain and coloured when its colours come); any
// other at once, its rows plain until the rows shown are coloured.
function useShown(diff: FileDiffMetadata | null): boolean {
  const wait = !!diff && primedFirst(diff) && !colourPool().getDiffResultCache(diff);
  const [ready, setReady] = useState<FileDiffMetadata | null>(null);
  useEffect(() => {
    if (!wait || !diff) return;
    let current = true;
    const show = () => current && setReady(diff);
    const endWait = afterPrimeWait(show);
    void colourPool().primeDiffHighlightCache(diff).then(show);
    return () => {
      current = false;
      endWait();
    };
  }, [wait, diff]);
  return !wait || ready === diff;
}

// Whether the scroll root shows the span at its centre, or as near to it as its height allows.
function centred(root: HTMLElement | Document | undefined, span: { top: number; height: number }): boolean {
  if (!root) return true;
  const box = root instanceof Document ? root.documentElement : root;
  const top = root instanceof Document ? window.scrollY : root.scrollTop;
  const height = root instanceof Document ? window.innerHeight : root.clientHeight;
  const wanted = Math.max(0, Math.min(span.top - (height - span.height) / 2, box.scrollHeight - height));
  return Math.abs(wanted - top) < 2;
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
  const ready = useShown(fileDiff);
  const annotations = useMemo<ThreadAnnotation[]>(() => {
    const list: ThreadAnnotation[] = [];
    for (const thread of threadsForPath(comments ?? [], path)) {
      const at = threadAnchor(thread.root);
      if (at) list.push({ side: at.side, lineNumber: at.line, metadata: thread });
    }
    return list;
  }, [comments, path]);
  const selection = useMemo(() => diffFocusSelection(focus, path, layout), [focus, path, layout]);

  // Only the rows near the viewport are built: the renderer's virtualiser watches the view's
  // scroll root (found once the view is in the page) and keeps far rows as placeholders of
  // their height. Whatever concerns a far row goes through the renderer, never the DOM.
  const [virtualizer] = useState(() => new Virtualizer());
  const resized = useRef<ResizeObserver | null>(null);

  // The first focused line is brought to the centre once for each focus, layout and diff; the
  // renderer places the line, built or not, and follows its measured height as rows come in.
  const wanted = useMemo(() => (selection && fileDiff ? { ...selection, layout, fileDiff } : null), [selection, layout, fileDiff]);
  const want = useRef(wanted);
  want.current = wanted;
  const asked = useRef<typeof wanted>(null);
  const shown = useRef<{ host: HTMLElement; instance: VirtualizedFileDiff<ReviewThreadData> } | null>(null);
  const centreFocus = useCallback(() => {
    const s = want.current;
    const at = shown.current;
    if (!s || !at || asked.current === s) return;
    asked.current = s;
    const span = () => {
      const line = at.instance.getLinePosition(s.start, s.side);
      return line ? { top: virtualizer.getOffsetInScrollContainer(at.host) + line.top, height: line.height } : undefined;
    };
    virtualizer.scrollSpanIntoView({
      align: 'center',
      resolveSpan: span,
      // The view may settle before the page is tall enough to centre the line (its rows are
      // still coming in): the next render asks again, until the line sits where it can.
      onDone: (result) => {
        const line = span();
        if (result !== 'settled' || !line || asked.current !== s) return;
        // Until the view is as tall as its rows, the line lies past its end.
        const bottom = virtualizer.getOffsetInScrollContainer(at.host) + at.host.getBoundingClientRect().height;
        if (line.top + line.height > bottom || !centred(virtualizer.getRoot(), line)) asked.current = null;
      },
    });
  }, [virtualizer]);
  const rendered = useCallback(
    (host: HTMLElement, instance: unknown, phase: PostRenderPhase) => {
      if (phase === 'unmount') {
        shown.current = null;
        return;
      }
      shown.current = { host, instance: instance as VirtualizedFileDiff<ReviewThreadData> };
      centreFocus();
    },
    [centreFocus],
  );
  useLayoutEffect(centreFocus, [wanted, centreFocus]);
  // A change of the view's height (rows measured, placeholders sized) may let a focus be
  // centred that could not be before.
  const attach = useCallback(
    (box: HTMLDivElement | null) => {
      resized.current?.disconnect();
      resized.current = null;
      if (!box) {
        virtualizer.cleanUp();
        return;
      }
      virtualizer.setup(scrollRootOf(box));
      resized.current = new ResizeObserver(() => centreFocus());
      resized.current.observe(box);
    },
    [virtualizer, centreFocus],
  );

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
      onPostRender: rendered,
    }),
    [theme, layout, onLineNumberClick, onLineSelected, rendered],
  );

  if (!fileDiff) return <NoTextualChanges />;
  if (!ready) return <CodeSkeleton />;
  const draw = renderThread ?? ((t: ReviewThreadData) => <ReviewThread thread={t} />);
  return (
    <div ref={attach} className="code-diff-box">
      <WorkerPoolContext.Provider value={colourPool()}>
        <VirtualizerContext.Provider value={virtualizer}>
          <FileDiff<ReviewThreadData>
            className="code-diff"
            fileDiff={fileDiff}
            options={options}
            lineAnnotations={annotations}
            selectedLines={selection}
            renderAnnotation={(a) => (a.metadata ? draw(a.metadata) : null)}
          />
        </VirtualizerContext.Provider>
      </WorkerPoolContext.Provider>
    </div>
  );
}
