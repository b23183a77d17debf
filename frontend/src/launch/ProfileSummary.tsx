import type { AnalysisConfiguration, AnalysisProfile } from '../backend/records';
import { profileLabels } from './profile';

export interface ProfileSummaryProps {
  configuration: AnalysisConfiguration | null;
  profile: AnalysisProfile | undefined;
  // The "Change" button (reading "Done" while the panel is open), where the profile may be
  // changed.
  change?: { open: boolean; onToggle: () => void; disabled?: boolean };
}

// The profile in one line: harness · model · reasoning.
export function ProfileSummary({ configuration, profile, change }: ProfileSummaryProps) {
  const labels = profileLabels(configuration, profile);
  return (
    <div className="profile-summary">
      <span className="profile-summary-text">{[labels.harness, labels.model, labels.reasoning].join(' · ')}</span>
      {change && (
        <button
          type="button"
          className="button button-ghost"
          aria-expanded={change.open}
          disabled={change.disabled}
          onClick={change.onToggle}
        >
          {change.open ? 'Done' : 'Change'}
        </button>
      )}
    </div>
  );
}
