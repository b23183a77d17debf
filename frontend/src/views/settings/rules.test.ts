import { describe, expect, it } from 'vitest';

import type { DependencyStatus, SoftwareUpdateStatus } from '../../backend/records';
import {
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

const NOW = Date.UTC(2024, 2, 1, 12, 0, 0);
const MB = 1024 * 1024;

function status(over: Partial<SoftwareUpdateStatus> = {}): SoftwareUpdateStatus {
  return {
    state: 'idle',
    channel: 'stable',
    downloadedBytes: 0,
    totalBytes: 0,
    checkMode: '',
    error: '',
    errorVisible: false,
    currentVersion: '0.1.0',
    currentBuild: '15',
    ...over,
  };
}

const release = { version: '0.2.0', build: '16', releaseNotesUrl: '' };

describe('the update state table', () => {
  it.each([
    [status({ state: 'unsupported' }), 'Automatic updates are available in signed release builds.', ''],
    [status({ state: 'checking' }), 'Checking the selected release channel…', ''],
    [status({ state: 'available', release }), 'Tamberlow 0.2.0 is available.', ''],
    [status({ state: 'available' }), 'The latest Tamberlow release is available.', ''],
    [status({ state: 'downloading', release }), 'Downloading Tamberlow 0.2.0 in the background…', ''],
    [status({ state: 'ready', release }), 'Tamberlow 0.2.0 is downloaded and ready to install.', ''],
    [status({ state: 'installing' }), 'Installing The latest Tamberlow release. Tamberlow will reopen when it is ready.', ''],
    [status({ state: 'failed', error: 'feed unreachable' }), 'Tamberlow could not check for updates.', 'feed unreachable'],
    [status({ state: 'failed' }), 'Tamberlow could not check for updates.', 'Try again in a moment.'],
    [status({ lastCheckedAt: '2024-03-01T11:55:00Z' }), 'You’re up to date.', 'Last checked 5m ago.'],
    [status(), 'Tamberlow checks for updates in the background while the app is running.', ''],
  ])('%j', (s, headline, detail) => {
    expect(updateLine(s, NOW)).toEqual({ headline, detail });
  });

  it('"failed" offers "Try again", enabled when nothing is busy', () => {
    expect(updateAction(status({ state: 'failed' }), false)).toEqual({ kind: 'check', label: 'Try again', disabled: false });
    expect(updateAction(status({ state: 'failed' }), true).disabled).toBe(true);
  });

  it('"downloading" at 5 of 20 MB shows 25% with the channel and check buttons disabled', () => {
    const s = status({ state: 'downloading', release, downloadedBytes: 5 * MB, totalBytes: 20 * MB });
    expect(downloadPercent(s)).toBe(25);
    expect(updaterAtRest(s, false)).toBe(false);
    expect(updateAction(s, false)).toEqual({ kind: 'check', label: 'Check now', disabled: true });
    expect(updateMark(s)).toBe('spinner');
  });

  it.each([
    [0, 0, null],
    [1, 3, 33],
    [2, 3, 67],
    [30, 20, 100],
  ])('%i of %i bytes is %j percent', (downloaded, total, want) => {
    expect(downloadPercent(status({ downloadedBytes: downloaded, totalBytes: total }))).toBe(want);
  });

  it.each([
    ['available', 'Install update…'],
    ['ready', 'Install and restart…'],
  ] as const)('"%s" offers %s instead of a check', (state, label) => {
    expect(updateAction(status({ state, release }), false)).toEqual({ kind: 'install', label, disabled: false });
    expect(updateAction(status({ state, release }), true).disabled).toBe(true);
  });

  it.each([
    ['available', true, { kind: 'check', label: 'Check now', disabled: false }],
    ['ready', false, null],
    ['downloading', false, null],
    ['idle', true, null],
  ] as const)('while "%s" the channel is open: %s; the check beside the offer: %j', (state, open, check) => {
    const s = status({ state, release });
    expect(updaterAtRest(s, false)).toBe(open);
    expect(updaterAtRest(s, true)).toBe(false);
    expect(checkBesideOffer(s, false)).toEqual(check);
  });

  it.each([
    ['checking', undefined, 'spinner'],
    ['installing', undefined, 'spinner'],
    ['failed', undefined, 'warning'],
    ['available', undefined, 'check'],
    ['ready', undefined, 'check'],
    ['idle', '2024-03-01T11:00:00Z', 'check'],
    ['idle', undefined, 'refresh'],
    ['unsupported', undefined, 'refresh'],
  ] as const)('the mark of "%s" (checked %j) is %s', (state, lastCheckedAt, want) => {
    expect(updateMark(status({ state, lastCheckedAt }))).toBe(want);
  });
});

describe('retention', () => {
  it.each([
    [7, '7'],
    [30, '30'],
    ['never', 'never'],
  ] as const)('%j is the choice %s and back', (r, value) => {
    expect(retentionValue(r)).toBe(value);
    expect(retentionFromValue(value)).toBe(r);
  });

  it('offers a stored number of days that is none of the choices as it stands', () => {
    expect(retentionChoices(30).map((c) => c.label)).toEqual(['7 days', '30 days', '90 days', 'Never']);
    expect(retentionChoices(14).map((c) => c.label)).toEqual(['7 days', '30 days', '90 days', '14 days', 'Never']);
    expect(retentionChoices(1).map((c) => c.label)).toEqual(['7 days', '30 days', '90 days', '1 day', 'Never']);
  });
});

describe('connections', () => {
  const dep = (over: Partial<DependencyStatus>): DependencyStatus => ({
    name: 'git',
    state: 'available',
    path: '',
    version: '',
    message: '',
    ...over,
  });

  it('leaves codex out and names the others as the gate does', () => {
    const rows = connectionRows([
      dep({ name: 'git', path: '/usr/bin/git', version: 'git version 2.39.5' }),
      dep({ name: 'gh', state: 'missing' }),
      dep({ name: 'codex', path: '/usr/bin/codex' }),
    ]);
    expect(rows).toEqual([
      { name: 'git', displayName: 'Git', available: true, detail: 'git version 2.39.5', location: '/usr/bin/git' },
      { name: 'gh', displayName: 'GitHub CLI', available: false, detail: 'Not detected by Tamberlow', location: 'Not found', help: 'gh' },
    ]);
  });

  it.each([
    [dep({ state: 'broken', message: 'git is not executable' }), 'git is not executable'],
    [dep({ state: 'available' }), 'Available'],
    [dep({ state: 'available', version: 'v', message: 'm' }), 'v'],
  ])('%j reads %s', (d, want) => {
    expect(connectionRows([d])[0].detail).toBe(want);
  });

  it.each([
    ['', 'HTTPS'],
    ['https', 'HTTPS'],
    ['ssh', 'SSH'],
  ])('protocol %j reads %s', (p, want) => {
    expect(gitProtocolText(p)).toBe(want);
  });

  it.each([
    [1, '1 source selected'],
    [2, '2 sources selected'],
    [0, '0 sources selected'],
  ])('%i reads %s', (n, want) => {
    expect(sourcesSelectedText(n)).toBe(want);
  });
});
