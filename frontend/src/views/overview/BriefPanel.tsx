import { AlertTriangle, CheckCircle2, HelpCircle, ShieldAlert } from 'lucide-react';

import {
  moreFindingsLabel,
  priorityLabel,
  referencesLabel,
  requirementLabel,
  verdict,
  type Brief,
  type Finding,
} from '../../brief/brief';
import { useKeyedOpen } from './disclosure';

const SHOWN = 3;

export interface BriefPanelProps {
  brief: Brief;
  stale: boolean;
  running: boolean;
  onReview: () => void;
  onInspect: (finding: Finding) => void;
}

const items = (n: number) => `${n} ${n === 1 ? 'item' : 'items'}`;

function FindingRow({ finding, onInspect }: { finding: Finding; onInspect: (f: Finding) => void }) {
  return (
    <li className="finding-row" data-finding={finding.id} data-kind={finding.kind}>
      <span className="finding-mark" aria-hidden="true">
        {finding.kind === 'unknown' ? <HelpCircle size={16} /> : <ShieldAlert size={16} />}
      </span>
      <div className="finding-body">
        <p className="finding-labels">
          <span className={`finding-priority finding-priority-${finding.riskLevel ?? 'unknown'}`}>{priorityLabel(finding)}</span>
          {finding.observations.length > 1 && <span>{finding.observations.length} observations</span>}
          <span>{referencesLabel(finding)}</span>
        </p>
        <h4>{finding.title}</h4>
        {finding.detail && <p>{finding.detail}</p>}
        <p className="finding-requirement">{requirementLabel(finding)}</p>
      </div>
      <button type="button" className="button" onClick={() => onInspect(finding)}>
        Inspect
      </button>
    </li>
  );
}

export function BriefPanel({ brief, stale, running, onReview, onInspect }: BriefPanelProps) {
  const v = verdict(brief.recommendation);
  const [open, setOpen] = useKeyedOpen(brief.findings.map((f) => f.id).join('\n'));
  const hidden = brief.findings.slice(SHOWN);
  const shown = open ? brief.findings : brief.findings.slice(0, SHOWN);
  return (
    <section className="panel brief-panel" aria-label="Agent brief" data-recommendation={brief.recommendation}>
      <div className="brief-verdict">
        {brief.recommendation === 'ready' ? (
          <CheckCircle2 size={22} aria-hidden="true" className="verdict-ready" />
        ) : (
          <AlertTriangle size={22} aria-hidden="true" className="verdict-warning" />
        )}
        <div>
          <p className="eyebrow">{stale ? 'Previous agent review' : 'Agent review complete'}</p>
          <h2>{v.title}</h2>
          <p className="muted">{v.text}</p>
        </div>
        <button type="button" className="button button-primary" disabled={running} onClick={onReview}>
          Review
        </button>
      </div>

      <div className="brief-section">
        <h3>What changed</h3>
        {brief.changes.length > 0 ? (
          <ul>
            {brief.changes.map((c, i) => (
              <li key={i}>{c}</li>
            ))}
          </ul>
        ) : (
          <p className="muted">No concise behavioral change summary was available.</p>
        )}
      </div>

      <div className="brief-section">
        <h3>
          Needs your judgment <span className="counter">{brief.findings.length}</span>
        </h3>
        {brief.findings.length > 0 ? (
          <>
            <p className="muted">High-risk judgments first. The agent groups observations only when it found a shared root cause.</p>
            <ul className="finding-rows">
              {shown.map((f) => (
                <FindingRow key={f.id} finding={f} onInspect={onInspect} />
              ))}
            </ul>
            {hidden.length > 0 && (
              <button type="button" className="button button-ghost" aria-expanded={open} onClick={() => setOpen(!open)}>
                {open ? 'Fewer' : moreFindingsLabel(hidden)}
              </button>
            )}
          </>
        ) : (
          <p className="muted">No decision-critical judgments.</p>
        )}
      </div>

      <div className="brief-columns">
        <div className="brief-section">
          <h3>
            What was verified <span className="counter">{items(brief.verified.length)}</span>
          </h3>
          {brief.verified.length > 0 ? (
            <ul>
              {brief.verified.map((t, i) => (
                <li key={i}>{t}</li>
              ))}
            </ul>
          ) : (
            <p className="muted">No verification evidence was recorded.</p>
          )}
        </div>
        <div className="brief-section">
          <h3>
            What remains unknown <span className="counter">{items(brief.blindSpots.length)}</span>
          </h3>
          {brief.blindSpots.length > 0 ? (
            <ul>
              {brief.blindSpots.map((t, i) => (
                <li key={i}>{t}</li>
              ))}
            </ul>
          ) : (
            <p className="muted">No material unknowns were recorded by this analysis.</p>
          )}
        </div>
      </div>
    </section>
  );
}
