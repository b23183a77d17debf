import { Bot } from 'lucide-react';

import type { AnalysisConfiguration } from '../backend/records';
import { timeOfDay } from '../ui/time';
import { checkAgainLabel, unavailableHarnesses } from './profile';

export interface NoHarnessStateProps {
  configuration: AnalysisConfiguration;
  busy?: boolean;
  onCheckAgain: () => void;
  onOpenSettings?: () => void;
}

// Shown instead of the picker when there is no profile to run.
export function NoHarnessState({ configuration, busy, onCheckAgain, onOpenSettings }: NoHarnessStateProps) {
  const missing = unavailableHarnesses(configuration);
  return (
    <div className="no-harness">
      <Bot size={22} aria-hidden="true" className="no-harness-icon" />
      <div className="no-harness-body">
        <h3>No compatible AI harness found</h3>
        <p>Install or update a supported harness, then check again. Your inbox and existing reviews remain available.</p>
        <div className="panel-actions">
          <button type="button" className="button" disabled={busy} onClick={onCheckAgain}>
            {checkAgainLabel(busy)}
          </button>
          {onOpenSettings && (
            <button type="button" className="button button-ghost" onClick={onOpenSettings}>
              Open AI Analysis settings
            </button>
          )}
        </div>
        <LastChecked configuration={configuration} />
        {missing.length > 0 && (
          <details className="disclosure">
            <summary>Why isn’t my harness available?</summary>
            <ul>
              {missing.map((h) => (
                <li key={h.id}>
                  <strong>{h.label}:</strong> {h.reason}
                </li>
              ))}
            </ul>
          </details>
        )}
      </div>
    </div>
  );
}

// When the harnesses were last looked for, so that a check that finds the same shows it ran.
export function LastChecked({ configuration }: { configuration: AnalysisConfiguration }) {
  const time = timeOfDay(configuration.refreshedAt);
  return time ? (
    <p className="muted last-checked" role="status">
      Last checked {time}
    </p>
  ) : null;
}
