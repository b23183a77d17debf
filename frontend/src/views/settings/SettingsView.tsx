import { AlertTriangle, CheckCircle2, ExternalLink, Loader2, Monitor, Moon, RefreshCw, Sun, XCircle } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';

import { backend, type Retention } from '../../backend/facade';
import type { SoftwareUpdateStatus } from '../../backend/records';
import { errorText } from '../../errors';
import { openReleaseNotesLink } from '../../links';
import { Help } from '../../root/OnboardingGate';
import { useShell } from '../../root/shell';
import type { ThemePreference } from '../../theme';
import { ErrorBanner } from '../../ui/ErrorBanner';
import { Select } from '../../ui/Select';
import { useTheme } from '../../ui/theme';
import { DEFAULT_RETENTION } from '../archive/labels';
import { AnalysisSection } from './AnalysisSection';
import { Section } from './Section';
import {
  channelNote,
  checkBesideOffer,
  connectionRows,
  downloadPercent,
  gitProtocolText,
  retentionChoices,
  retentionFromValue,
  retentionValue,
  sourcesSelectedText,
  updateAction,
  updateLine,
  updateMark,
  updaterAtRest,
} from './rules';

// Appearance, the default analysis profile, the archive's retention, the tools and the
// account, the sources, software updates, the notices and the local data folders.
export function SettingsView() {
  const shell = useShell();
  const [noticesError, setNoticesError] = useState('');
  return (
    <div className="settings">
      <div className="view-heading">
        <div>
          <h1>Settings</h1>
          <p className="muted">Configure Tamberlow’s appearance, local tools, and GitHub sources.</p>
        </div>
      </div>
      <AppearanceSection />
      <AnalysisSection />
      <RetentionSection />
      <ConnectionsSection />
      <Section id="sources" title="Review sources" lead="Choose which organizations and repositories feed your inbox.">
        <div className="settings-row">
          <div className="settings-row-body">
            <strong>{sourcesSelectedText(shell.bootstrap.selections.filter((s) => s.enabled).length)}</strong>
            <span className="muted">Open pull requests are loaded only from enabled sources.</span>
          </div>
          <button type="button" className="button" onClick={() => shell.navigate('sources')}>
            Manage sources
          </button>
        </div>
      </Section>
      {shell.updateStatus && <UpdatesSection status={shell.updateStatus} />}
      <Section id="about" title="About & legal" lead="Tamberlow and the open-source software it includes.">
        <div className="settings-row">
          <div className="settings-row-body">
            <strong>Third-party notices</strong>
            <span className="muted">View license and attribution notices bundled with this copy of Tamberlow.</span>
          </div>
          <button
            type="button"
            className="button"
            onClick={() => {
              setNoticesError('');
              void backend.openThirdPartyNotices().catch((err) => setNoticesError(errorText(err)));
            }}
          >
            View notices
          </button>
        </div>
        {noticesError && (
          <p className="settings-note settings-error" role="alert">
            The notices could not be opened: {noticesError}
          </p>
        )}
      </Section>
      <LocalDataSection />
    </div>
  );
}

const THEMES: Array<{ value: ThemePreference; label: string; icon: ReactNode }> = [
  { value: 'system', label: 'System', icon: <Monitor size={14} aria-hidden="true" /> },
  { value: 'light', label: 'Light', icon: <Sun size={14} aria-hidden="true" /> },
  { value: 'dark', label: 'Dark', icon: <Moon size={14} aria-hidden="true" /> },
];

function AppearanceSection() {
  const { preference, setPreference } = useTheme();
  return (
    <Section id="appearance" title="Appearance" lead="Use a fixed theme or match your system.">
      <div className="settings-choices" role="group" aria-label="Theme">
        {THEMES.map((t) => (
          <button
            key={t.value}
            type="button"
            className="chip"
            aria-pressed={preference === t.value}
            onClick={() => setPreference(t.value)}
          >
            {t.icon} {t.label}
          </button>
        ))}
      </div>
      <p className="muted settings-note">
        System follows the appearance selected in your desktop settings and updates when it changes.
      </p>
    </Section>
  );
}

