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

// The version number of a tool's version text, without the tool's own name that many tools
// print first ("codex-cli 0.177.3" reads "0.177.3", "2.1.4 (Claude Code)" reads "2.1.4"); a text
// without a version number stays as it is.
export function versionText(raw: string): string {
  const match = /(?:^|[\s(v])(\d+(?:\.\d+)+(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?)/.exec(raw);
  return match ? match[1] : raw.trim();
}

// A count with its noun in the singular for one: "1 file", "2 files".
export function countOf(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}
