import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import type { Revision } from '../backend/types';
import { ReviewThread } from '../review/ReviewThread';
import { threadsForPath, threadsOnSide, type ReviewThreadData, type ThreadComment } from '../review/threads';
import type { Theme } from '../theme';
import { CodeLines } from './CodeLines';
import { EmptyState } from './EmptyState';
import { fileFocusSpan, sideForRevision, type CodeFocus } from './focus';
import { languageForPath } from './language';
import { fileDragRange, type LineRange } from './ranges';
import { splitLines } from './text';
import { useTokens } from './useTokens';
import { VirtualCodeLines } from './VirtualCodeLines';

// A file up to this many lines is laid out whole (a few thousand elements); a longer one
// builds only the rows near the viewport.
export const WHOLE_FILE_LINES = 300;

export interface FileRendererProps {
  path: string;
  revision: Revision;
  content: string;
  isBinary?: boolean;
  theme: Theme;
  // The lines to mark and scroll to (the path and revision are the file's own).
  focus?: Pick<CodeFocus, 'startLine' | 'endLine'> | null;
  // The pull request's review comments; the threads of this path on the file's side are shown.
  comments?: readonly ThreadComment[];
  // Given, each line number becomes a button that reports its line.
  onLineNumber?: (line: number) => void;
  // Draws a thread; the read-only thread by default.
  renderThread?: (thread: ReviewThreadData) => ReactNode;
  // Given, line numbers pick ranges: a drag reports its lines (lower first) once the pointer is
  // released or cancelled anywhere; the keyboard reports one line.
  onRange?: (range: LineRange) => void;
}

// A whole file at one revision, highlighted, with the focused lines marked and the first of them
// scrolled to the centre once the content shows.
export function FileRenderer(props: FileRendererProps) {
  const { path, revision, content, isBinary, theme, focus, comments, onLineNumber, renderThread, onRange } = props;
  const lines = useMemo(() => (isBinary ? [] : splitLines(content)), [content, isBinary]);
  const text = useMemo(() => lines.join('\n'), [lines]);
  const highlight = useTokens(isBinary ? '' : text, languageForPath(path));
  const side = sideForRevision(revision);
  const byLine = useMemo(() => {
    const map = new Map<number, ReviewThreadData[]>();
    for (const t of threadsOnSide(threadsForPath(comments ?? [], path), side)) {
      const at = t.root.line!;
      map.set(at, [...(map.get(at) ?? []), t]);
    }
    return map;
  }, [comments, path, side]);
  const marked = fileFocusSpan(focus);
  const drag = useLineDrag(side, onRange);
  const box = useRef<HTMLDivElement>(null);
  const shown = highlight.state !== 'highlighting';

  const whole = lines.length <= WHOLE_FILE_LINES;

  useLayoutEffect(() => {
    if (!shown || !marked || !whole) return;
    box.current?.querySelector(`[data-line="${marked.first}"]`)?.scrollIntoView({ block: 'center' });
  }, [shown, marked?.first, content, whole]);

  if (isBinary) {
    return <EmptyState title="Binary evidence" text="This validated path is binary and has no displayable line context." />;
  }
  if (!shown) return <p className="code-highlighting">Highlighting file…</p>;
  const draw = renderThread ?? ((t: ReviewThreadData) => <ReviewThread thread={t} />);
  const Lines = whole ? CodeLines : VirtualCodeLines;
  return (
    <div ref={box} className="code-file">
      <Lines
        centre={whole ? undefined : marked?.first}
        lines={lines}
        tokens={highlight.state === 'done' ? highlight.tokens : undefined}
        firstLine={1}
        theme={theme}
        marked={marked}
        lineNumberLabel={(n) => `Comment on ${revision} line ${n}`}
        onLineNumber={onRange ? (n) => onRange(fileDragRange(n, n, side)) : onLineNumber}
        onLinePress={onRange ? drag.press : undefined}
        onLineEnter={onRange ? drag.enter : undefined}
        picked={drag.picked}
        below={(n) => {
          const threads = byLine.get(n);
          return threads ? threads.map((t) => <div key={t.root.id}>{draw(t)}</div>) : null;
        }}
      />
    </div>
  );
}

// A drag over line numbers: where it started and where the pointer is; releasing or cancelling
// the pointer anywhere ends it and reports the range. The last range stays marked.
function useLineDrag(side: LineRange['startSide'], onRange: ((range: LineRange) => void) | undefined) {
  const [span, setSpan] = useState<{ from: number; to: number } | null>(null);
  const [dragging, setDragging] = useState(false);
  const current = useRef<{ from: number; to: number } | null>(null);
  const report = useRef(onRange);
  report.current = onRange;
  useEffect(() => {
    if (!dragging) return;
    const end = () => {
      setDragging(false);
      const s = current.current;
      if (s) report.current?.(fileDragRange(s.from, s.to, side));
    };
    document.addEventListener('pointerup', end);
    document.addEventListener('pointercancel', end);
    return () => {
      document.removeEventListener('pointerup', end);
      document.removeEventListener('pointercancel', end);
    };
  }, [dragging, side]);
  const picked = span ? { first: Math.min(span.from, span.to), last: Math.max(span.from, span.to) } : null;
  return {
    picked,
    press: (line: number) => {
      current.current = { from: line, to: line };
      setSpan(current.current);
      setDragging(true);
    },
    enter: (line: number) => {
      if (!dragging || !current.current) return;
      current.current = { ...current.current, to: line };
      setSpan(current.current);
    },
  };
}
