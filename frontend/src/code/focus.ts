// Which lines a focus reference marks in the diff and in the file view.
import type { DiffSide, Revision } from '../backend/types';

// A cited line range (an evidence reference has this shape).
export interface CodeFocus {
  path: string;
  revision: Revision;
  startLine: number;
  endLine: number;
}

export type DiffLayout = 'unified' | 'split';

// The diff renderer's two columns: the deletions side is the base revision, the additions side
// the head.
export type DiffColumn = 'deletions' | 'additions';

export interface DiffSelection {
  start: number;
  end: number;
  side: DiffColumn;
  endSide: DiffColumn;
}

export function columnForRevision(revision: Revision): DiffColumn {
  return revision === 'base' ? 'deletions' : 'additions';
}

export function columnForSide(side: DiffSide | '' | undefined): DiffColumn {
  return side === 'LEFT' ? 'deletions' : 'additions';
}

// The file view's side: "LEFT" for the base revision, else "RIGHT".
export function sideForRevision(revision: Revision): DiffSide {
  return revision === 'base' ? 'LEFT' : 'RIGHT';
}

function ordered(a: number, b: number): [number, number] {
  return a <= b ? [a, b] : [b, a];
}

// The lines the focus marks in a diff of `path`: only in the unified layout, and only when the
// reference is to that path.
export function diffFocusSelection(
  focus: CodeFocus | null | undefined,
  path: string,
  layout: DiffLayout,
): DiffSelection | null {
  if (!focus || layout !== 'unified' || focus.path !== path || focus.startLine < 1) return null;
  const [start, end] = ordered(focus.startLine, focus.endLine);
  const side = columnForRevision(focus.revision);
  return { start, end, side, endSide: side };
}

// The focused lines of the file view, lower line first (a missing end is the start); null
// without a usable focus.
export function fileFocusSpan(focus: Pick<CodeFocus, 'startLine' | 'endLine'> | null | undefined) {
  if (!focus || focus.startLine < 1) return null;
  const [first, last] = ordered(focus.startLine, focus.endLine >= 1 ? focus.endLine : focus.startLine);
  return { first, last };
}