function RetentionSection() {
  const [retention, setRetention] = useState<Retention>(DEFAULT_RETENTION);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');

  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    backend
      .getRetention()
      .then(setRetention, (err) => setError(errorText(err)))
      .finally(() => setLoading(false));
  }, []);

  const choose = async (value: string) => {
    const chosen = retentionFromValue(value);
    setSaving(true);
    setError('');
    try {
      await backend.setRetention(chosen);
      setRetention(chosen);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Section
      id="retention"
      title="Archived reviews"
      lead="Archived reviews stay restorable until their retention window expires."
    >
      {error && <ErrorBanner message={error} action={{ label: 'Dismiss', onClick: () => setError('') }} />}
      <Select
        label="Delete archived reviews after"
        value={retentionValue(retention)}
        options={retentionChoices(retention)}
        onChange={(v) => void choose(v)}
        disabled={loading || saving}
      />
      <p className="muted settings-note">
        Temporary analysis files are removed as soon as a review is archived. Changing this only affects how long the
        saved review history remains.
      </p>
    </Section>
  );
}

function ConnectionsSection() {
  const { bootstrap } = useShell();
  const protocol = bootstrap.gitProtocol || 'https';
  return (
    <Section id="connections" title="Connections" lead="Tool readiness, GitHub identity, and Git transport.">
      <ul className="settings-rows">
        {connectionRows(bootstrap.dependencies).map((row) => (
          <li key={row.name} className="settings-row" data-dependency={row.name} data-available={row.available}>
            {row.available ? (
              <CheckCircle2 className="gate-ok" size={18} aria-hidden="true" />
            ) : (
              <XCircle className="gate-missing" size={18} aria-hidden="true" />
            )}
            <div className="settings-row-body">
              <strong>{row.displayName}</strong>
              <span className="muted">{row.detail}</span>
              {!row.available && <Help row={row} />}
            </div>
            <code className="settings-path">{row.location}</code>
          </li>
        ))}
        <li className="settings-row" data-row="account">
          <div className="settings-row-body">
            <strong>Authenticated as</strong>
            <span>@{bootstrap.account?.login || 'unknown'}</span>
            <span className="muted">Credentials are managed by GitHub CLI.</span>
          </div>
          <code className="settings-path">gh</code>
        </li>
        <li className="settings-row" data-row="protocol">
          <div className="settings-row-body">
            <strong>Git operations: {gitProtocolText(bootstrap.gitProtocol)}</strong>
            <span className="muted">
              Managed repository fetches follow your <code>gh</code> protocol setting.
            </span>
          </div>
          <code className="settings-path">{protocol}</code>
        </li>
      </ul>
    </Section>
  );
}

function UpdateMarkIcon({ status }: { status: SoftwareUpdateStatus }) {
  const mark = updateMark(status);
  if (mark === 'spinner') return <Loader2 size={18} className="spin" aria-hidden="true" />;
  if (mark === 'warning') return <AlertTriangle size={18} className="update-warning" aria-hidden="true" />;
  if (mark === 'check') return <CheckCircle2 size={18} className="gate-ok" aria-hidden="true" />;
  return <RefreshCw size={18} aria-hidden="true" />;
}

