// The texts of the badges every view shares.
import type { AnalysisStatus } from '../backend/records';

const ANALYSIS_STATUS_LABELS: Record<AnalysisStatus, string> = {
  notStarted: 'Not analyzed',
  queued: 'Queued',
  running: 'Analyzing',
  ready: 'Walkthrough ready',
  failed: 'Analysis failed',
  stale: 'Analysis stale',
};

// An unknown status reads as not analysed.
export function analysisStatusLabel(status: string): string {
  return ANALYSIS_STATUS_LABELS[status as AnalysisStatus] ?? ANALYSIS_STATUS_LABELS.notStarted;
}

// "unknown" (or no level) reads "Risk pending"; any other level with its first letter in upper
// case and " risk": "high" reads "High risk".
export function riskLabel(level: string): string {
  if (level === 'unknown' || level.trim() === '') return 'Risk pending';
  return level.charAt(0).toUpperCase() + level.slice(1) + ' risk';
}
