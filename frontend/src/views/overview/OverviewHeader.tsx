import type { PullRequest } from '../../backend/records';
import { repositoryName } from '../../backend/records';
import { AnalysisStatusBadge, RiskBadge } from '../../ui/badges';
import { reviewStateText, reviewersText, shortSha } from './texts';

export interface OverviewHeaderProps {
  pullRequest: PullRequest;
  // The status badge to show ("running" while a run is in flight), or none.
  status?: string;
  topRisk?: string;
}

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function OverviewHeader({ pullRequest: pr, status, topRisk }: OverviewHeaderProps) {
  const reviewers = reviewersText(pr);
  return (
    <header className="overview-header">
      <p className="overview-repo">
        {repositoryName(pr.ref)} <span className="muted">#{pr.ref.number}</span>
      </p>
      <h1>{pr.title}</h1>
      <p className="overview-meta">
        <span>@{pr.author.login}</span>
        <span>
          <code>{pr.baseRef}</code> ← <code>{pr.headRef}</code>
        </span>
        <span>{count(pr.commits.length, 'commit', 'commits')}</span>
        <span>{count(pr.changedFiles, 'changed file', 'changed files')}</span>
        {reviewers && <span>{reviewers}</span>}
        {pr.reviewState && <span>{reviewStateText(pr.reviewState)}</span>}
        <span>
          <span className="additions">+{pr.additions}</span> <span className="deletions">−{pr.deletions}</span>
        </span>
      </p>
      <p className="overview-badges">
        {status && <AnalysisStatusBadge status={status} />}
        {topRisk && <RiskBadge level={topRisk} />}
        {pr.headSha && <span className="muted">Head {shortSha(pr.headSha)}</span>}
      </p>
    </header>
  );
}
