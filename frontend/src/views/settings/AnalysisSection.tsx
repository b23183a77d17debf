import { useEffect, useState } from 'react';

import type { AnalysisProfile } from '../../backend/records';
import { useShell } from '../../root/shell';
import { profileKit, type ProfileKit } from './profiles';
import { Section } from './Section';

// The default analysis profile: the picker over a chosen profile that starts as the default
// and goes back to it whenever the configuration changes; saving sends it through the shell.
export function AnalysisSection({ kit = profileKit }: { kit?: ProfileKit }) {
  const shell = useShell();
  const { configuration, configurationBusy: busy, configurationError: error } = shell;
  const [chosen, setChosen] = useState<AnalysisProfile | undefined>(() =>
    configuration ? kit.defaultProfile(configuration) : undefined,
  );
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    setChosen(configuration ? kit.defaultProfile(configuration) : undefined);
  }, [configuration, kit]);

  const offered = configuration ? kit.offeredHarnesses(configuration) : [];
  const harness = chosen && offered.find((h) => h.id === chosen.harness);
  const selectable = !!configuration && kit.isSelectable(configuration, chosen);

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
        <kit.Picker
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
                {harness.label || harness.id} {harness.version || 'detected'}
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
    body = <kit.NoHarness configuration={configuration} busy={busy} onCheckAgain={() => void shell.refreshConfiguration()} />;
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
              Check again
            </button>
          )}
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
