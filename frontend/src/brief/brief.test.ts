import { describe, expect, it } from 'vitest';

import { readAnalysisCoverage, readReviewAnalysis, type AnalysisCoverage } from '../backend/records';
import type { DecisionMap } from '../root/decisions';
import {
  buildBrief,
  isAccepted,
  moreFindingsLabel,
  priorityLabel,
  referencesLabel,
  requirementLabel,
  topRisk,
  type Finding,
} from './brief';

const ref = (path: string, status = 'valid', startLine = 1, endLine = 3) => ({
  id: `${path}:${startLine}`,
  path,
  revision: 'head',
  startLine,
  endLine,
  validationStatus: status,
});
const risk = (id: string, level: string, evidence = [ref('src/a.c')], title = `Risk ${id}`) => ({
  id,
  title,
  description: `About ${id}`,
  level,
  evidence,
});
const unknown = (id: string, message = '') => ({ id, kind: 'unknown', text: `Is ${id} safe?`, evidence: [], validationMessage: message });
const chapter = (id: string, over: Record<string, unknown> = {}) => ({ id, title: id, ...over });
const analysis = (over: Record<string, unknown> = {}) => readReviewAnalysis({ summaryValidation: 'valid', ...over });
const coverage = (over: Partial<AnalysisCoverage> = {}) =>
  readAnalysisCoverage({ changedFilesTotal: 2, diffFilesFullyRead: 2, ...over });

