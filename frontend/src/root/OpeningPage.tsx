import { ArrowLeft } from 'lucide-react';

import type { PullRequestSummary, ReviewSession } from '../backend/records';
import { ErrorBanner } from '../ui/ErrorBanner';
import { countOf } from '../ui/labels';
import { LoadingSkeleton } from '../ui/LoadingSkeleton';

// While a pull request is being opened: what the row already tells, and a skeleton.
export function OpeningPage({ row, onBack }: { row: PullRequestSummary; onBack: () => void }) {
  return (
    <section className="opening" aria-label="Opening pull request">
      <button type="button" className="button button-ghost back" onClick={onBack}>
        <ArrowLeft size={16} aria-hidden="true" /> Inbox
      </button>
      <p className="opening-repo">
        {row.ref.repository.owner}/{row.ref.repository.name} #{row.ref.number}
      </p>
      <h1 className="opening-title">{row.title}</h1>
      <p className="opening-meta">
        by @{row.author.login} · {countOf(row.changedFiles, 'file', 'files')} · +{row.additions} −{row.deletions}
      </p>
      <p className="startup-text">Loading pull request context…</p>
      <LoadingSkeleton />
    </section>
  );
}

export interface AnalysisSetupPageProps {
  session: ReviewSession;
  busy: boolean;
  error: string;
  onRetry: () => void;
}

// The overview's place while the analysis configuration is not held yet.
export function AnalysisSetupPage({ session, busy, error, onRetry }: AnalysisSetupPageProps) {
  const failed = error !== '' && !busy;
  return (
    <section className="analysis-setup" aria-label="AI analysis setup">
      <h1 className="opening-title">{session.pullRequest.title}</h1>
      {failed ? (
        <>
          <p className="startup-text">AI analysis setup could not be loaded.</p>
          <button type="button" className="button" onClick={onRetry}>
            Try again
          </button>
          <ErrorBanner message={error} />
        </>
      ) : (
        <p className="startup-text">Loading AI analysis setup…</p>
      )}
    </section>
  );
}
