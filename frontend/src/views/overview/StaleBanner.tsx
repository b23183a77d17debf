import { History } from 'lucide-react';

export interface StaleBannerProps {
  running: boolean;
  // With a profile "Reanalyze" (enabled when it can run), else "Configure".
  hasProfile: boolean;
  selectable: boolean;
  hasAnalysis: boolean;
  onReanalyze: () => void;
  onConfigure: () => void;
  onPrevious: () => void;
}

export function StaleBanner({ running, hasProfile, selectable, hasAnalysis, onReanalyze, onConfigure, onPrevious }: StaleBannerProps) {
  return (
    <section className="warning-banner stale-banner" aria-label="Analysis out of date">
      <div className="stale-banner-body">
        <History size={18} aria-hidden="true" />
        <div>
          <strong>Analysis out of date</strong>
          <p>New commits were added after this review. Reanalyze before approving.</p>
        </div>
      </div>
      <div className="panel-actions">
        {hasProfile ? (
          <button type="button" className="button button-primary" disabled={running || !selectable} onClick={onReanalyze}>
            {running ? 'Running' : 'Reanalyze'}
          </button>
        ) : (
          <button type="button" className="button" onClick={onConfigure}>
            Configure
          </button>
        )}
        <button type="button" className="button" disabled={!hasAnalysis || running} onClick={onPrevious}>
          Previous
        </button>
      </div>
    </section>
  );
}
