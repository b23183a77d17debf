// The launch panel: the profile (the no-harness state, the summary with its picker, or the
// picker itself for a first run), "Analyze pull request", live progress and the failure. With
// an analysis it is the reanalysis panel above the brief.
import type { AnalysisConfiguration } from '../backend/records';
import { FailurePanel } from './FailurePanel';
import { NoHarnessState } from './NoHarnessState';
import { ProfilePicker } from './ProfilePicker';
import { ProfileSummary } from './ProfileSummary';
import { ProgressPanel } from './ProgressPanel';
import type { Launch } from './useAnalysisLaunch';

export interface LaunchPanelProps {
  launch: Launch;
  configuration: AnalysisConfiguration;
  configurationBusy: boolean;
  hasAnalysis: boolean;
  onRefreshHarnesses: () => void;
  onOpenSettings: () => void;
}

export function LaunchPanel({ launch, configuration, configurationBusy, hasAnalysis, onRefreshHarnesses, onOpenSettings }: LaunchPanelProps) {
  const { running, profile } = launch;
  const hasDefault = !!configuration.defaultProfile;
  const heading = running
    ? 'Building the guided review'
    : hasDefault || hasAnalysis
      ? 'Turn this change into a guided review'
      : 'Choose how to analyze this change';
  const text = running
    ? 'Tamberlow is analyzing the complete current pull request through a controlled, read-only context.'
    : 'Tamberlow uses a read-only repository snapshot and validates the structured result before it reaches your review.';
  const togglePanel = () => launch.setPanelOpen(!launch.panelOpen);
  return (
    <section className="panel launch-panel" aria-label={hasAnalysis ? 'Reanalysis' : 'Analysis launch'}>
      <h2>{heading}</h2>
      <p>{text}</p>
      {!running && !profile && (
        <NoHarnessState
          configuration={configuration}
          busy={configurationBusy}
          onCheckAgain={onRefreshHarnesses}
          onOpenSettings={onOpenSettings}
        />
      )}
      {!running && profile && (
        <div className="launch-profile">
          {hasDefault ? (
            <>
              <ProfileSummary configuration={configuration} profile={profile} change={{ open: launch.panelOpen, onToggle: togglePanel }} />
              {/* With an analysis the overview's own profile panel holds the picker. */}
              {launch.panelOpen && !hasAnalysis && (
                <ProfilePicker configuration={configuration} profile={profile} onChange={launch.chooseProfile} />
              )}
            </>
          ) : (
            <>
              <ProfilePicker configuration={configuration} profile={profile} onChange={launch.chooseProfile} />
              <p className="launch-note">This becomes your default. You can change it later in Settings.</p>
            </>
          )}
          <div className="panel-actions">
            <button
              type="button"
              className="button button-primary"
              disabled={!launch.selectable || launch.starting}
              onClick={() => void launch.start()}
            >
              Analyze pull request
            </button>
          </div>
        </div>
      )}
      <ProgressPanel
        events={launch.events}
        running={running}
        failed={launch.failure !== null}
        hasAnalysis={hasAnalysis} now={launch.now} onCancel={() => void launch.cancel()} />
      {launch.failure && (
        <FailurePanel
          failure={launch.failure}
          disabled={running || launch.starting}
          onRetry={() => void launch.start()}
          onChangeSetup={togglePanel}
          onOpenSettings={onOpenSettings}
        />
      )}
    </section>
  );
}
