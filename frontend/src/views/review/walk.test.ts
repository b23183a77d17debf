import { describe, expect, it } from 'vitest';

import type { EvidenceReference, PullRequestReview, PullRequestReviewComment } from '../../backend/records';
import {
  chapterState,
  currentChapter,
  currentFinding,
  defaultPath,
  diffPath,
  evidenceSupportText,
  existingDiscussion,
  findingKindText,
  findingOriginText,
  positionText,
  tabForKey,
  togglesFocusMode,
  walkPosition,
  whyThisMatters,
  type WalkFinding,
} from './walk';

const ref = (path: string, validationStatus: EvidenceReference['validationStatus'] = 'valid'): EvidenceReference => ({
  id: path,
  path,
  revision: 'head',
  startLine: 1,
  endLine: 2,
  symbol: '',
  validationStatus,
  validationMessage: '',
});

const finding = (id: string, chapterId: string, extra: Partial<WalkFinding> = {}): WalkFinding => ({
  id,
  title: id,
  detail: '',
  kind: 'risk',
  riskLevel: 'high',
  evidence: [],
  chapterId,
  observations: [],
  ...extra,
});

const findings = [finding('risk:a', 'c1'), finding('risk:b', 'c2'), finding('unknown:c', 'c2', { kind: 'unknown' })];
const chapters = [
  { id: 'c1', files: [{ path: 'one.ts' }] },
  { id: 'c2', files: [] },
  { id: 'c3', files: [{ path: '' }, { path: 'three.ts' }] },
];

describe('the current finding and chapter', () => {
  it.each([
    ['the current ID', 'risk:b', 'c1', 'risk:b', 'c2'],
    ['the requested chapter when the ID is unknown', 'gone', 'c2', 'risk:b', 'c2'],
    ['the requested chapter when no ID is set', '', 'c2', 'risk:b', 'c2'],
    ['the first finding when neither matches', 'gone', 'c9', 'risk:a', 'c1'],
    ['the first finding without a request', '', '', 'risk:a', 'c1'],
  ])('follows %s', (_, id, chapter, wantFinding, wantChapter) => {
    const f = currentFinding(findings, id, chapter);
    expect(f?.id).toBe(wantFinding);
    expect(currentChapter(chapters, f, chapter)?.id).toBe(wantChapter);
  });

  it.each([
    ['the requested chapter', 'c3', 'c3'],
    ['the first chapter for an unknown request', 'c9', 'c1'],
    ['the first chapter without a request', '', 'c1'],
  ])('without findings takes %s', (_, chapter, want) => {
    expect(currentFinding([], 'x', chapter)).toBeNull();
    expect(currentChapter(chapters, null, chapter)?.id).toBe(want);
  });

  it('takes the requested chapter when the finding has no chapter of its own', () => {
    expect(currentChapter(chapters, finding('risk:z', ''), 'c3')?.id).toBe('c3');
    expect(currentChapter(chapters, finding('risk:z', 'gone'), '')?.id).toBe('c1');
    expect(currentChapter([], finding('risk:z', 'c1'), 'c1')).toBeNull();
  });

  it('walks the neighbours with the position text', () => {
    const at = (i: number) => walkPosition(findings, findings[i])!;
    expect([at(0).previous, at(0).next?.id, positionText(at(0))]).toEqual([null, 'risk:b', '1 of 3']);
    expect([at(1).previous?.id, at(1).next?.id, positionText(at(1))]).toEqual(['risk:a', 'unknown:c', '2 of 3']);
    expect([at(2).previous?.id, at(2).next, positionText(at(2))]).toEqual(['risk:b', null, '3 of 3']);
    expect(walkPosition(findings, null)).toBeNull();
  });
});

describe('the paths a finding opens', () => {
  it.each([
    ['the first evidence path', finding('f', 'c1', { evidence: [ref('a.ts'), ref('b.ts')] }), chapters[0], 'a.ts'],
    ["the chapter's first file without evidence", finding('f', 'c1'), chapters[0], 'one.ts'],
    ['a named file after an empty one', finding('f', 'c3'), chapters[2], 'three.ts'],
    ['nothing without either', finding('f', 'c2'), chapters[1], ''],
    ['the chapter without a finding', null, chapters[0], 'one.ts'],
  ])('defaults to %s', (_, f, chapter, want) => {
    expect(defaultPath(f, chapter)).toBe(want);
  });

  it.each([
    ['the selected path', 'picked.ts', chapters[0], [{ path: 'x.ts' }], 'picked.ts'],
    ["the chapter's first file", '', chapters[0], [{ path: 'x.ts' }], 'one.ts'],
    ['the first changed file', '', chapters[1], [{ path: 'x.ts' }], 'x.ts'],
    ['nothing', '', null, [], ''],
  ])('opens the diff of %s', (_, selected, chapter, changed, want) => {
    expect(diffPath(selected, chapter, changed)).toBe(want);
  });
});

