import { CheckCircle2, Circle, Loader2, XCircle } from 'lucide-react';

import {
  emptyProgressText,
  progressHeading,
  progressRows,
  quietNote,
  statusLine,
  timingLine,
  type ProgressEvent,
} from './progress';

export interface ProgressPanelProps {
  events: ProgressEvent[];
  running: boolean;
  // The last run failed (its failure is shown below).
  failed?: boolean;
  hasAnalysis: boolean;
  now: number;
  onCancel: () => void;
}

function RowMark({ status }: { status: string }) {
  if (status === 'running') return <Loader2 size={16} className="spin" aria-hidden="true" />;
  if (status === 'failed') return <XCircle size={16} aria-hidden="true" />;
  if (status === 'complete') return <CheckCircle2 size={16} aria-hidden="true" />;
  return <Circle size={16} aria-hidden="true" />;
}

export function ProgressPanel({ events, running, failed, hasAnalysis, now, onCancel }: ProgressPanelProps) {
  const rows = progressRows(events, running);
  const timing = timingLine(events, running, now);
  const quiet = quietNote(events, running, now);
  const status = statusLine(events, running, failed);
  return (
    <section className="progress-panel" aria-label="Analysis progress">
      <div className="progress-panel-head">
        <h3>{progressHeading(running, hasAnalysis)}</h3>
        {running && (
          <button type="button" className="button" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
      {status && (
        <p className="progress-status" role="status">
          {status}
        </p>
      )}
      {timing && <p className="progress-timing">{timing}</p>}
      {quiet && <p className="progress-quiet">{quiet}</p>}
      {rows.length === 0 ? (
        <p className="progress-empty">{emptyProgressText(running)}</p>
      ) : (
        <ol className="progress-rows">
          {rows.map((row) => (
            <li key={row.label} className="progress-row" data-status={row.status} data-label={row.label}>
              <span className="progress-row-mark">
                <RowMark status={row.status} />
              </span>
              <span className="progress-row-text">
                <span className="progress-row-primary">{row.primary}</span>
                {row.secondary && <span className="progress-row-secondary">{row.secondary}</span>}
              </span>
              {row.percent !== undefined && <span className="progress-row-percent">{row.percent}%</span>}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
