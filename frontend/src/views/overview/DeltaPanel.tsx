import { useState } from 'react';

import type { RevisionDelta } from '../../backend/records';
import { DELTA_FILES_SHOWN, deltaCommitsLabel, deltaSummary, moreFilesLabel, shortSha } from './texts';

export interface DeltaPanelProps {
  delta: RevisionDelta;
  // Finding titles by finding ID, for the "Cited: " chips.
  findingTitles: Record<string, string>;
}

// What changed since the revision the review was made of.
export function DeltaPanel({ delta, findingTitles }: DeltaPanelProps) {
  const [all, setAll] = useState(false);
  const files = all ? delta.files : delta.files.slice(0, DELTA_FILES_SHOWN);
  const hidden = delta.files.length - DELTA_FILES_SHOWN;
  return (
    <section className="delta-panel" aria-label="Revision delta">
      <h3>Since the revision you reviewed</h3>
      <p className="delta-range">
        <code>{shortSha(delta.fromHeadSha)}</code>…<code>{shortSha(delta.toHeadSha)}</code>
      </p>
      <p className="delta-summary">{deltaSummary(delta)}</p>
      {delta.baseChanged && <p className="muted">The base branch also moved, so this list can include changes merged upstream.</p>}
      {delta.files.length === 0 ? (
        <p className="muted">
          No file content changed between the two revisions; the branch was likely rebased. Reanalysis is still required before approval.
        </p>
      ) : (
        <ul className="delta-files">
          {files.map(({ file, citedByFindings, hasDraftComment }) => (
            <li key={`${file.previousPath}>${file.path}`} className="delta-file">
              <span className="delta-file-path">
                {file.previousPath && file.previousPath !== file.path && `${file.previousPath} → `}
                {file.path}
              </span>
              {file.isBinary ? (
                <span className="muted">binary</span>
              ) : (
                <span>
                  <span className="additions">+{file.additions}</span> <span className="deletions">−{file.deletions}</span>
                </span>
              )}
              {citedByFindings.slice(0, 2).map((id) => (
                <span key={id} className="chip-static">
                  Cited: {findingTitles[id] ?? id}
                </span>
              ))}
              {hasDraftComment && <span className="chip-static">Your draft</span>}
            </li>
          ))}
        </ul>
      )}
      {!all && hidden > 0 && (
        <button type="button" className="button button-ghost" onClick={() => setAll(true)}>
          {moreFilesLabel(hidden)}
        </button>
      )}
      {delta.commits.length > 0 && (
        <details className="disclosure">
          <summary>{deltaCommitsLabel(delta)}</summary>
          <ul className="delta-commits">
            {delta.commits.map((c) => (
              <li key={c.sha}>
                <code>{shortSha(c.sha)}</code> {c.message} <span className="muted">{c.author.name}</span>
              </li>
            ))}
          </ul>
        </details>
      )}
    </section>
  );
}
