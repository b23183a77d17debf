import { useEffect, useState } from 'react';

import type { AnalysisConfiguration, AnalysisProfile } from '../../backend/records';
import { LastChecked, NoHarnessState } from '../../launch/NoHarnessState';
import { checkAgainLabel, defaultProfile, isSelectableProfile, offeredHarnesses } from '../../launch/profile';
import { ProfilePicker } from '../../launch/ProfilePicker';
import { useShell } from '../../root/shell';
import { versionText } from '../../ui/labels';
import { Section } from './Section';

// What the no-harness state explains when no configuration could be loaded.
const NO_CONFIGURATION: AnalysisConfiguration = { harnesses: [], refreshedAt: '' };

// The default analysis profile: the launch panel's picker over a chosen profile that starts as
// the default and goes back to it whenever the configuration changes; saving sends it through
// the shell.
export function AnalysisSection() {
  const shell = useShell();
  const { configuration, configurationBusy: busy, configurationError: error } = shell;
  const [chosen, setChosen] = useState<AnalysisProfile | undefined>(() =>
    configuration ? defaultProfile(configuration) : undefined,
  );
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    setChosen(configuration ? defaultProfile(configuration) : undefined);
  }, [configuration]);

  const offered = configuration ? offeredHarnesses(configuration) : [];
  const harness = chosen && offered.find((h) => h.id === chosen.harness);
  const selectable = !!configuration && isSelectableProfile(configuration, chosen);

  const save = async () => {
    if (!chosen) return;
    setSaving(true);
    try {
      await shell.saveAnalysisDefaults(chosen);
      setSaved(true);
    } catch {
      // The shell shows its configuration error.
    } finally {
      setSaving(false);
    }
  };

  let body;
  if (!configuration && !error) {
    body = (
      <div className="settings-loading" role="status">
        <strong>Loading installed analysis harnesses…</strong>
        <span className="muted">Tamberlow will show the saved default when inspection completes.</span>
      </div>
    );
  } else if (configuration && offered.length > 0 && chosen) {
    body = (
      <>
        <ProfilePicker
          configuration={configuration}
          profile={chosen}
          disabled={busy || saving}
          onChange={(p) => {
            setChosen(p);
            setSaved(false);
          }}
        />
        {harness && (
          <div className="settings-row">
            <div className="settings-row-body">
              <strong>
                {harness.label || harness.id} {versionText(harness.version) || 'detected'}
              </strong>
              <span className="muted">Structured output and read-only analysis are available.</span>
            </div>
            <code className="settings-path">{harness.path}</code>
          </div>
        )}
        <div className="settings-actions">
          <button
            type="button"
            className="button button-primary"
            disabled={busy || saving || !selectable}
            onClick={() => void save()}
          >
            Save defaults
          </button>
          {saved && (
            <span className="settings-saved" role="status">
              Defaults saved.
            </span>
          )}
        </div>
      </>
    );
  } else {
    body = (
      <NoHarnessState
        configuration={configuration ?? NO_CONFIGURATION}
        busy={busy}
        onCheckAgain={() => void shell.refreshConfiguration()}
      />
    );
  }

  return (
    <Section id="analysis" title="AI Analysis" lead="Choose the local AI harness Tamberlow uses for guided reviews.">
      {body}
      {(offered.length > 0 || error) && (
        <div className="settings-footer">
          {offered.length > 0 && (
            <button
              type="button"
              className="button"
              disabled={busy || saving}
              onClick={() => void shell.refreshConfiguration()}
            >
              {checkAgainLabel(busy)}
            </button>
          )}
          {offered.length > 0 && configuration && <LastChecked configuration={configuration} />}
          {error && (
            <p className="settings-error" role="alert">
              {error}
            </p>
          )}
        </div>
      )}
    </Section>
  );
}