describe('the brief', () => {
  it('is "ready" for an analysis with nothing open and full coverage', () => {
    const brief = buildBrief(analysis(), coverage());
    expect(brief).toEqual({
      recommendation: 'ready',
      changes: [],
      findings: [],
      verified: ['The change summary is linked to the analyzed revision.', '2 of 2 changed file diffs read in full.'],
      blindSpots: [],
    });
    expect(topRisk(brief)).toBeUndefined();
  });

  it('takes judgments over risks and unknowns, which still add blind spots', () => {
    const a = analysis({
      risks: [risk('r1', 'critical'), risk('r2', 'high', [ref('src/b.c', 'invalid')], 'Loose ends')],
      unknowns: [unknown('u1')],
      judgments: [
        {
          id: 'j1',
          title: 'Copying names',
          description: 'The copy may not end the name.',
          kind: 'risk',
          level: 'low',
          groupingRationale: 'One root cause',
          observations: [
            { id: 'o1', title: 'strncpy', description: 'No terminator', evidence: [ref('src/b.c'), ref('src/b.c')] },
            { id: 'o2', title: 'callers', description: 'Two callers', evidence: [ref('src/a.c', 'invalid', 4, 9)] },
          ],
        },
      ],
      chapters: [chapter('c1', { evidence: [ref('src/a.c')] }), chapter('c2', { evidence: [ref('src/b.c')] })],
    });
    const brief = buildBrief(a);
    expect(brief.findings.map((f) => f.id)).toEqual(['judgment:j1']);
    const [f] = brief.findings;
    // The first chapter citing any of its paths (src/a.c) holds the whole judgment.
    expect(f).toMatchObject({ kind: 'risk', riskLevel: 'low', chapterId: 'c1', groupingRationale: 'One root cause' });
    expect(f.evidence.map((e) => `${e.path}:${e.startLine}`)).toEqual(['src/b.c:1', 'src/a.c:4']);
    expect(f.observations.map((o) => [o.id, o.chapterId, o.evidence.length])).toEqual([
      ['observation:j1:o1', 'c2', 1],
      ['observation:j1:o2', 'c1', 1],
    ]);
    expect(brief.blindSpots).toEqual([
      'The risk “Loose ends” was not backed by a validated code reference.',
      '1 uncertainty item remains unresolved.',
    ]);
    // The critical risk is not a finding here, so nothing holds the review.
    expect(brief.recommendation).toBe('inconclusive');
    expect(referencesLabel(f)).toBe('1 of 2 references validated');
  });

  it('gives "inconclusive", never "hold", for a critical risk backed by invalid evidence only', () => {
    const brief = buildBrief(analysis({ risks: [risk('r1', 'critical', [ref('src/a.c', 'invalid'), ref('src/b.c', 'unverified')])] }), coverage());
    expect(brief.findings).toEqual([]);
    expect(brief.blindSpots).toEqual(['The risk “Risk r1” was not backed by a validated code reference.']);
    expect(brief.recommendation).toBe('inconclusive');
  });

  it('holds for a validated high risk', () => {
    expect(buildBrief(analysis({ risks: [risk('r1', 'high')] })).recommendation).toBe('hold');
  });

  it('puts a risk listed twice in the last chapter that lists it', () => {
    const a = analysis({
      risks: [risk('r1', 'medium')],
      chapters: [chapter('c1', { risks: [risk('r1', 'medium')] }), chapter('c2'), chapter('c3', { risks: [risk('r1', 'medium')] })],
    });
    const brief = buildBrief(a);
    expect(brief.findings.map((f) => [f.id, f.chapterId])).toEqual([['risk:r1', 'c3']]);
    expect(brief.findings[0].observations).toEqual([
      { id: 'risk:r1', title: 'Risk r1', detail: 'About r1', evidence: brief.findings[0].evidence, chapterId: 'c3' },
    ]);
  });

  it('orders findings critical, high, low, then unknowns, and takes the first chapter otherwise', () => {
    const a = analysis({
      risks: [risk('low', 'low'), risk('crit', 'critical'), risk('high', 'high')],
      unknowns: [unknown('u1', 'No test covers it.')],
      chapters: [chapter('first'), chapter('second')],
    });
    const brief = buildBrief(a);
    expect(brief.findings.map((f) => f.id)).toEqual(['risk:crit', 'risk:high', 'risk:low', 'unknown:u1']);
    expect(brief.findings.every((f) => f.chapterId === 'first')).toBe(true);
    expect(brief.findings[3]).toMatchObject({ title: 'Is u1 safe?', detail: 'No test covers it.', kind: 'unknown' });
    expect(brief.findings[3].riskLevel).toBeUndefined();
    expect(topRisk(brief)).toBe('critical');
  });

  it('leaves the chapter empty without chapters and explains an unknown without a message', () => {
    const brief = buildBrief(analysis({ unknowns: [unknown('u1')] }));
    expect(brief.findings[0]).toMatchObject({
      chapterId: '',
      detail: 'The analysis could not establish this from the available repository evidence.',
    });
  });

  it.each([
    ['behavioural changes, repeats dropped, first three', {
      behavioralChanges: [{ id: 'b1', summary: 'One' }],
      chapters: [chapter('c', { behavioralChanges: [{ id: 'b1', summary: 'Again' }, { id: 'b2', summary: 'Two' }, { id: 'b3', summary: 'Three' }, { id: 'b4', summary: 'Four' }] })],
    }, ['One', 'Two', 'Three']],
    ['affected areas, the description else the name', {
      affectedAreas: [{ name: 'Parser', description: 'Reads lines' }, { name: 'Printer', description: '' }],
      summary: 'Not this',
    }, ['Reads lines', 'Printer']],
    ['the summary alone', { summary: 'A small fix.' }, ['A small fix.']],
    ['nothing', {}, []],
  ])('what changed: %s', (_, over, changes) => {
    expect(buildBrief(analysis(over)).changes).toEqual(changes);
  });

  it('counts what was verified and what remains unknown, in their order', () => {
    const a = analysis({
      summaryValidation: 'invalid',
      summaryEvidence: [ref('src/a.c'), ref('src/b.c', 'invalid')],
      chapters: [
        chapter('c1', { evidence: [ref('src/a.c'), ref('src/c.c')], relatedTests: [{ id: 't1' }, { id: 't2' }] }),
        chapter('c2', { relatedTests: [{ id: 't1' }] }),
      ],
      validationIssues: [{ code: 'x', message: 'a' }, { code: 'y', message: 'b' }],
      unknowns: [unknown('u1'), unknown('u2')],
    });
    const brief = buildBrief(a, coverage({ changedFilesTotal: 5, diffFilesFullyRead: 2, diffFilesPreviewed: 1, diffFilesUnseen: 2 }));
    expect(brief.verified).toEqual([
      '2 code references validated against pinned Git objects.',
      '2 of 5 changed file diffs read in full.',
      '2 related tests connected to changed behavior.',
    ]);
    expect(brief.blindSpots).toEqual([
      '2 changed files were not inspected.',
      '1 changed file was triaged without reading the full diff.',
      '2 generated claims could not be validated.',
      '2 uncertainty items remain unresolved.',
    ]);
  });

  it('adds no "read in full" line for a coverage of no files, and singular texts for one', () => {
    const brief = buildBrief(
      analysis({ summaryEvidence: [ref('a')], chapters: [chapter('c', { relatedTests: [{ id: 't' }] })], validationIssues: [{ code: 'x' }] }),
      coverage({ changedFilesTotal: 0, diffFilesFullyRead: 0, diffFilesUnseen: 1 }),
    );
    expect(brief.verified).toEqual([
      'The change summary is linked to the analyzed revision.',
      '1 code reference validated against pinned Git objects.',
      '1 related test connected to changed behavior.',
    ]);
    expect(brief.blindSpots).toEqual(['1 changed file was not inspected.', '1 generated claim could not be validated.']);
  });
});

