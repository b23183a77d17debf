import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';

import type { EvidenceReference, FileContent, Revision, ReviewChapter } from '../../backend/records';
import { CodeExcerpt } from '../../code';
import { previewSpan, splitLines } from '../../code/text';
import { errorText } from '../../errors';
import type { Theme } from '../../theme';
import { RiskBadge } from '../../ui/badges';
import { chapterPosition, claimCounts, counted, previewKey, reviewCloselyCounts } from './chapter';
import { ReferenceButton } from './ReferenceButton';
import './chapter.css';

export interface ChapterReaderProps {
  sessionId: string;
  chapter: ReviewChapter;
  // The chapter's place among the analysis's chapters (0-based) and their number.
  index: number;
  count: number;
  theme: Theme;
  getFile: (sessionId: string, path: string, revision: Revision) => Promise<FileContent>;
  onOpenDiff: (path: string) => void;
  onOpenReference: (reference: EvidenceReference) => void;
  // Given, each question for the author offers "Add to drafts" with its text.
  onStartDraft?: (text: string) => void;
}

type Preview =
  | { key: string; state: 'loading' }
  | { key: string; state: 'failed'; error: string }
  | { key: string; state: 'shown'; file: FileContent };

// The generated analysis of one chapter, section by section, with each reference's preview of
// the lines around it. One preview is open at a time; a chapter change closes it, and an answer
// that a newer request superseded is dropped.
export function ChapterReader(props: ChapterReaderProps) {
  const { sessionId, chapter, index, count, theme, getFile, onOpenDiff, onOpenReference, onStartDraft } = props;
  const [preview, setPreview] = useState<Preview | null>(null);
  const request = useRef(0);

  useEffect(() => {
    request.current++;
    setPreview(null);
  }, [chapter.id, sessionId]);

  const toggle = useCallback(
    (key: string, ref: EvidenceReference) => {
      const n = ++request.current;
      if (preview?.key === key) {
        setPreview(null);
        return;
      }
      setPreview({ key, state: 'loading' });
      getFile(sessionId, ref.path, ref.revision).then(
        (file) => n === request.current && setPreview({ key, state: 'shown', file }),
        (err) => n === request.current && setPreview({ key, state: 'failed', error: errorText(err) }),
      );
    },
    [getFile, preview, sessionId],
  );

  // The references of one place of the chapter, each with its preview under it when open.
  const refs = (section: string, references: readonly EvidenceReference[]): ReactNode => {
    if (references.length === 0) return null;
    return (
      <ul className="reference-list">
        {references.map((ref, i) => {
          const key = previewKey(`${section}#${i}`, ref);
          const open = preview?.key === key;
          return (
            <li key={i}>
              <ReferenceButton reference={ref} pressed={open} onActivate={() => toggle(key, ref)} />
              {open ? (
                <ReferencePreview
                  preview={preview}
                  reference={ref}
                  theme={theme}
                  onFullContext={() => onOpenReference(ref)}
                  onOpenDiff={() => onOpenDiff(ref.path)}
                />
              ) : null}
            </li>
          );
        })}
      </ul>
    );
  };

  const closely = chapter.risks.length + chapter.unknowns.length > 0;
  const claims = chapter.facts.length + chapter.inferences.length > 0;
  return (
    <article className="chapter-reader" aria-label={chapter.title}>
      <header className="chapter-head">
        <p className="eyebrow">{chapterPosition(index, count)}</p>
        <h2>{chapter.title}</h2>
        {chapter.purpose ? <p className="chapter-purpose">{chapter.purpose}</p> : null}
        {chapter.description ? (
          <details className="chapter-context">
            <summary>Chapter context</summary>
            <p>{chapter.description}</p>
          </details>
        ) : null}
      </header>

      {closely ? (
        <section className="chapter-section" aria-label="Review closely">
          <h3>
            Review closely <span className="count">{reviewCloselyCounts(chapter.risks.length, chapter.unknowns.length)}</span>
          </h3>
          {chapter.risks.map((risk, i) => (
            <div key={`r${i}`} className="chapter-item">
              <div className="chapter-item-head">
                <RiskBadge level={risk.level} />
                <strong>{risk.title}</strong>
              </div>
              <p>{risk.description}</p>
              {refs(`risk${i}`, risk.evidence)}
            </div>
          ))}
          {chapter.unknowns.map((unknown, i) => (
            <div key={`u${i}`} className="chapter-item">
              <div className="chapter-item-head">
                <span className="badge">Open question</span>
              </div>
              <p>{unknown.text}</p>
              {refs(`unknown${i}`, unknown.evidence)}
            </div>
          ))}
        </section>
      ) : null}

      {chapter.behavioralChanges.length > 0 ? (
        <section className="chapter-section" aria-label="Behavioral change">
          <h3>
            Behavioral change <span className="count">{counted(chapter.behavioralChanges.length, 'change', 'changes')}</span>
          </h3>
          {chapter.behavioralChanges.map((change, i) => (
            <div key={i} className="chapter-item">
              <strong>{change.summary}</strong>
              <dl className="before-after">
                <dt>Before</dt>
                <dd>{change.before}</dd>
                <dt>After</dt>
                <dd>{change.after}</dd>
              </dl>
              {refs(`change${i}`, change.evidence)}
            </div>
          ))}
        </section>
      ) : null}

      {chapter.relatedTests.length > 0 ? (
        <section className="chapter-section" aria-label="Test posture">
          <h3>
            Test posture <span className="count">{counted(chapter.relatedTests.length, 'related test', 'related tests')}</span>
          </h3>
          {chapter.relatedTests.map((test, i) => (
            <div key={i} className="chapter-item">
              <div className="chapter-item-head">
                <code>{test.path}</code>
                <span className="badge">{test.relationship}</span>
              </div>
              <p>{test.description}</p>
              {refs(`test${i}`, test.evidence)}
            </div>
          ))}
        </section>
      ) : null}

      {claims ? (
        <details className="chapter-section chapter-claims">
          <summary>
            Evidence and interpretation <span className="count">{claimCounts(chapter.facts.length, chapter.inferences.length)}</span>
          </summary>
          {chapter.facts.length > 0 ? (
            <div aria-label="What the evidence establishes" role="group">
              <h4>What the evidence establishes</h4>
              {chapter.facts.map((fact, i) => (
                <div key={i} className="chapter-item">
                  <p>{fact.text}</p>
                  {refs(`fact${i}`, fact.evidence)}
                </div>
              ))}
            </div>
          ) : null}
          {chapter.inferences.length > 0 ? (
            <div aria-label="What Tamberlow infers" role="group">
              <h4>What Tamberlow infers</h4>
              {chapter.inferences.map((inference, i) => (
                <div key={i} className="chapter-item">
                  <p>{inference.text}</p>
                  {refs(`inference${i}`, inference.evidence)}
                </div>
              ))}
            </div>
          ) : null}
        </details>
      ) : null}

      {chapter.suggestedQuestions.length > 0 ? (
        <section className="chapter-section" aria-label="Questions for the author">
          <h3>
            Questions for the author{' '}
            <span className="count">{counted(chapter.suggestedQuestions.length, 'prompt', 'prompts')}</span>
          </h3>
          {chapter.suggestedQuestions.map((question, i) => (
            <div key={i} className="chapter-item">
              <strong>{question.text}</strong>
              <p>{question.rationale}</p>
              {onStartDraft ? (
                <button type="button" className="button" onClick={() => onStartDraft(question.text)}>
                  Add to drafts
                </button>
              ) : null}
              {refs(`question${i}`, question.evidence)}
            </div>
          ))}
        </section>
      ) : null}
    </article>
  );
}

