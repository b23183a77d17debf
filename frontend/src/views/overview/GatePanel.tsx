import { AlertOctagon, Clock, ExternalLink, RefreshCw } from 'lucide-react';

import type { CheckRun } from '../../backend/records';
import { openGitHubLink } from '../../links';
import { useKeyedOpen } from './disclosure';
import { checkLabel, checkLink, gateTexts, moreChecksLabel, type Gate } from './gate';

const SHOWN = 4;

function CheckItem({ check }: { check: CheckRun }) {
  const link = checkLink(check);
  return (
    <li className="gate-check" data-check={check.name}>
      <span className="gate-check-name">{check.name}</span>
      <span className="gate-check-state">
        {checkLabel(check)}
        {check.appName && ` · ${check.appName}`}
      </span>
      {link && (
        <button type="button" className="button button-ghost" onClick={() => void openGitHubLink(link).catch(() => {})}>
          <ExternalLink size={14} aria-hidden="true" />
          Open check
        </button>
      )}
    </li>
  );
}

export interface GatePanelProps {
  gate: Gate & { status: 'blocked' | 'waiting' };
  refreshing: boolean;
  onRefresh: () => void;
}

// Shown instead of the launch panel or the brief while the checks hold the reviewer back.
export function GatePanel({ gate, refreshing, onRefresh }: GatePanelProps) {
  const blocked = gate.status === 'blocked';
  const texts = gateTexts(gate.status);
  const listed = blocked ? gate.failing : gate.waiting;
  const [open, setOpen] = useKeyedOpen(listed.map((c) => c.id).join(','));
  const hidden = listed.length - SHOWN;
  return (
    <section className="panel gate-panel-ci" data-gate={gate.status} aria-label="Review gate">
      <p className="eyebrow">Review gate</p>
      <div className="gate-title-row">
        {blocked ? <AlertOctagon size={20} aria-hidden="true" className="gate-blocked" /> : <Clock size={20} aria-hidden="true" className="gate-waiting" />}
        <h2>{texts.title}</h2>
      </div>
      <p className="muted">{texts.text}</p>
      <p className="gate-counts">
        <span>
          {gate.passing.length} of {gate.all.length} {gate.all.length === 1 ? 'check' : 'checks'} passing
        </span>
        <span>
          {listed.length} {texts.countLabel}
        </span>
      </p>
      <ul className="gate-checks">
        {listed.slice(0, SHOWN).map((c) => (
          <CheckItem key={c.id} check={c} />
        ))}
        {open && listed.slice(SHOWN).map((c) => <CheckItem key={c.id} check={c} />)}
      </ul>
      {hidden > 0 && (
        <button type="button" className="button button-ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? 'Fewer checks' : moreChecksLabel(hidden)}
        </button>
      )}
      <div className="gate-footer">
        <span className="muted">{texts.footer}</span>
        <button type="button" className="button" disabled={refreshing} onClick={onRefresh}>
          <RefreshCw size={14} aria-hidden="true" className={refreshing ? 'spin' : undefined} />
          Refresh checks
        </button>
      </div>
    </section>
  );
}
