// The writing side's rules for notes and drafts: where a draft is anchored, how a place reads,
// the save buttons' labels, the text "Draft comment" starts from, and the composers' limits.
import type { DiffSide } from '../../backend/types';
import type { LineRange } from '../../code/ranges';

// Where a draft is anchored: a path and its last line, with the first line when it is a range.
export interface DraftTarget {
  path: string;
  startLine?: number;
  startSide?: DiffSide;
  line: number;
  side: DiffSide;
}

// A picked range as a draft's target: the start is kept only when the range spans more than
// one line or both sides.
export function draftTarget(path: string, range: LineRange): DraftTarget {
  const target: DraftTarget = { path, line: range.endLine, side: range.endSide };
  if (range.startLine !== range.endLine || range.startSide !== range.endSide) {
    target.startLine = range.startLine;
    target.startSide = range.startSide;
  }
  return target;
}

// Anything with a place: a draft, a published comment, a preview item or a target.
export interface Placed {
  path: string;
  startLine?: number | null;
  startSide?: DiffSide | '' | null;
  line?: number | null;
  side?: DiffSide | '' | null;
}

export const GENERAL_PLACE = 'General review comment';

// "General review comment", the path, "path:12", "path:10–12" or "path:5 LEFT–7 RIGHT".
export function locationText(p: Placed): string {
  if (!p.path) return GENERAL_PLACE;
  if (!p.line) return p.path;
  const start = p.startLine ?? 0;
  if (start > 0 && p.startSide && p.side && p.startSide !== p.side) {
    return `${p.path}:${start} ${p.startSide}–${p.line} ${p.side}`;
  }
  if (start > 0 && start !== p.line) return `${p.path}:${start}–${p.line}`;
  return `${p.path}:${p.line}`;
}

// The target "Edit draft" loads: only a draft with a path, a line and a side has one.
export function targetOfDraft(d: Placed): DraftTarget | null {
  if (!d.path || !d.line || !d.side) return null;
  const target: DraftTarget = { path: d.path, line: d.line, side: d.side };
  if (d.startLine) {
    target.startLine = d.startLine;
    target.startSide = d.startSide || d.side;
  }
  return target;
}

export function noteSaveLabel(editing: boolean): string {
  return `${editing ? 'Update' : 'Save'} note`;
}

// "Save draft", "Save inline draft", "Update draft" or "Update inline draft".
export function draftSaveLabel(editing: boolean, inline: boolean): string {
  return `${editing ? 'Update' : 'Save'}${inline ? ' inline' : ''} draft`;
}

export function draftPlaceholder(target: Placed | null): string {
  return target ? `Comment on ${locationText(target)}…` : 'Write a clear, actionable review comment…';
}

export function previewLabel(n: number): string {
  return `Preview ${n} ${n === 1 ? 'comment' : 'comments'}`;
}

export function draftsCountLabel(n: number): string {
  return `${n} ${n === 1 ? 'draft' : 'drafts'}`;
}

// The finding a draft can be seeded from.
export interface SeedFinding {
  title: string;
  detail: string;
  observations: ReadonlyArray<{ title: string; detail: string }>;
}

// The text "Draft comment" puts into an empty draft; grouped findings list their observations.
// It ends with a blank line, so that what the reviewer types (the caret starts at the end) does
// not run on into the finding's text.
export function draftSeed(f: SeedFinding): string {
  let text = `Please address this review judgment:\n\n${f.title}\n\n${f.detail}`;
  if (f.observations.length > 1) {
    text += `\n\nSupporting observations:\n${f.observations.map((o) => `- ${o.title}: ${o.detail}`).join('\n')}`;
  }
  return `${text}\n\n`;
}

// ---- Text limits counted in code points (a text field's maxLength counts UTF-16 units) ----------

export const RATIONALE_LIMIT = 500;
export const REPLY_LIMIT = 65536;

export function codePointLength(text: string): number {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

// The text cut to at most `limit` code points (a pair of surrogates is never split).
export function clampCodePoints(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let n = 0;
  let end = 0;
  for (const c of text) {
    if (n === limit) break;
    n++;
    end += c.length;
  }
  return text.slice(0, end);
}

export function isBlank(text: string): boolean {
  return text.trim() === '';
}

// ---- The selected drafts --------------------------------------------------------------------

interface DraftLike {
  id: string;
  status: string;
}

// The drafts selected at the start: every comment of the session that is a draft.
export function initialSelection(comments: readonly DraftLike[]): Set<string> {
  return new Set(comments.filter((c) => c.status === 'draft').map((c) => c.id));
}

// The selection with one draft joined or left.
export function withDraft(selection: ReadonlySet<string>, id: string, selected: boolean): Set<string> {
  const next = new Set(selection);
  if (selected) next.add(id);
  else next.delete(id);
  return next;
}

// The selected IDs that are still drafts, in the comments' order (what the previews are asked for).
export function selectedDraftIds(comments: readonly DraftLike[], selection: ReadonlySet<string>): string[] {
  return comments.filter((c) => c.status === 'draft' && selection.has(c.id)).map((c) => c.id);
}
