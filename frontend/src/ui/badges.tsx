import { analysisStatusLabel, riskLabel } from './labels';

export function AnalysisStatusBadge({ status }: { status: string }) {
  return (
    <span className={`badge badge-status badge-${status}`} data-status={status}>
      {analysisStatusLabel(status)}
    </span>
  );
}

export function RiskBadge({ level }: { level: string }) {
  return (
    <span className={`badge badge-risk badge-risk-${level}`} data-risk={level}>
      {riskLabel(level)}
    </span>
  );
}
