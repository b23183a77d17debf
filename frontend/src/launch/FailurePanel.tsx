import type { AnalysisFailure } from '../backend/records';
import { failureAction } from './failures';

export interface FailurePanelProps {
  failure: AnalysisFailure;
  onRetry: () => void;
  onChangeSetup: () => void;
  onOpenSettings: () => void;
  disabled?: boolean;
}

export function FailurePanel({ failure, onRetry, onChangeSetup, onOpenSettings, disabled }: FailurePanelProps) {
  const action = failureAction(failure);
  const run = { retry: onRetry, changeSetup: onChangeSetup, settings: onOpenSettings };
  return (
    <section className="failure-panel" role="alert" data-code={failure.code}>
      <h3>{failure.title}</h3>
      <p>{failure.message}</p>
      {failure.technicalDetails && (
        <details className="disclosure">
          <summary>Technical details</summary>
          <pre>{failure.technicalDetails}</pre>
        </details>
      )}
      {action && (
        <div className="panel-actions">
          <button type="button" className="button" disabled={disabled} onClick={run[action.kind]}>
            {action.label}
          </button>
        </div>
      )}
    </section>
  );
}
