// The chapter reader's counts and the references a chapter cites, as pure rules.
import type { EvidenceReference, ReviewChapter } from '../../backend/records';
import { lineRangeText } from '../../code/text';

// "{n} {noun}", the noun in the plural when n is not 1.
export function counted(n: number, singular: string, plural: string): string {
  return `${n} ${n === 1 ? singular : plural}`;
}

// "Review closely"'s counts: "1 risk · 2 open questions".
export function reviewCloselyCounts(risks: number, unknowns: number): string {
  return `${counted(risks, 'risk', 'risks')} · ${counted(unknowns, 'open question', 'open questions')}`;
}

// "Evidence and interpretation"'s counts: "1 fact · 2 inferences".
export function claimCounts(facts: number, inferences: number): string {
  return `${counted(facts, 'fact', 'facts')} · ${counted(inferences, 'inference', 'inferences')}`;
}

export function chapterPosition(index: number, count: number): string {
  return `Chapter ${index + 1} of ${count}`;
}

// A reference's button text: its path and "L4" or "L4–9".
export function referenceText(ref: Pick<EvidenceReference, 'path' | 'startLine' | 'endLine'>): string {
  return `${ref.path} ${lineRangeText(ref.startLine, ref.endLine)}`;
}

export const isValidReference = (ref: Pick<EvidenceReference, 'validationStatus'>) => ref.validationStatus === 'valid';

const referenceKey = (ref: Pick<EvidenceReference, 'path' | 'revision' | 'startLine' | 'endLine'>) =>
  JSON.stringify([ref.path, ref.revision, ref.startLine, ref.endLine]);

// References without repeats by path, revision and line range; the first of each is kept.
export function uniqueReferences<R extends EvidenceReference>(refs: Iterable<R>): R[] {
  const seen = new Set<string>();
  const out: R[] = [];
  for (const ref of refs) {
    const key = referenceKey(ref);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(ref);
  }
  return out;
}

// Every reference of a chapter for its evidence index: its own evidence, then those of its
// behavioural changes, risks, facts, inferences, unknowns and related tests, without repeats.
export function chapterReferences(
  chapter: Pick<ReviewChapter, 'evidence' | 'behavioralChanges' | 'risks' | 'facts' | 'inferences' | 'unknowns' | 'relatedTests'>,
): EvidenceReference[] {
  const groups = [chapter.behavioralChanges, chapter.risks, chapter.facts, chapter.inferences, chapter.unknowns, chapter.relatedTests];
  return uniqueReferences([...chapter.evidence, ...groups.flatMap((items) => items.flatMap((item) => item.evidence))]);
}

export const SYMBOLS_SHOWN = 6;

// A preview's identity: one reference at one place of the chapter (the same reference may be
// cited in several sections; each button toggles its own preview).
export function previewKey(section: string, ref: Pick<EvidenceReference, 'path' | 'revision' | 'startLine' | 'endLine'>): string {
  return `${section}|${referenceKey(ref)}`;
}
