import { describe, expect, it } from 'vitest';

import {
  localDateTime,
  threadAnchor,
  threadLocationText,
  threadTitle,
  threadsForPath,
  threadsOnSide,
  type ThreadComment,
} from './threads';

function comment(id: number, extra: Partial<ThreadComment> = {}): ThreadComment {
  return {
    id,
    author: { login: 'octo' },
    body: `comment ${id}`,
    path: 'src/a.ts',
    line: 10,
    side: 'RIGHT',
    createdAt: '2026-01-02T03:04:05Z',
    url: `https://github.com/acme/widgets/pull/7#discussion_r${id}`,
    ...extra,
  };
}

// Each thread as [root ID, reply IDs].
const shape = (comments: ThreadComment[], path = 'src/a.ts') =>
  threadsForPath(comments, path).map((t) => [t.root.id, t.replies.map((r) => r.id)]);

describe('threadsForPath', () => {
  it.each([
    ['roots only, ordered by numeric ID', [comment(30), comment(4), comment(200)], [[4, []], [30, []], [200, []]]],
    [
      'replies join their root in list order',
      [comment(9, { replyToId: 1 }), comment(1), comment(5, { replyToId: 1 })],
      [[1, [9, 5]]],
    ],
    ['a reply whose root is missing becomes a root', [comment(7, { replyToId: 3 }), comment(2)], [[2, []], [7, []]]],
    [
      'replies to a missing root gather under the first reply they answer',
      [comment(7, { replyToId: 3 }), comment(8, { replyToId: 7 })],
      [[7, [8]]],
    ],
    [
      'a reply to a reply joins the thread of its root',
      [comment(1), comment(2, { replyToId: 1 }), comment(3, { replyToId: 2 })],
      [[1, [2, 3]]],
    ],
    ['a reply ID of 0 is no reply', [comment(6, { replyToId: 0 })], [[6, []]]],
    ['answers that loop still end', [comment(1, { replyToId: 2 }), comment(2, { replyToId: 1 })], [[1, []], [2, []]]],
    ['other paths are left out', [comment(1), comment(2, { path: 'src/b.ts' }), comment(3, { path: 'src/b.ts', replyToId: 1 })], [[1, []]]],
    ['no comments', [], []],
  ])('%s', (_, comments, want) => {
    expect(shape(comments)).toEqual(want);
  });
});

describe('threadLocationText', () => {
  it.each([
    ['no line', { line: undefined }, 'Outdated'],
    ['line 0', { line: 0 }, 'Outdated'],
    ['a new line', { line: 4, side: 'RIGHT' }, 'New line 4'],
    ['an old line', { line: 4, side: 'LEFT' }, 'Old line 4'],
    ['no side reads new', { line: 4, side: '' }, 'New line 4'],
    ['a range on the new side', { startLine: 2, line: 5, startSide: 'RIGHT', side: 'RIGHT' }, 'New lines 2–5'],
    ['a range on the old side', { startLine: 2, line: 5, startSide: 'LEFT', side: 'LEFT' }, 'Old lines 2–5'],
    ['a range without a start side', { startLine: 2, line: 5, side: 'LEFT' }, 'Old lines 2–5'],
    ['a range from old to new', { startLine: 2, line: 5, startSide: 'LEFT', side: 'RIGHT' }, 'Old line 2 – new line 5'],
    ['a range from new to old', { startLine: 8, line: 3, startSide: 'RIGHT', side: 'LEFT' }, 'New line 8 – old line 3'],
    ['one line on two sides', { startLine: 5, line: 5, startSide: 'LEFT', side: 'RIGHT' }, 'Old line 5 – new line 5'],
    ['a start equal to the line', { startLine: 5, line: 5, startSide: 'RIGHT', side: 'RIGHT' }, 'New line 5'],
  ] as const)('%s', (_, fields, want) => {
    expect(threadLocationText(comment(1, fields as Partial<ThreadComment>))).toBe(want);
  });
});

describe('a thread', () => {
  it('is titled by its number of messages', () => {
    expect(threadTitle({ root: comment(1), replies: [] })).toBe('Review comment');
    expect(threadTitle({ root: comment(1), replies: [comment(2)] })).toBe('2 messages');
    expect(threadTitle({ root: comment(1), replies: [comment(2), comment(3)] })).toBe('3 messages');
  });

  it.each([
    [{ line: 12, side: 'LEFT' }, { line: 12, side: 'deletions' }],
    [{ line: 12, side: 'RIGHT' }, { line: 12, side: 'additions' }],
    [{ line: 12, side: '' }, { line: 12, side: 'additions' }],
    [{ line: undefined, side: 'RIGHT' }, null],
  ] as const)('with %j is attached at %j', (fields, want) => {
    expect(threadAnchor(comment(1, fields as Partial<ThreadComment>))).toEqual(want);
  });

  it('shows in the file view of its side only, and only with a line', () => {
    const threads = threadsForPath(
      [comment(1, { side: 'LEFT' }), comment(2, { side: 'RIGHT' }), comment(3, { side: '' }), comment(4, { line: undefined })],
      'src/a.ts',
    );
    expect(threadsOnSide(threads, 'LEFT').map((t) => t.root.id)).toEqual([1]);
    expect(threadsOnSide(threads, 'RIGHT').map((t) => t.root.id)).toEqual([2, 3]);
  });
});

describe('localDateTime', () => {
  it('shows a time in local date and time', () => {
    const text = localDateTime('2026-03-04T10:15:00Z', 'en-US');
    const want = new Intl.DateTimeFormat('en-US', { dateStyle: 'medium', timeStyle: 'short' }).format(Date.UTC(2026, 2, 4, 10, 15));
    expect(text).toBe(want);
    expect(text).toContain('2026');
  });

  it.each(['0001-01-01T00:00:00Z', 'not a time', ''])('shows nothing for %j', (time) => {
    expect(localDateTime(time)).toBe('');
  });
});
