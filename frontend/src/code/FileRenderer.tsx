import { useLayoutEffect, useMemo, useRef, type ReactNode } from 'react';

import type { Revision } from '../backend/types';
import { ReviewThread } from '../review/ReviewThread';
import { threadsForPath, threadsOnSide, type ReviewThreadData, type ThreadComment } from '../review/threads';
import type { Theme } from '../theme';
import { CodeLines } from './CodeLines';
import { EmptyState } from './EmptyState';
import { fileFocusSpan, sideForRevision, type CodeFocus } from './focus';
import { languageForPath } from './language';
import { splitLines } from './text';
import { useTokens } from './useTokens';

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
}

// A whole file at one revision, highlighted, with the focused lines marked and the first of them
// scrolled to the centre once the content shows.
export function FileRenderer({ path, revision, content, isBinary, theme, focus, comments, onLineNumber, renderThread }: FileRendererProps) {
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
  const box = useRef<HTMLDivElement>(null);
  const shown = highlight.state !== 'highlighting';

  useLayoutEffect(() => {
    if (!shown || !marked) return;
    box.current?.querySelector(`[data-line="${marked.first}"]`)?.scrollIntoView({ block: 'center' });
  }, [shown, marked?.first, content]);

  if (isBinary) {
    return <EmptyState title="Binary evidence" text="This validated path is binary and has no displayable line context." />;
  }
  if (!shown) return <p className="code-highlighting">Highlighting file…</p>;
  const draw = renderThread ?? ((t: ReviewThreadData) => <ReviewThread thread={t} />);
  return (
    <div ref={box} className="code-file">
      <CodeLines
        lines={lines}
        tokens={highlight.state === 'done' ? highlight.tokens : undefined}
        firstLine={1}
        theme={theme}
        marked={marked}
        lineNumberLabel={(n) => `Comment on ${revision} line ${n}`}
        onLineNumber={onLineNumber}
        below={(n) => {
          const threads = byLine.get(n);
          return threads ? threads.map((t) => <div key={t.root.id}>{draw(t)}</div>) : null;
        }}
      />
    </div>
  );
}
