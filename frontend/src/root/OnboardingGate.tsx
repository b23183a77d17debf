import { CheckCircle2, XCircle } from 'lucide-react';

import type { BootstrapState, SoftwareUpdateStatus } from '../backend/records';
import { checkAgainLabel } from '../launch/profile';
import { updateLine } from '../views/settings/rules';
import { DependencyPill } from '../ui/DependencyPill';
import { ErrorBanner } from '../ui/ErrorBanner';
import { onHeaderDoubleClick } from '../ui/header';
import { Mark } from '../ui/Mark';
import { SIGN_IN_REQUIRED, gatePills, gateRows, needsSignIn, type GateRow } from './screen';

export function Help({ row }: { row: GateRow }) {
  if (row.help === 'gh') {
    return (
      <p className="gate-help">
        Apps started from the desktop use a limited environment. Install GitHub CLI 2.48 or newer: Debian 12&apos;s own
        gh is older, so on Debian or Ubuntu add the GitHub CLI&apos;s own package repository, cli.github.com/packages, and
        run <code>sudo apt install gh</code>. If a current gh is installed, ensure <code>command -v gh</code> reports a
        standard executable location. Then check again.
      </p>
    );
  }
  if (row.help === 'git') {
    return <p className="gate-help">Install Git, then check again. Tamberlow will not modify your shell configuration.</p>;
  }
  return null;
}

export interface OnboardingGateProps {
  bootstrap: BootstrapState;
  loading: boolean;
  error: string;
  onCheckAgain: () => void;
  // Given after the menu's "Check for Updates…": the update state, read here too.
  updateStatus?: SoftwareUpdateStatus | null;
}

// Shown until git and GitHub CLI work and someone is signed in to GitHub.
export function OnboardingGate({ bootstrap, loading, error, onCheckAgain, updateStatus }: OnboardingGateProps) {
  const rows = gateRows(bootstrap.dependencies);
  const update = updateStatus ? updateLine(updateStatus, Date.now()) : null;
  return (
    <div className="gate">
      <header className="app-header gate-header" onDoubleClick={onHeaderDoubleClick}>
        <Mark />
        <span className="brand-name">Tamberlow</span>
        <div className="header-pills">
          {gatePills(bootstrap).map((pill) => (
            <DependencyPill key={pill.name} pill={pill} />
          ))}
        </div>
      </header>
      <main className="gate-body">
        <h1 className="gate-title">
          Your pull requests,
          <br />
          ready to understand.
        </h1>
        <p className="gate-lead">
          Tamberlow uses the tools already trusted on your machine and creates isolated Git caches for pull-request
          analysis. No existing local checkout is required.
        </p>
        <section className="panel gate-panel" aria-labelledby="gate-setup">
          <h2 id="gate-setup">Connect your review workspace</h2>
          <p>Git and GitHub CLI connect Tamberlow to your pull requests.</p>
          <ul className="gate-rows">
            {rows.map((row) => (
              <li key={row.name} className="gate-row" data-dependency={row.name} data-available={row.available}>
                {row.available ? (
                  <CheckCircle2 className="gate-ok" size={18} aria-hidden="true" />
                ) : (
                  <XCircle className="gate-missing" size={18} aria-hidden="true" />
                )}
                <div className="gate-row-body">
                  <strong>{row.displayName}</strong>
                  <span className="gate-detail">{row.detail}</span>
                  <code className="gate-location">{row.location}</code>
                  {!row.available && <Help row={row} />}
                </div>
              </li>
            ))}
          </ul>
          {needsSignIn(bootstrap) && (
            <div className="gate-sign-in">
              <strong>{SIGN_IN_REQUIRED}</strong>
              <p>
                Open a terminal and run <code>gh auth login</code>. Tamberlow never stores your GitHub token.
              </p>
            </div>
          )}
          {error && <ErrorBanner message={error} />}
          <button type="button" className="button button-primary" onClick={onCheckAgain} disabled={loading}>
            {checkAgainLabel(loading)}
          </button>
        </section>
        {update && (
          <section className="panel gate-panel gate-updates" aria-labelledby="gate-updates">
            <h2 id="gate-updates">Software updates</h2>
            <div role="status">
              <strong>{update.headline}</strong>
              {update.detail && <p className="muted">{update.detail}</p>}
            </div>
          </section>
        )}
      </main>
    </div>
  );
}