describe('the finding panel texts', () => {
  it.each([
    [{ kind: 'risk', riskLevel: 'high' }, 'High risk', 'This could materially'],
    [{ kind: 'risk', riskLevel: 'critical' }, 'Critical risk', 'This could materially'],
    [{ kind: 'risk', riskLevel: 'medium' }, 'Medium risk', 'This tradeoff can affect'],
    [{ kind: 'risk', riskLevel: 'low' }, 'Low risk', 'This tradeoff can affect'],
    [{ kind: 'risk', riskLevel: '' }, 'Unrated risk', 'This tradeoff can affect'],
    [{ kind: 'risk' }, 'Unrated risk', 'This tradeoff can affect'],
    [{ kind: 'unknown' }, 'Unresolved uncertainty', 'The available repository evidence did not resolve this.'],
  ])('%o reads %s', (f, kind, why) => {
    expect(findingKindText(f)).toBe(kind);
    expect(whyThisMatters(f)).toMatch(new RegExp(`^${why}`));
  });

  it('names the observations of a grouped finding, else the chapter', () => {
    const obs = { id: 'o', title: '', detail: '', evidence: [], chapterId: '' };
    expect(findingOriginText({ observations: [obs, obs] }, 'Parsing')).toBe('2 observations');
    expect(findingOriginText({ observations: [obs] }, 'Parsing')).toBe('From “Parsing”');
  });

  it.each([
    [['valid', 'valid'], 'Code references validated'],
    [['valid', 'invalid'], 'Some code references validated'],
    [['invalid', 'unverified'], 'No validated code reference'],
    [[], 'No validated code reference'],
  ] as const)('support of %o: %s', (statuses, word) => {
    expect(evidenceSupportText(statuses.map((s) => ref('a', s)))).toBe(
      `${word}. Open the surrounding code only when you need to challenge the agent’s assessment.`,
    );
  });

  it('lists reviews with a body, then comments on the cited paths, the last four', () => {
    const review = (id: number, body: string) => ({ id, body }) as PullRequestReview;
    const comment = (id: number, path: string) => ({ id, path }) as PullRequestReviewComment;
    const f = finding('f', 'c1', { evidence: [ref('a.ts'), ref('b.ts')] });
    const ids = (reviews: PullRequestReview[], comments: PullRequestReviewComment[]) =>
      existingDiscussion(reviews, comments, f).map((e) => (e.kind === 'review' ? `r${e.review.id}` : `c${e.comment.id}`));
    expect(ids([review(1, 'looks fine'), review(2, '  ')], [comment(3, 'a.ts'), comment(4, 'other.ts')])).toEqual(['r1', 'c3']);
    expect(ids([review(1, 'x'), review(2, 'y')], [comment(3, 'a.ts'), comment(4, 'b.ts'), comment(5, 'a.ts')])).toEqual([
      'r2',
      'c3',
      'c4',
      'c5',
    ]);
    expect(ids([], [comment(4, 'other.ts')])).toEqual([]);
  });
});

describe('the chapter state', () => {
  it.each([
    ['the progress entry', [{ chapterId: 'c1', status: 'blocked', updatedAt: '' }], 'reviewed', 'blocked'],
    ["the chapter's own status without one", [{ chapterId: 'c2', status: 'blocked', updatedAt: '' }], 'inProgress', 'inProgress'],
    ['not reviewed when neither is set', [], '', 'notReviewed'],
  ] as const)('shows %s', (_, progress, status, want) => {
    expect(chapterState(progress as never, { id: 'c1', status: status as never })).toBe(want);
  });
});

describe('the tools panel keys', () => {
  it.each([
    ['ArrowRight', 0, 1],
    ['ArrowRight', 2, 0],
    ['ArrowLeft', 0, 2],
    ['ArrowLeft', 2, 1],
    ['Home', 2, 0],
    ['End', 0, 2],
    ['ArrowDown', 1, null],
  ])('%s from tab %i goes to %s', (key, from, want) => {
    expect(tabForKey(key, from, 3)).toBe(want);
  });
});

describe('the focus-mode key', () => {
  const plain = { ctrlKey: false, altKey: false, metaKey: false };
  const body = { tagName: 'BODY', closest: () => null };
  it.each([
    ['f', plain, body, true],
    ['F', plain, body, true],
    ['g', plain, body, false],
    ['f', { ...plain, ctrlKey: true }, body, false],
    ['f', { ...plain, altKey: true }, body, false],
    ['F', { ...plain, metaKey: true }, body, false],
    ['f', plain, { tagName: 'INPUT' }, false],
    ['f', plain, { tagName: 'textarea' }, false],
    ['f', plain, { tagName: 'SELECT' }, false],
    ['f', plain, { tagName: 'DIV', isContentEditable: true }, false],
    ['f', plain, { tagName: 'BUTTON', closest: (s: string) => (s.includes('combobox') ? {} : null) }, false],
    ['f', plain, null, true],
  ])('%s with %o on %o toggles: %s', (key, mods, target, want) => {
    expect(togglesFocusMode({ key, ...mods }, target)).toBe(want);
  });
});
