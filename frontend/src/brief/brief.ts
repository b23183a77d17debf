// The agent brief: the page's reading of a saved analysis and its run's coverage — the
// recommendation, what changed, the findings that need the reviewer's judgment, what was
// verified and what remains unknown — and the labels a finding is shown with. Computed from
// the records each time they change; nothing of it is stored.
import type {
  AnalysisCoverage,
  Claim,
  EvidenceReference,
  ReviewAnalysis,
  ReviewChapter,
  ReviewRisk,
} from '../backend/records';
import type { DecisionMap } from '../root/decisions';

export type Recommendation = 'ready' | 'hold' | 'inconclusive';

export interface Observation {
  id: string;
  title: string;
  detail: string;
  evidence: EvidenceReference[];
  chapterId: string;
}

export interface Finding {
  id: string;
  title: string;
  detail: string;
  kind: string;
  riskLevel?: string;
  evidence: EvidenceReference[];
  chapterId: string;
  observations: Observation[];
  groupingRationale?: string;
}

export interface Brief {
  recommendation: Recommendation;
  changes: string[];
  findings: Finding[];
  verified: string[];
  blindSpots: string[];
}

export const UNKNOWN_DETAIL = 'The analysis could not establish this from the available repository evidence.';

// Of references to the same lines of the same file at the same revision, the first.
export function uniqueEvidence(refs: EvidenceReference[]): EvidenceReference[] {
  const seen = new Set<string>();
  return refs.filter((r) => {
    const key = JSON.stringify([r.path, r.revision, r.startLine, r.endLine]);
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

function uniqueById<T extends { id: string }>(items: T[]): T[] {
  const seen = new Set<string>();
  return items.filter((i) => {
    if (seen.has(i.id)) return false;
    seen.add(i.id);
    return true;
  });
}

// critical 0, high 1, medium 2, any other level 3; a finding of kind "unknown" 4.
export function riskRank(kind: string, level: string | undefined): number {
  if (kind === 'unknown') return 4;
  switch (level) {
    case 'critical':
      return 0;
    case 'high':
      return 1;
    case 'medium':
      return 2;
    default:
      return 3;
  }
}

function byRank(findings: Finding[]): Finding[] {
  // Array.prototype.sort is stable: equals keep their order.
  return [...findings].sort((a, b) => riskRank(a.kind, a.riskLevel) - riskRank(b.kind, b.riskLevel));
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

function changesOf(a: ReviewAnalysis): string[] {
  const changes = uniqueById([...a.behavioralChanges, ...a.chapters.flatMap((c) => c.behavioralChanges)]);
  if (changes.length > 0) return changes.slice(0, 3).map((c) => c.summary);
  const areas = a.affectedAreas.slice(0, 3).map((area) => area.description || area.name);
  if (areas.length > 0) return areas;
  return a.summary !== '' ? [a.summary] : [];
}

// The chapter a set of evidence belongs to: the first whose own evidence cites one of its
// paths, else the first with a risk citing one, else the first chapter.
function chapterForEvidence(chapters: ReviewChapter[], refs: EvidenceReference[]): string {
  const paths = new Set(refs.map((r) => r.path));
  const cites = (list: EvidenceReference[]) => list.some((r) => paths.has(r.path));
  const chapter =
    chapters.find((c) => cites(c.evidence)) ?? chapters.find((c) => c.risks.some((r) => cites(r.evidence))) ?? chapters[0];
  return chapter?.id ?? '';
}

function fallbackFindings(a: ReviewAnalysis, validated: ReviewRisk[], unknowns: Claim[]): Finding[] {
  // A later chapter wins for an ID it lists too.
  const riskChapter = new Map<string, string>();
  const unknownChapter = new Map<string, string>();
  for (const c of a.chapters) {
    for (const r of c.risks) riskChapter.set(r.id, c.id);
    for (const u of c.unknowns) unknownChapter.set(u.id, c.id);
  }
  const firstChapter = a.chapters[0]?.id ?? '';
  const single = (f: Omit<Finding, 'observations'>): Finding => ({
    ...f,
    observations: [{ id: f.id, title: f.title, detail: f.detail, evidence: f.evidence, chapterId: f.chapterId }],
  });
  const risks = validated.map((r) =>
    single({
      id: `risk:${r.id}`,
      title: r.title,
      detail: r.description,
      kind: 'risk',
      riskLevel: r.level,
      evidence: uniqueEvidence(r.evidence),
      chapterId: riskChapter.get(r.id) ?? firstChapter,
    }),
  );
  const open = unknowns.map((u) =>
    single({
      id: `unknown:${u.id}`,
      title: u.text,
      detail: u.validationMessage || UNKNOWN_DETAIL,
      kind: 'unknown',
      evidence: uniqueEvidence(u.evidence),
      chapterId: unknownChapter.get(u.id) ?? firstChapter,
    }),
  );
  return byRank([...risks, ...open]);
}

function judgmentFindings(a: ReviewAnalysis): Finding[] {
  return byRank(
    a.judgments.map((j) => {
      const evidence = uniqueEvidence(j.observations.flatMap((o) => o.evidence));
      const finding: Finding = {
        id: `judgment:${j.id}`,
        title: j.title,
        detail: j.description,
        kind: j.kind,
        evidence,
        chapterId: chapterForEvidence(a.chapters, evidence),
        observations: j.observations.map((o) => {
          const own = uniqueEvidence(o.evidence);
          return {
            id: `observation:${j.id}:${o.id}`,
            title: o.title,
            detail: o.description,
            evidence: own,
            chapterId: chapterForEvidence(a.chapters, own),
          };
        }),
      };
      if (j.kind === 'risk') finding.riskLevel = j.level;
      if (j.groupingRationale !== '') finding.groupingRationale = j.groupingRationale;
      return finding;
    }),
  );
}

const isValid = (r: EvidenceReference) => r.validationStatus === 'valid';

export function buildBrief(a: ReviewAnalysis, coverage?: AnalysisCoverage): Brief {
  const risks = uniqueById([...a.risks, ...a.chapters.flatMap((c) => c.risks)]);
  const validated = risks.filter((r) => r.evidence.some(isValid));
  const unbacked = risks.filter((r) => !r.evidence.some(isValid));
  const unknowns = uniqueById([...a.unknowns, ...a.chapters.flatMap((c) => c.unknowns)]);
  const judged = a.judgments.length > 0 ? judgmentFindings(a) : [];
  const findings = judged.length > 0 ? judged : fallbackFindings(a, validated, unknowns);

  const verified: string[] = [];
  if (a.summaryValidation === 'valid') verified.push('The change summary is linked to the analyzed revision.');
  const validRefs = uniqueEvidence([...a.summaryEvidence, ...a.chapters.flatMap((c) => c.evidence)]).filter(isValid).length;
  if (validRefs > 0) {
    verified.push(`${validRefs} ${plural(validRefs, 'code reference', 'code references')} validated against pinned Git objects.`);
  }
  if (coverage && coverage.changedFilesTotal > 0) {
    verified.push(`${coverage.diffFilesFullyRead} of ${coverage.changedFilesTotal} changed file diffs read in full.`);
  }
  const tests = uniqueById(a.chapters.flatMap((c) => c.relatedTests)).length;
  if (tests > 0) verified.push(`${tests} ${plural(tests, 'related test', 'related tests')} connected to changed behavior.`);

  const blindSpots: string[] = [];
  const unseen = coverage?.diffFilesUnseen ?? 0;
  if (unseen > 0) blindSpots.push(`${unseen} ${plural(unseen, 'changed file was', 'changed files were')} not inspected.`);
  const previewed = coverage?.diffFilesPreviewed ?? 0;
  if (previewed > 0) {
    blindSpots.push(`${previewed} ${plural(previewed, 'changed file was', 'changed files were')} triaged without reading the full diff.`);
  }
  const issues = a.validationIssues.length;
  if (issues > 0) blindSpots.push(`${issues} ${plural(issues, 'generated claim', 'generated claims')} could not be validated.`);
  for (const r of unbacked) blindSpots.push(`The risk “${r.title}” was not backed by a validated code reference.`);
  if (unknowns.length > 0) {
    blindSpots.push(`${unknowns.length} ${plural(unknowns.length, 'uncertainty item remains', 'uncertainty items remain')} unresolved.`);
  }

  const holds = findings.some(
    (f) => f.kind === 'risk' && (f.riskLevel === 'critical' || f.riskLevel === 'high') && f.evidence.some(isValid),
  );
  const recommendation: Recommendation = holds
    ? 'hold'
    : blindSpots.length > 0 || findings.length > 0
      ? 'inconclusive'
      : 'ready';
  return { recommendation, changes: changesOf(a), findings, verified, blindSpots };
}

// The most severe level among the rated risk findings (the first on a tie); none without one.
export function topRisk(brief: Brief): string | undefined {
  let top: Finding | undefined;
  for (const f of brief.findings) {
    if (f.kind !== 'risk' || !f.riskLevel || f.riskLevel === 'unknown') continue;
    if (!top || riskRank('risk', f.riskLevel) < riskRank('risk', top.riskLevel)) top = f;
  }
  return top?.riskLevel;
}

// ---- Finding labels ------------------------------------------------------------------------

export function priorityLabel(f: Finding): string {
  if (f.kind === 'unknown') return 'Unknown';
  const level = f.riskLevel || 'unrated';
  return `${level.charAt(0).toUpperCase()}${level.slice(1)} risk`;
}

export function referencesLabel(f: Finding): string {
  const total = f.evidence.length;
  const valid = f.evidence.filter(isValid).length;
  if (valid === 0) return 'No validated reference';
  if (valid === total) return `${valid} ${plural(valid, 'validated reference', 'validated references')}`;
  return `${valid} of ${total} references validated`;
}

function severe(f: Finding): boolean {
  return f.riskLevel === 'critical' || f.riskLevel === 'high';
}

export function requirementLabel(f: Finding): string {
  if (f.kind === 'unknown') return 'Investigate or accept with rationale';
  if (severe(f)) return 'Resolve or accept with rationale';
  return 'Review before approval';
}

export function needsRationale(f: Finding): boolean {
  return f.kind === 'unknown' || severe(f);
}

// Accepted: the decision is "accepted" and, when the finding needs a rationale, its note is not
// blank. Every other decision leaves the finding open.
export function isAccepted(f: Finding, decisions: DecisionMap): boolean {
  const d = decisions[f.id];
  if (!d || d.disposition !== 'accepted') return false;
  return !needsRationale(f) || d.note.trim() !== '';
}

// The number of hidden findings that are critical or high risks.
export function severeCount(findings: Finding[]): number {
  return findings.filter((f) => f.kind === 'risk' && severe(f)).length;
}

// The disclosure over the findings past the first three: "2 more", or "2 more · 1 high risk".
export function moreFindingsLabel(hidden: Finding[]): string {
  const high = severeCount(hidden);
  return high > 0 ? `${hidden.length} more · ${high} high risk` : `${hidden.length} more`;
}

export interface Verdict {
  title: string;
  text: string;
}

export function verdict(r: Recommendation): Verdict {
  switch (r) {
    case 'ready':
      return { title: 'Ready for human approval', text: 'The agent found no decision-critical blockers in the analyzed change.' };
    case 'hold':
      return { title: 'Hold', text: 'The agent found a consequential risk that should be resolved or explicitly accepted.' };
    default:
      return { title: 'Insufficient evidence', text: 'The agent completed its review, but important uncertainty remains.' };
  }
}
