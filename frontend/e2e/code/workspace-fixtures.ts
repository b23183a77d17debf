// A reviewed pull request for the workspace's browser tests: a session as the application sends
// it (the page reads it leniently, so members the workspace does not read are left out), the
// brief's findings of its analysis, and the files and diffs the fake operations answer with.
import type { WalkFinding } from '../../src/views/review/walk';
import { modifiedPatch, reviewComment } from './fixtures';

export const HOSTILE = '<img src=x onerror="window.__pwned=1"></style><script>window.__pwned=2</script>';

type Ref = { id: string; path: string; revision: 'base' | 'head'; startLine: number; endLine: number; validationStatus: string; validationMessage?: string };

export const ref = (path: string, startLine: number, endLine: number, extra: Partial<Ref> = {}): Ref => ({
  id: `${path}:${startLine}`,
  path,
  revision: 'head',
  startLine,
  endLine,
  validationStatus: 'valid',
  validationMessage: '',
  ...extra,
});

export const A_LINES = Array.from({ length: 12 }, (_, i) => `export const a${i + 1} = ${i + 1};`);
export const B_LINES = Array.from({ length: 8 }, (_, i) => `export const b${i + 1} = "${i + 1}";`);
export const fileContent = (path: string, revision: 'base' | 'head', lines: string[]) => ({
  path,
  revision,
  content: lines.join('\n') + '\n',
  isBinary: false,
  lineCount: lines.length,
});

export const aPatch = modifiedPatch('src/a.ts', {
  start: 1,
  before: ['export const a1 = 1;'],
  changes: [['export const a2 = 0;', 'export const a2 = 2;']],
  after: ['export const a3 = 3;'],
});
export const bPatch = modifiedPatch('src/b.ts', {
  start: 1,
  changes: [['export const b1 = "0";', 'export const b1 = "1";']],
  after: ['export const b2 = "2";'],
});
export const diffFile = (path: string, patch: string, extra: Record<string, unknown> = {}) => ({
  file: { path, previousPath: '', status: 'modified', additions: 1, deletions: 1, isBinary: false },
  hunks: patch ? [{ header: '@@', oldStart: 1, oldLines: 3, newStart: 1, newLines: 3, lines: [] }] : [],
  patch,
  ...extra,
});

export const changedFiles = [
  { path: 'src/a.ts', previousPath: '', status: 'modified', additions: 1, deletions: 1, isBinary: false },
  { path: 'src/b.ts', previousPath: '', status: 'modified', additions: 1, deletions: 1, isBinary: false },
];

const symbols = Array.from({ length: 8 }, (_, i) => ({ path: 'src/a.ts', name: `symbol${i + 1}`, evidence: [ref('src/a.ts', i + 1, i + 1)] }));

export const chapters = [
  {
    id: 'c1',
    order: 1,
    title: 'Parsing',
    description: 'How the parser reads its input.',
    purpose: 'Check the new number rule.',
    status: 'inProgress',
    evidence: [ref('src/a.ts', 2, 3)],
    files: [{ path: 'src/a.ts', description: '', validationStatus: 'valid' }],
    symbols,
    behavioralChanges: [{ id: 'b1', summary: 'a2 is now 2', before: 'zero', after: 'two', evidence: [ref('src/a.ts', 2, 2)] }],
    risks: [{ id: 'r1', title: 'Off by one', description: 'The counter may skip a line.', level: 'high', evidence: [ref('src/a.ts', 2, 3)] }],
    facts: [{ id: 'f1', kind: 'fact', text: 'The constant changed.', evidence: [ref('src/a.ts', 1, 2)] }],
    inferences: [
      { id: 'i1', kind: 'inference', text: 'Callers expect 2.', evidence: [ref('src/a.ts', 11, 12)] },
      { id: 'i2', kind: 'inference', text: 'Nothing else moved.', evidence: [] },
    ],
    unknowns: [
      { id: 'u1', kind: 'unknown', text: 'Is the old value stored?', evidence: [ref('src/a.ts', 9, 9, { validationStatus: 'invalid', validationMessage: 'line 9 is not in the head revision' })] },
      { id: 'u2', kind: 'unknown', text: 'Who else reads a2?', evidence: [] },
    ],
    relatedTests: [{ id: 't1', path: 'src/a_test.ts', description: 'Covers a2.', relationship: 'valid', evidence: [] }],
    suggestedQuestions: [{ id: 'q1', text: 'Why two?', rationale: 'The value looks arbitrary.', evidence: [] }],
  },
  {
    id: 'c2',
    order: 2,
    title: 'Storage',
    description: '',
    purpose: 'Where values are kept.',
    status: 'notReviewed',
    evidence: [],
    files: [{ path: 'src/b.ts', description: '', validationStatus: 'valid' }],
    symbols: [],
    behavioralChanges: [],
    risks: [],
    facts: [],
    inferences: [],
    unknowns: [],
    relatedTests: [],
    suggestedQuestions: [],
  },
];

