import { CheckCircle2, ExternalLink } from 'lucide-react';
import type { ReactNode } from 'react';

import type { EvidenceReference, PullRequest } from '../../backend/records';
import { lineRangeText } from '../../code/text';
import { openGitHubLink } from '../../links';
import { EmptyState } from '../../ui/EmptyState';
import {
  SINGLE_ROOT_CAUSE,
  commentPlace,
  evidenceSupportText,
  existingDiscussion,
  findingKindText,
  findingOriginText,
  referenceCountText,
  whyThisMatters,
  type WalkFinding,
} from './walk';

export interface FindingPanelProps {
  finding: WalkFinding;
  chapterTitle: string;
  pullRequest: Pick<PullRequest, 'reviews' | 'reviewComments'>;
  onOpenReference: (reference: EvidenceReference) => void;
  onOpenDiff: (path: string) => void;
  onReadAnalysis: () => void;
  // What the writing side adds after "Existing discussion" (the decision and the draft).
  extras?: ReactNode;
}

const openLink = (url: string) => void openGitHubLink(url).catch(() => {});

// One finding of the walk: what it is, why it matters, its observations, its references and
// the discussion already attached to the code it cites.
export function FindingPanel({ finding, chapterTitle, pullRequest, onOpenReference, onOpenDiff, onReadAnalysis, extras }: FindingPanelProps) {
  const grouped = finding.observations.length > 1;
  const discussion = existingDiscussion(pullRequest.reviews, pullRequest.reviewComments, finding);
  return (
    <article className="finding-panel" aria-label={finding.title}>
      <header className="finding-head">
        <p className="eyebrow">
          <span className={`finding-kind finding-kind-${finding.kind === 'unknown' ? 'unknown' : finding.riskLevel || 'unrated'}`}>
            {findingKindText(finding)}
          </span>
          <span className="muted"> · {findingOriginText(finding, chapterTitle)}</span>
        </p>
        <h2>{finding.title}</h2>
        <p className="finding-detail">{finding.detail}</p>
      </header>

      <section className="finding-section" aria-label="Why this matters">
        <h3>Why this matters</h3>
        <p>{whyThisMatters(finding)}</p>
      </section>

      {grouped ? (
        <section className="finding-section" aria-label="Supporting observations">
          <h3>Supporting observations</h3>
          <p className="muted">{finding.groupingRationale || SINGLE_ROOT_CAUSE}</p>
          <ol className="observations">
            {finding.observations.map((o) => (
              <li key={o.id}>
                <strong>{o.title}</strong>
                <p>{o.detail}</p>
              </li>
            ))}
          </ol>
        </section>
      ) : null}

      <section className="finding-section" aria-label="Evidence">
        <h3>
          Evidence <span className="count">{referenceCountText(finding.evidence.length)}</span>
        </h3>
        <p className="muted">{evidenceSupportText(finding.evidence)}</p>
        {finding.evidence.length === 0 ? (
          <p>No code reference is attached to this finding.</p>
        ) : (
          <ul className="finding-references">
            {finding.evidence.map((ref, i) => {
              const valid = ref.validationStatus === 'valid';
              return (
                <li key={i} className="finding-reference">
                  <code>{ref.path}</code>
                  <span className="muted">
                    {ref.revision} · {lineRangeText(ref.startLine, ref.endLine)}
                  </span>
                  <span className={valid ? 'status-valid' : 'status-unverified'} title={ref.validationMessage || undefined}>
                    {valid ? 'Validated' : 'Unverified'}
                  </span>
                  <span className="spacer" />
                  {valid ? (
                    <button type="button" className="button" onClick={() => onOpenReference(ref)}>
                      Open surrounding code
                    </button>
                  ) : null}
                  <button type="button" className="button" onClick={() => onOpenDiff(ref.path)}>
                    View file diff
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section className="finding-section" aria-label="Existing discussion">
        <h3>Existing discussion</h3>
        <p className="muted">Comments already attached to the affected code, plus review-level context.</p>
        {discussion.length === 0 ? (
          <p>No existing discussion is attached to this finding.</p>
        ) : (
          <ul className="discussion">
            {discussion.map((entry) =>
              entry.kind === 'review' ? (
                <li key={`r${entry.review.id}`} className="discussion-entry">
                  <div className="discussion-head">
                    <strong>@{entry.review.author.login}</strong>
                    <span className="muted">{entry.review.state.toLowerCase()}</span>
                    <LinkButton url={entry.review.url} />
                  </div>
                  <p className="discussion-body">{entry.review.body}</p>
                </li>
              ) : (
                <li key={`c${entry.comment.id}`} className="discussion-entry">
                  <div className="discussion-head">
                    <strong>@{entry.comment.author.login}</strong>
                    <code>{commentPlace(entry.comment)}</code>
                    <LinkButton url={entry.comment.url} />
                  </div>
                  <p className="discussion-body">{entry.comment.body}</p>
                </li>
              ),
            )}
          </ul>
        )}
      </section>

      {extras}

      <div className="finding-foot">
        <button type="button" className="button" onClick={onReadAnalysis}>
          Read full generated analysis
        </button>
      </div>
    </article>
  );
}

function LinkButton({ url }: { url: string }) {
  return (
    <button type="button" className="icon-button" aria-label="Open on GitHub" disabled={!url} onClick={() => openLink(url)}>
      <ExternalLink size={14} aria-hidden="true" />
    </button>
  );
}

// The finding panel without findings.
export function NoFindings({ onDecision, onReadAnalysis }: { onDecision?: () => void; onReadAnalysis?: () => void }) {
  return (
    <article className="finding-panel finding-none">
      <EmptyState
        icon={<CheckCircle2 size={28} />}
        title="No findings need inspection"
        text="The agent reported no decision-critical findings for this revision. Review the final decision when you are ready."
        action={onDecision ? { label: 'Review approval', onClick: onDecision } : undefined}
      />
      {onReadAnalysis ? (
        <p className="finding-none-read">
          <button type="button" className="button button-ghost" onClick={onReadAnalysis}>
            Read full generated analysis
          </button>
        </p>
      ) : null}
    </article>
  );
}