describe('finding labels', () => {
  const finding = (kind: string, riskLevel: string | undefined, evidence: ReturnType<typeof ref>[] = []): Finding =>
    ({ id: 'f', title: '', detail: '', kind, riskLevel, evidence, chapterId: '', observations: [] }) as unknown as Finding;

  it.each([
    ['unknown', undefined, 'Unknown', 'Investigate or accept with rationale'],
    ['risk', 'critical', 'Critical risk', 'Resolve or accept with rationale'],
    ['risk', 'high', 'High risk', 'Resolve or accept with rationale'],
    ['risk', 'medium', 'Medium risk', 'Review before approval'],
    ['risk', undefined, 'Unrated risk', 'Review before approval'],
    ['risk', '', 'Unrated risk', 'Review before approval'],
  ])('%s %s', (kind, level, priority, requirement) => {
    expect(priorityLabel(finding(kind, level))).toBe(priority);
    expect(requirementLabel(finding(kind, level))).toBe(requirement);
  });

  it.each([
    [[], 'No validated reference'],
    [[ref('a', 'invalid')], 'No validated reference'],
    [[ref('a')], '1 validated reference'],
    [[ref('a'), ref('b')], '2 validated references'],
    [[ref('a'), ref('b'), ref('c', 'unverified')], '2 of 3 references validated'],
  ])('references %#', (evidence, label) => {
    expect(referencesLabel(finding('risk', 'low', evidence))).toBe(label);
  });

  it.each([
    ['accepted, no rationale needed', 'risk', 'low', { disposition: 'accepted', note: '' }, true],
    ['accepted high risk with a note', 'risk', 'high', { disposition: 'accepted', note: 'Known' }, true],
    ['accepted high risk with a blank note', 'risk', 'high', { disposition: 'accepted', note: ' \u00a0' }, false],
    ['accepted unknown without a note', 'unknown', undefined, { disposition: 'accepted', note: '' }, false],
    ['a concern', 'risk', 'low', { disposition: 'concern', note: 'x' }, false],
    ['needs evidence', 'risk', 'low', { disposition: 'needsEvidence', note: 'x' }, false],
    ['no decision', 'risk', 'low', undefined, false],
  ] as const)('%s', (_, kind, level, decision, accepted) => {
    const map = (decision ? { f: decision } : {}) as DecisionMap;
    expect(isAccepted(finding(kind, level), map)).toBe(accepted);
  });

  it('counts the hidden findings and their high risks', () => {
    const hidden = [finding('risk', 'high'), finding('unknown', undefined)];
    expect(moreFindingsLabel(hidden)).toBe('2 more · 1 high risk');
    expect(moreFindingsLabel([finding('risk', 'low'), finding('risk', 'medium')])).toBe('2 more');
  });
});