interface ReferencePreviewProps {
  preview: Preview;
  reference: EvidenceReference;
  theme: Theme;
  onFullContext: () => void;
  onOpenDiff: () => void;
}

function ReferencePreview({ preview, reference, theme, onFullContext, onOpenDiff }: ReferencePreviewProps) {
  if (preview.state === 'loading') {
    return (
      <div className="reference-preview" role="status">
        Loading surrounding code…
      </div>
    );
  }
  if (preview.state === 'failed') {
    return (
      <div className="reference-preview reference-preview-error" role="alert">
        {preview.error}
      </div>
    );
  }
  const { file } = preview;
  if (file.isBinary) {
    return <div className="reference-preview">This reference is in a binary file.</div>;
  }
  const span = previewSpan(reference.startLine, reference.endLine, splitLines(file.content).length);
  return (
    <div className="reference-preview" role="group" aria-label={`Preview of ${reference.path}`}>
      <div className="reference-preview-head">
        <code>{reference.path}</code>
        <span className="muted">{`${file.revision} · ${span.first}–${span.last}`}</span>
        <span className="spacer" />
        <button type="button" className="link-button" onClick={onFullContext}>
          Full context
        </button>
        <button type="button" className="link-button" onClick={onOpenDiff}>
          Open diff
        </button>
      </div>
      <CodeExcerpt
        path={file.path || reference.path}
        content={file.content}
        firstLine={span.first}
        lastLine={span.last}
        focusStart={reference.startLine}
        focusEnd={reference.endLine}
        theme={theme}
      />
    </div>
  );
}
