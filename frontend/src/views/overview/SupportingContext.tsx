import { ExternalLink } from 'lucide-react';
import type { ReactNode } from 'react';

import type { AnalysisConfiguration, AnalysisRun, ReviewAnalysis, PullRequest } from '../../backend/records';
import { openGitHubLink } from '../../links';
import { FormattedText } from '../../ui/FormattedText';
import { AnalysisDetails, type CoverageScroll } from './AnalysisDetails';
import { computeGate } from './gate';
import {
  DISCUSSION_SHOWN,
  ISSUES_SHOWN,
  affectedAreasSummary,
  checksSummary,
  discussionSummary,
  unsupportedSummary,
} from './texts';

export interface SupportingContextProps {
  analysis: ReviewAnalysis;
  pullRequest: PullRequest;
  run: AnalysisRun | undefined;
  configuration: AnalysisConfiguration | null;
  detailsOpen: boolean;
  onDetailsToggle: (open: boolean) => void;
  scroll: CoverageScroll;
}

function GitHubLink({ url, label }: { url: string; label: string }) {
  if (!url) return null;
  return (
    <button type="button" className="icon-button" title={label} aria-label={label} onClick={() => void openGitHubLink(url).catch(() => {})}>
      <ExternalLink size={14} aria-hidden="true" />
    </button>
  );
}

function Item({ title, summary, children }: { title: string; summary: string; children: ReactNode }) {
  return (
    <details className="context-item">
      <summary>
        <span>{title}</span> <span className="muted">{summary}</span>
      </summary>
      {children}
    </details>
  );
}

export function SupportingContext(props: SupportingContextProps) {
  const { analysis: a, pullRequest: pr, run } = props;
  const gate = computeGate(pr.checkRuns);
  const reviews = pr.reviews.slice(-DISCUSSION_SHOWN);
  const comments = pr.reviewComments.slice(-DISCUSSION_SHOWN);
  const issues = a.validationIssues;
  return (
    <section className="supporting-context" aria-label="Supporting context">
      <h2>Supporting context</h2>
      {run && (
        <AnalysisDetails
          run={run}
          configuration={props.configuration}
          open={props.detailsOpen}
          onToggle={props.onDetailsToggle}
          scroll={props.scroll}
        />
      )}
      <Item title="Full generated analysis" summary={affectedAreasSummary(a.affectedAreas.length)}>
        <FormattedText text={a.summary} />
        {a.affectedAreas.length > 0 && (
          <>
            <h4>Affected areas</h4>
            <ul>
              {a.affectedAreas.map((area, i) => (
                <li key={i}>{area.name}</li>
              ))}
            </ul>
            <details className="disclosure">
              <summary>Area details</summary>
              <dl className="details-rows">
                {a.affectedAreas.map((area, i) => (
                  <div key={i}>
                    <dt>{area.name}</dt>
                    <dd>{area.description}</dd>
                  </div>
                ))}
              </dl>
            </details>
          </>
        )}
      </Item>
      <Item title="Author context" summary={pr.body.trim() ? 'Pull request description' : 'No description supplied'}>
        {pr.body.trim() ? <FormattedText text={pr.body} className="pr-description" /> : <p className="muted">No pull request description was provided.</p>}
      </Item>
      {pr.checkRuns.length > 0 && (
        <Item title="Checks" summary={checksSummary(gate.passing.length, gate.all.length)}>
          <ul className="context-checks">
            {pr.checkRuns.map((c) => (
              <li key={c.id}>
                {c.name} <span className="muted">{c.conclusion || c.status}</span>
                {c.appName && <span className="muted"> {c.appName}</span>}
                <GitHubLink url={c.detailsUrl || c.url} label="Open check" />
              </li>
            ))}
          </ul>
        </Item>
      )}
      {(pr.reviews.length > 0 || pr.reviewComments.length > 0) && (
        <Item title="Existing discussion" summary={discussionSummary(pr.reviews.length, pr.reviewComments.length)}>
          <ul className="context-discussion">
            {reviews.map((r) => (
              <li key={`review-${r.id}`}>
                <p>
                  @{r.author.login} · {r.state.toLowerCase()} <GitHubLink url={r.url} label="Open review on GitHub" />
                </p>
                {r.body && <p className="discussion-body">{r.body}</p>}
              </li>
            ))}
            {comments.map((c) => (
              <li key={`comment-${c.id}`}>
                <p>
                  @{c.author.login} on {c.path}
                  {c.line ? `:${c.line}` : ''} <GitHubLink url={c.url} label="Open comment on GitHub" />
                </p>
                {c.body && <p className="discussion-body">{c.body}</p>}
              </li>
            ))}
          </ul>
        </Item>
      )}
      {issues.length > 0 && (
        <Item title="Unsupported analysis" summary={unsupportedSummary(issues.length)}>
          <ul>
            {issues.slice(0, ISSUES_SHOWN).map((issue, i) => (
              <li key={i}>{issue.message}</li>
            ))}
          </ul>
        </Item>
      )}
    </section>
  );
}