function UpdatesSection({ status }: { status: SoftwareUpdateStatus }) {
  const shell = useShell();
  const busy = shell.updateBusy;
  const line = updateLine(status, Date.now());
  const percent = downloadPercent(status);
  const action = updateAction(status, busy);
  const recheck = checkBesideOffer(status, busy);
  const channelLocked = !updaterAtRest(status, busy);
  const notes = status.release?.releaseNotesUrl;
  return (
    <Section id="updates" title="Software updates" lead="Choose which signed releases Tamberlow should offer.">
      <p className="settings-version">
        v{status.currentVersion} · build {status.currentBuild}
      </p>
      <div className="settings-row">
        <div className="settings-row-body">
          <strong>Release channel</strong>
          <span className="muted">{channelNote(status.channel)}</span>
        </div>
        <div className="settings-choices" role="group" aria-label="Release channel">
          {(['stable', 'beta'] as const).map((c) => (
            <button
              key={c}
              type="button"
              className="chip"
              aria-pressed={status.channel === c}
              disabled={channelLocked}
              onClick={() => void shell.setUpdateChannel(c)}
            >
              {c === 'stable' ? 'Stable' : 'Beta'}
            </button>
          ))}
        </div>
      </div>
      {status.channel === 'beta' && (
        <p className="muted settings-note">Beta builds may be less stable. Returning to Stable does not downgrade the installed app.</p>
      )}
      <div className="settings-row update-status" data-state={status.state}>
        <UpdateMarkIcon status={status} />
        <div className="settings-row-body" role="status">
          <strong>{line.headline}</strong>
          {line.detail && <span className="muted">{line.detail}</span>}
          {percent !== null && (
            <div className="progress">
              <div
                className="progress-bar"
                role="progressbar"
                aria-label={`Download ${percent}% complete`}
                aria-valuenow={percent}
                aria-valuemin={0}
                aria-valuemax={100}
              >
                <div className="progress-fill" style={{ width: `${percent}%` }} />
              </div>
              <span className="muted">Download {percent}% complete</span>
            </div>
          )}
        </div>
        <div className="settings-actions">
          {notes && (
            <button type="button" className="button" onClick={() => void openReleaseNotesLink(notes).catch(() => {})}>
              <ExternalLink size={14} aria-hidden="true" /> Release notes
            </button>
          )}
          {recheck && (
            <button type="button" className="button" disabled={recheck.disabled} onClick={() => void shell.checkForUpdates()}>
              {recheck.label}
            </button>
          )}
          {action.kind === 'install' ? (
            <button type="button" className="button button-primary" disabled={action.disabled} onClick={shell.openInstallDialog}>
              {action.label}
            </button>
          ) : (
            <button type="button" className="button" disabled={action.disabled} onClick={() => void shell.checkForUpdates()}>
              {action.label}
            </button>
          )}
        </div>
      </div>
    </Section>
  );
}

function LocalDataSection() {
  const { paths } = useShell().bootstrap;
  const rows: Array<[string, string]> = [
    ['Application data', paths.root],
    ['Repository caches', paths.repositories],
    ['Analysis worktrees', paths.worktrees],
    ['Database', paths.database],
    ['Logs', paths.logs],
    ['Temporary cache', paths.cache],
  ];
  return (
    <Section
      id="data"
      title="Local data"
      lead="Application-owned storage used for repository analysis and saved review state."
    >
      <dl className="settings-paths">
        {rows.map(([label, path]) => (
          <div key={label} className="settings-path-row">
            <dt>{label}</dt>
            <dd>
              <code>{path}</code>
            </dd>
          </div>
        ))}
      </dl>
      <p className="muted settings-note">
        Everything Tamberlow keeps lives in one private folder, by default{' '}
        <code>$XDG_DATA_HOME/Tamberlow</code> (<code>~/.local/share/Tamberlow</code> when{' '}
        <code>XDG_DATA_HOME</code> is not set); a folder made in <code>~/.config/Tamberlow</code> by an
        earlier version stays in use until the new one exists. Set <code>TAMBERLOW_DATA_DIR</code> to use
        another folder.
      </p>
      <p className="muted settings-note">
        PR analysis uses the repository cache and isolated worktree listed above. Tamberlow invokes your installed{' '}
        <code>git</code>, <code>gh</code>, and selected AI harness, which may read their own configuration and credentials.
      </p>
    </Section>
  );
}
