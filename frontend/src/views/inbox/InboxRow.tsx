import { Archive, ExternalLink, Eye, GitPullRequest, Loader2, PenLine, UserCheck, UserRound } from 'lucide-react';
import type { MouseEvent } from 'react';

import type { PullRequestSummary, Relationship } from '../../backend/records';
import { AnalysisStatusBadge, RiskBadge } from '../../ui/badges';
import { analysisStatusLabel, countOf } from '../../ui/labels';
import { relativeTime } from '../../ui/time';
import { primaryRelationship, relationshipLabel, rowAction, shownLabels } from './rows';

const RELATIONSHIP_ICONS: Record<Relationship, typeof Eye> = {
  reviewRequested: Eye,
  assigned: UserCheck,
  authored: PenLine,
  selectedRepo: GitPullRequest,
};

export interface InboxRowProps {
  row: PullRequestSummary;
  now: number;
  busy: boolean;
  error: string;
  onOpen: () => void;
  onAnalysisAction: () => void;
  onArchive: () => void;
  onOpenOnGitHub: () => void;
}

function stop(handler: () => void) {
  return (event: MouseEvent) => {
    event.stopPropagation();
    handler();
  };
}

export function InboxRow({ row, now, busy, error, onOpen, onAnalysisAction, onArchive, onOpenOnGitHub }: InboxRowProps) {
  const relationship = primaryRelationship(row.relationships);
  const Icon = RELATIONSHIP_ICONS[relationship];
  const action = rowAction(row.analysisStatus);
  const { shown, more } = shownLabels(row.labels);
  const { total, reviewed, percent } = row.progress;
  const repository = `${row.ref.repository.owner}/${row.ref.repository.name}`;
  return (
    <li
      className="inbox-row"
      data-pr={`${repository}#${row.ref.number}`}
      data-status={row.analysisStatus}
      onClick={(event) => {
        // The row's own buttons act for themselves.
        if ((event.target as HTMLElement).closest('button, a')) return;
        onOpen();
      }}
    >
      <div className="inbox-row-main">
        <div className="inbox-row-context">
          <Icon size={14} aria-hidden="true" />
          <span className="inbox-row-relationship">{relationshipLabel(relationship)}</span>
          <span className="inbox-row-repository">{repository}</span>
        </div>
        <button type="button" className="inbox-row-title" onClick={onOpen}>
          <span className="inbox-row-number">#{row.ref.number}</span> <span>{row.title}</span>
          {row.isDraft && <span className="badge badge-draft">Draft</span>}
        </button>
        <div className="inbox-row-meta">
          <span>
            <UserRound size={12} aria-hidden="true" /> by @{row.author.login}
          </span>
          <span>updated {relativeTime(row.updatedAt, now)}</span>
          <span>{countOf(row.changedFiles, 'file', 'files')}</span>
          <span className="additions">+{row.additions}</span>
          <span className="deletions">−{row.deletions}</span>
          {shown.map((label, i) => (
            <span key={`${i}:${label}`} className="label-chip">
              {label}
            </span>
          ))}
          {more > 0 && <span className="label-chip label-more">+{more}</span>}
        </div>
      </div>
      <div className="inbox-row-state">
        <div className="inbox-row-badges">
          <AnalysisStatusBadge status={row.analysisStatus} />
          {row.analysisStatus === 'ready' && row.riskLevel !== 'unknown' && <RiskBadge level={row.riskLevel} />}
        </div>
        {total > 0 ? (
          <div className="progress" aria-label={`${reviewed}/${total} reviewed`}>
            <div className="progress-bar">
              <div className="progress-fill" style={{ width: `${Math.min(100, Math.max(0, percent))}%` }} />
            </div>
            <span>
              {reviewed}/{total} reviewed
            </span>
          </div>
        ) : (
          <span className="inbox-row-status-text">{analysisStatusLabel(row.analysisStatus)}</span>
        )}
      </div>
      <div className="inbox-row-actions">
        <button
          type="button"
          className={`button${action.kind === 'queue' ? ' button-primary' : ''}`}
          title={error || action.help}
          aria-label={action.help}
          aria-busy={busy}
          data-error={error || undefined}
          onClick={stop(onAnalysisAction)}
        >
          {busy && <Loader2 className="spin" size={14} aria-hidden="true" />}
          {action.label}
        </button>
        {row.url && (
          <button type="button" className="icon-button" title="Open on GitHub" aria-label="Open on GitHub" onClick={stop(onOpenOnGitHub)}>
            <ExternalLink size={16} aria-hidden="true" />
          </button>
        )}
        <button type="button" className="icon-button" title="Archive review" aria-label="Archive review" onClick={stop(onArchive)}>
          <Archive size={16} aria-hidden="true" />
        </button>
      </div>
      {error && (
        <p className="inbox-row-error" role="alert">
          {error}
        </p>
      )}
    </li>
  );
}
