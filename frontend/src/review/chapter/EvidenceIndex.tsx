import { useMemo, useState } from 'react';

import type { EvidenceReference, ReviewChapter } from '../../backend/records';
import { SYMBOLS_SHOWN, chapterReferences, counted } from './chapter';
import { ReferenceButton } from './ReferenceButton';

export interface ChapterToolsProps {
  chapter: ReviewChapter;
  onOpenReference: (reference: EvidenceReference) => void;
}

// Every reference of the chapter, once each, as buttons that open the surrounding code.
export function EvidenceIndex({ chapter, onOpenReference }: ChapterToolsProps) {
  const references = useMemo(() => chapterReferences(chapter), [chapter]);
  if (references.length === 0) {
    return (
      <section className="evidence-index" aria-label="Evidence">
        <h3>No validated references</h3>
        <p className="muted">This chapter needs stronger evidence before it can support a confident decision.</p>
      </section>
    );
  }
  return (
    <section className="evidence-index" aria-label="Evidence">
      <h3>Evidence</h3>
      <p className="muted">{counted(references.length, 'unique reference in this chapter', 'unique references in this chapter')}</p>
      <ul className="reference-list">
        {references.map((r, i) => (
          <li key={i}>
            <ReferenceButton reference={r} onActivate={onOpenReference} />
          </li>
        ))}
      </ul>
    </section>
  );
}

// The chapter's changed symbols: the first six, the rest behind "Show {n} more"; each opens the
// surrounding code of its first reference.
export function SymbolNavigation({ chapter, onOpenReference }: ChapterToolsProps) {
  const [all, setAll] = useState(false);
  const symbols = chapter.symbols;
  if (symbols.length === 0) return null;
  const shown = all ? symbols : symbols.slice(0, SYMBOLS_SHOWN);
  const hidden = symbols.length - SYMBOLS_SHOWN;
  return (
    <section className="symbol-navigation" aria-label="Changed symbols">
      <h3>
        Changed symbols <span className="count">{symbols.length}</span>
      </h3>
      <ul className="symbol-list">
        {shown.map((s, i) => {
          const first = s.evidence[0];
          return (
            <li key={i}>
              <button
                type="button"
                className="symbol"
                title={`${s.name} · ${s.path}`}
                disabled={!first || first.validationStatus !== 'valid'}
                onClick={() => first && onOpenReference(first)}
              >
                {s.name}
              </button>
            </li>
          );
        })}
      </ul>
      {hidden > 0 ? (
        <button type="button" className="link-button" onClick={() => setAll(!all)}>
          {all ? 'Show fewer' : `Show ${hidden} more`}
        </button>
      ) : null}
    </section>
  );
}
