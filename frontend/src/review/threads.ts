// Review threads of a pull request's existing review comments, and the texts of a thread's
// header.
import type { DiffSide } from '../backend/types';

// The fields of a pull request review comment that threads read.
export interface ThreadComment {
  id: number;
  replyToId?: number;
  author: { login: string };
  body: string;
  path: string;
  startLine?: number;
  line?: number;
  startSide?: DiffSide | '';
  side?: DiffSide | '';
  createdAt: string;
  url: string;
}

export interface ReviewThreadData<C extends ThreadComment = ThreadComment> {
  root: C;
  replies: C[];
}

// The threads of one path. A comment without replyToId is a root; a reply joins the thread of
// the comment it answers (in list order), and a reply whose root is not in the list becomes a
// root of its own. Threads come in ascending root ID.
export function threadsForPath<C extends ThreadComment>(comments: readonly C[], path: string): ReviewThreadData<C>[] {
  const onPath = comments.filter((c) => c.path === path);
  const byId = new Map<number, C>();
  for (const c of onPath) if (!byId.has(c.id)) byId.set(c.id, c);

  // The root a comment's chain of answers leads to; a chain that loops ends at the first repeat.
  const rootOf = (comment: C): C => {
    const seen = new Set<number>();
    let current = comment;
    while (current.replyToId !== undefined && current.replyToId !== 0 && !seen.has(current.id)) {
      seen.add(current.id);
      const parent = byId.get(current.replyToId);
      if (!parent) break;
      current = parent;
    }
    return current;
  };

  const threads = new Map<C, ReviewThreadData<C>>();
  for (const c of onPath) {
    const root = rootOf(c);
    let thread = threads.get(root);
    if (!thread) {
      thread = { root, replies: [] };
      threads.set(root, thread);
    }
    if (c !== root) thread.replies.push(c);
  }
  return [...threads.values()].sort((a, b) => a.root.id - b.root.id);
}

function sideWord(side: DiffSide | '' | undefined): 'Old' | 'New' {
  return side === 'LEFT' ? 'Old' : 'New';
}

// Where a thread's root sits: "Outdated" without a line, "New line 4", "Old lines 2–5", or
// "Old line 2 – new line 5" for a range across sides.
export function threadLocationText(root: ThreadComment): string {
  if (root.line === undefined || root.line <= 0) return 'Outdated';
  const endSide = sideWord(root.side);
  const start = root.startLine;
  const startSide = root.startSide ? sideWord(root.startSide) : endSide;
  if (start !== undefined && start > 0 && startSide !== endSide) {
    return `${startSide} line ${start} – ${endSide.toLowerCase()} line ${root.line}`;
  }
  if (start !== undefined && start > 0 && start !== root.line) return `${endSide} lines ${start}–${root.line}`;
  return `${endSide} line ${root.line}`;
}

// "Review comment" for one message, else "{n} messages".
export function threadTitle(thread: ReviewThreadData): string {
  const n = 1 + thread.replies.length;
  return n === 1 ? 'Review comment' : `${n} messages`;
}

// Where a thread is attached in the diff: under its root's line, on the deletions side for
// "LEFT" and the additions side otherwise; null for a root without a line.
export function threadAnchor(root: ThreadComment): { line: number; side: 'deletions' | 'additions' } | null {
  if (root.line === undefined || root.line <= 0) return null;
  return { line: root.line, side: root.side === 'LEFT' ? 'deletions' : 'additions' };
}

// The threads the file view shows under a line: roots with a line on the view's side (a root
// without a side counts as "RIGHT").
export function threadsOnSide<C extends ThreadComment>(threads: readonly ReviewThreadData<C>[], side: DiffSide) {
  return threads.filter((t) => t.root.line !== undefined && t.root.line > 0 && (t.root.side || 'RIGHT') === side);
}

// A time as local date and time ("Mar 4, 2026, 10:15 AM" in English); empty for a time that
// does not parse or is GitHub's zero time.
export function localDateTime(time: string, locale?: string): string {
  const ms = Date.parse(time);
  if (Number.isNaN(ms) || new Date(ms).getUTCFullYear() <= 1) return '';
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(ms);
}
