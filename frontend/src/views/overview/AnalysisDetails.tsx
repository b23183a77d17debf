import { useEffect, useRef } from 'react';

import type { AnalysisConfiguration, AnalysisRun } from '../../backend/records';
import { profileLabels } from '../../launch/profile';
import { versionText } from '../../ui/labels';
import { completedText, coverageRow, previewedEntries, previewedHeading, unseenHeading } from './texts';

export interface CoverageScroll {
  // A new number asks to bring the section into view again.
  request: number;
  section: 'unseen' | 'previewed' | undefined;
}

export interface AnalysisDetailsProps {
  run: AnalysisRun;
  configuration: AnalysisConfiguration | null;
  open: boolean;
  onToggle: (open: boolean) => void;
  scroll: CoverageScroll;
}

// The run behind the brief: its profile, schema, coverage and the files it only previewed or
// never inspected.
export function AnalysisDetails({ run, configuration, open, onToggle, scroll }: AnalysisDetailsProps) {
  const labels = profileLabels(configuration, run.profile);
  const c = run.coverage;
  const previewed = previewedEntries(c);
  const previewedRef = useRef<HTMLDivElement>(null);
  const unseenRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (scroll.request === 0 || !open) return;
    const target = scroll.section === 'unseen' ? unseenRef.current : scroll.section === 'previewed' ? previewedRef.current : null;
    target?.scrollIntoView({ block: 'start' });
  }, [scroll.request, scroll.section, open]);

  return (
    <details
      className="context-item analysis-details"
      open={open}
      onToggle={(event) => {
        const now = (event.currentTarget as HTMLDetailsElement).open;
        if (now !== open) onToggle(now);
      }}
    >
      <summary>Analysis details</summary>
      <dl className="details-rows">
        <dt>Harness</dt>
        <dd>
          {labels.harness}
          {run.harnessVersion && ` ${versionText(run.harnessVersion)}`}
        </dd>
        <dt>Model</dt>
        <dd>{labels.model}</dd>
        <dt>Reasoning</dt>
        <dd>{labels.reasoning}</dd>
        <dt>Schema</dt>
        <dd>Version {run.schemaVersion}</dd>
        <dt>Coverage</dt>
        <dd>{coverageRow(c)}</dd>
        <dt>Completed</dt>
        <dd>{completedText(run)}</dd>
      </dl>
      {previewed.length > 0 && (
        <div ref={previewedRef} className="coverage-section" data-section="previewed">
          <h4>
            {previewedHeading(previewed.length)} <span className="badge">Full diff not read</span>
          </h4>
          <ul>
            {previewed.map((p) => (
              <li key={p.path}>
                <code>{p.path}</code>
                <span className="muted">{p.reason}</span>
                {p.opened && <span className="muted">{p.opened}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
      {c.unseenPaths.length > 0 && (
        <div ref={unseenRef} className="coverage-section" data-section="unseen">
          <h4>
            {unseenHeading(c.unseenPaths.length)} <span className="badge badge-stale">Coverage gap</span>
          </h4>
          <ul>
            {c.unseenPaths.map((p) => (
              <li key={p}>
                <code>{p}</code>
              </li>
            ))}
          </ul>
        </div>
      )}
    </details>
  );
}