export const findings: WalkFinding[] = [
  {
    id: 'risk:r1',
    title: 'Off by one',
    detail: `The counter may skip a line. ${HOSTILE}`,
    kind: 'risk',
    riskLevel: 'high',
    evidence: [ref('src/a.ts', 2, 3), ref('src/a.ts', 1, 1, { revision: 'base', validationStatus: 'invalid' })],
    chapterId: 'c1',
    observations: [],
  } as unknown as WalkFinding,
  {
    id: 'unknown:u9',
    title: 'Is b stored?',
    detail: 'The analysis could not establish this from the available repository evidence.',
    kind: 'unknown',
    evidence: [ref('src/b.ts', 1, 2)],
    chapterId: 'c2',
    observations: [],
  } as unknown as WalkFinding,
  {
    id: 'judgment:j1',
    title: 'Values drift',
    detail: 'Two constants changed together.',
    kind: 'risk',
    riskLevel: 'medium',
    evidence: [],
    chapterId: 'c2',
    observations: [
      { id: 'observation:j1:o1', title: 'a2 moved', detail: 'From 0 to 2.', evidence: [], chapterId: 'c1' },
      { id: 'observation:j1:o2', title: 'b1 moved', detail: 'From 0 to 1.', evidence: [], chapterId: 'c2' },
    ],
  } as unknown as WalkFinding,
];

export const comments = [
  reviewComment(101, { path: 'src/a.ts', line: 2, side: 'RIGHT', body: `Is this right? ${HOSTILE}` }),
  reviewComment(102, { path: 'src/a.ts', line: 1, side: 'LEFT', body: 'Old value' }),
  reviewComment(103, { path: 'src/a.ts', line: undefined, body: 'Outdated note' }),
  reviewComment(104, { path: 'src/b.ts', line: 1, body: 'On b' }),
  reviewComment(105, { path: 'src/a.ts', line: 3, body: 'Third on a' }),
];

export function session(extra: Record<string, unknown> = {}) {
  return {
    id: 's1',
    pullRequest: {
      ref: { repository: { host: 'github.com', owner: 'acme', name: 'widgets' }, number: 7 },
      title: 'Tighten the parser',
      baseRef: 'main',
      headRef: 'feature/parser',
      reviews: [
        { id: 1, author: { login: 'lead' }, state: 'COMMENTED', body: `Please look at a. ${HOSTILE}`, url: 'https://github.com/acme/widgets/pull/7#pullrequestreview-1' },
        { id: 2, author: { login: 'bot' }, state: 'APPROVED', body: '  ', url: '' },
      ],
      reviewComments: comments,
    },
    analysis: { summary: 'Parser change', chapters },
    chapters: [{ chapterId: 'c1', status: 'needsClarification', updatedAt: '2026-01-01T00:00:00Z' }],
    comments: [{ id: 'd1', sessionId: 's1', kind: 'general', body: 'draft', status: 'draft' }],
    isStale: false,
    ...extra,
  };
}

// A draft comment of the session, and a publish preview of one general draft.
export const draft = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  sessionId: 's1',
  chapterId: 'c1',
  kind: 'general',
  body: `Body of ${id}`,
  path: '',
  startSide: '',
  side: '',
  status: 'draft',
  ...extra,
});

export const publishPreview = (event: string) => ({
  token: `tok-${event}`,
  digest: 'dig',
  repository: 'acme/widgets',
  number: 7,
  headSha: 'abc',
  items: [{ draftId: 'd1', kind: 'general', body: 'Body of d1', path: '', startSide: '', side: '' }],
  event,
  expiresAt: '',
});
