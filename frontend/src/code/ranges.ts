// The line ranges the diff and file views report when the reviewer picks lines to comment on.
import type { DiffSide } from '../backend/types';
import type { DiffColumn } from './focus';

// A picked range: both ends with their side ("LEFT" is the base, "RIGHT" the head).
export interface LineRange {
  startLine: number;
  startSide: DiffSide;
  endLine: number;
  endSide: DiffSide;
}

// The diff renderer's selection: line numbers with the column of each end (an end may carry none).
export interface DiffColumnSelection {
  start: number;
  side?: DiffColumn;
  end: number;
  endSide?: DiffColumn;
}

function sideOfColumn(column: DiffColumn | undefined): DiffSide | undefined {
  if (column === 'deletions') return 'LEFT';
  if (column === 'additions') return 'RIGHT';
  return undefined;
}

// A click on a line number: one line on that side.
export function clickedLineRange(line: number, column: DiffColumn | undefined): LineRange {
  const side = column === 'deletions' ? 'LEFT' : 'RIGHT';
  return { startLine: line, startSide: side, endLine: line, endSide: side };
}

// A finished selection: each end's side comes from its column, else the start's side (which
// defaults to "RIGHT"). Reversed ends on one side are swapped; ends on two sides stay as picked.
export function diffSelectionRange(selection: DiffColumnSelection | null | undefined): LineRange | null {
  if (!selection || !(selection.start >= 1) || !(selection.end >= 1)) return null;
  const startSide = sideOfColumn(selection.side) ?? 'RIGHT';
  const endSide = sideOfColumn(selection.endSide) ?? startSide;
  if (startSide === endSide && selection.start > selection.end) {
    return { startLine: selection.end, startSide, endLine: selection.start, endSide };
  }
  return { startLine: selection.start, startSide, endLine: selection.end, endSide };
}

// A drag over the file view's line numbers, from where it started to where it ended: lower line
// first, on the file's side.
export function fileDragRange(from: number, to: number, side: DiffSide): LineRange {
  const [startLine, endLine] = from <= to ? [from, to] : [to, from];
  return { startLine, startSide: side, endLine, endSide: side };
}
