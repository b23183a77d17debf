// The settings view's rules: the retention choices, the tool rows, the source count and the
// software-update section's state table.
import type { Retention } from '../../backend/facade';
import type { DependencyStatus, SoftwareUpdateStatus } from '../../backend/records';
import { gateDependencies, gateRows, type GateRow } from '../../root/screen';
import { countOf } from '../../ui/labels';
import { relativeTime } from '../../ui/time';

// ---- Retention -----------------------------------------------------------------------------

export interface RetentionChoice {
  value: string;
  label: string;
}

export const RETENTION_CHOICES: RetentionChoice[] = [
  { value: '7', label: '7 days' },
  { value: '30', label: '30 days' },
  { value: '90', label: '90 days' },
  { value: 'never', label: 'Never' },
];

export function retentionValue(retention: Retention): string {
  return retention === 'never' ? 'never' : String(retention);
}

export function retentionFromValue(value: string): Retention {
  return value === 'never' ? 'never' : Number(value);
}

// The choices, with a stored number of days that is none of them offered as it stands, so the
// drop-down never shows a value it does not hold.
export function retentionChoices(current: Retention): RetentionChoice[] {
  const value = retentionValue(current);
  if (RETENTION_CHOICES.some((c) => c.value === value)) return RETENTION_CHOICES;
  return [...RETENTION_CHOICES.slice(0, 3), { value, label: countOf(Number(value), 'day', 'days') }, RETENTION_CHOICES[3]];
}

// ---- Connections ---------------------------------------------------------------------------

export type ConnectionRow = GateRow;

// The gate's rows (one per tool but "codex", with its names and help), reading the version,
// else the message, else whether it works, and the path, else "Not found".
export function connectionRows(dependencies: DependencyStatus[]): ConnectionRow[] {
  const shown = gateDependencies(dependencies);
  return gateRows(shown).map((row, i) => {
    const d = shown[i];
    return {
      ...row,
      detail: d.version || d.message || (row.available ? 'Available' : 'Not detected by Tamberlow'),
      location: d.path || 'Not found',
    };
  });
}

export function gitProtocolText(protocol: string): string {
  return (protocol || 'https').toUpperCase();
}

export function sourcesSelectedText(n: number): string {
  return n === 1 ? '1 source selected' : `${n} sources selected`;
}

// ---- Software updates ----------------------------------------------------------------------

export interface UpdateLine {
  headline: string;
  detail: string;
}

// "{T}": the product and the release's version when a release is known.
function releaseName(status: SoftwareUpdateStatus): string {
  return status.release ? `Tamberlow ${status.release.version}` : 'The latest Tamberlow release';
}

export function updateLine(status: SoftwareUpdateStatus, now: number): UpdateLine {
  const t = releaseName(status);
  switch (status.state) {
    case 'unsupported':
      return { headline: 'Automatic updates are available in signed release builds.', detail: '' };
    case 'checking':
      return { headline: 'Checking the selected release channel…', detail: '' };
    case 'available':
      return { headline: `${t} is available.`, detail: '' };
    case 'downloading':
      return { headline: `Downloading ${t} in the background…`, detail: '' };
    case 'ready':
      return { headline: `${t} is downloaded and ready to install.`, detail: '' };
    case 'installing':
      return { headline: `Installing ${t}. Tamberlow will reopen when it is ready.`, detail: '' };
    case 'failed':
      return { headline: 'Tamberlow could not check for updates.', detail: status.error || 'Try again in a moment.' };
  }
  if (status.lastCheckedAt) {
    return { headline: 'You’re up to date.', detail: `Last checked ${relativeTime(status.lastCheckedAt, now)}.` };
  }
  return { headline: 'Tamberlow checks for updates in the background while the app is running.', detail: '' };
}

// The download's rounded share in percent (at most 100), or none without a total.
export function downloadPercent(status: SoftwareUpdateStatus): number | null {
  if (status.totalBytes <= 0) return null;
  return Math.min(100, Math.round((status.downloadedBytes / status.totalBytes) * 100));
}

// Checking and changing the channel wait while an action is busy or the updater is anywhere
// but at rest or offering a release (a check or a channel change ends the offer).
export function updaterAtRest(status: SoftwareUpdateStatus, busy: boolean): boolean {
  return !busy && (status.state === 'idle' || status.state === 'failed' || status.state === 'available');
}

// Beside "Install update…", the check that ends the offer and looks again; none otherwise.
export function checkBesideOffer(status: SoftwareUpdateStatus, busy: boolean): UpdateAction | null {
  if (status.state !== 'available') return null;
  return { kind: 'check', label: 'Check now', disabled: !updaterAtRest(status, busy) };
}

export type UpdateAction =
  | { kind: 'install'; label: string; disabled: boolean }
  | { kind: 'check'; label: string; disabled: boolean };

export function updateAction(status: SoftwareUpdateStatus, busy: boolean): UpdateAction {
  if (status.state === 'available' || status.state === 'ready') {
    return { kind: 'install', label: status.state === 'ready' ? 'Install and restart…' : 'Install update…', disabled: busy };
  }
  return {
    kind: 'check',
    label: status.state === 'failed' ? 'Try again' : 'Check now',
    disabled: !updaterAtRest(status, busy),
  };
}

export type UpdateMark = 'spinner' | 'warning' | 'check' | 'refresh';

export function updateMark(status: SoftwareUpdateStatus): UpdateMark {
  switch (status.state) {
    case 'checking':
    case 'downloading':
    case 'installing':
      return 'spinner';
    case 'failed':
      return 'warning';
    case 'available':
    case 'ready':
      return 'check';
  }
  return status.state === 'idle' && status.lastCheckedAt ? 'check' : 'refresh';
}

export function channelNote(channel: string): string {
  return channel === 'beta'
    ? 'Beta includes early builds and all newer stable releases.'
    : 'Stable receives generally available releases only.';
}
