// What the page shows, decided from the root state: the start-up screen, its failure, the
// onboarding gate or the application frame; and the gate's and the header's dependency rows.
import type { AnalysisConfiguration, BootstrapState, DependencyStatus } from '../backend/records';

export type Screen = 'starting' | 'startFailed' | 'gate' | 'frame';

// The six views of the frame.
export type ViewId = 'inbox' | 'sources' | 'overview' | 'review' | 'settings' | 'archive';

export function rootScreen(loading: boolean, bootstrap: BootstrapState | null): Screen {
  if (!bootstrap) return loading ? 'starting' : 'startFailed';
  return needsGate(bootstrap) ? 'gate' : 'frame';
}

// The gate ignores "codex" entirely.
export function gateDependencies(dependencies: DependencyStatus[]): DependencyStatus[] {
  return dependencies.filter((d) => d.name !== 'codex');
}

// The gate shows while a tool other than "codex" is not available or nobody is signed in.
export function needsGate(bootstrap: BootstrapState): boolean {
  return !bootstrap.account || gateDependencies(bootstrap.dependencies).some((d) => d.state !== 'available');
}

export function hasEnabledSelection(bootstrap: BootstrapState | null): boolean {
  return !!bootstrap && bootstrap.selections.some((s) => s.enabled);
}

// A signed-in reviewer without an enabled source starts in the sources view.
export function startsInSources(bootstrap: BootstrapState): boolean {
  return !!bootstrap.account && !hasEnabledSelection(bootstrap);
}

const DISPLAY_NAMES: Record<string, string> = { gh: 'GitHub CLI', git: 'Git' };

export function dependencyDisplayName(name: string): string {
  return DISPLAY_NAMES[name] ?? name;
}

// One row of the gate's setup panel.
export interface GateRow {
  name: string;
  displayName: string;
  available: boolean;
  detail: string;
  location: string;
  help?: 'gh' | 'git';
}

export function gateRows(dependencies: DependencyStatus[]): GateRow[] {
  return gateDependencies(dependencies).map((d) => {
    const available = d.state === 'available';
    const row: GateRow = {
      name: d.name,
      displayName: dependencyDisplayName(d.name),
      available,
      detail: available ? d.version || 'Available' : d.message || 'Not detected by Tamberlow',
      location: d.path || d.name,
    };
    if (!available && (d.name === 'gh' || d.name === 'git')) row.help = d.name;
    return row;
  });
}

// Whether the gate asks the reviewer to sign in: gh works but nobody is signed in.
export function needsSignIn(bootstrap: BootstrapState): boolean {
  return !bootstrap.account && bootstrap.dependencies.some((d) => d.name === 'gh' && d.state === 'available');
}

export interface Pill {
  name: string;
  // "signedOut": gh works but nobody is signed in to GitHub.
  state: 'available' | 'missing' | 'broken' | 'signedOut';
  tooltip: string;
}

// The pill's tooltip: the path and the message joined by " — ", or the version when both are
// empty.
export function pillTooltip(path: string, message: string, version: string): string {
  const parts = [path, message].filter((p) => p !== '');
  return parts.length > 0 ? parts.join(' — ') : version;
}

export const SIGN_IN_REQUIRED = 'GitHub sign-in required';

// A tool's pill; gh's, while nobody is signed in, says so as the gate does.
function dependencyPill(d: DependencyStatus, signedIn: boolean): Pill {
  if (d.name === 'gh' && d.state === 'available' && !signedIn) {
    return { name: d.name, state: 'signedOut', tooltip: pillTooltip(d.path, SIGN_IN_REQUIRED, d.version) };
  }
  const state = d.state === 'available' || d.state === 'missing' ? d.state : 'broken';
  return { name: d.name, state, tooltip: pillTooltip(d.path, d.message, d.version) };
}

// The gate's pills: one per tool it looks at.
export function gatePills(bootstrap: BootstrapState): Pill[] {
  return gateDependencies(bootstrap.dependencies).map((d) => dependencyPill(d, !!bootstrap.account));
}

// The header's pills: one per tool except "codex" and "claude", then one for the harness the
// default analysis profile names, when it names "codex" or "claude".
export function headerPills(dependencies: DependencyStatus[], configuration: AnalysisConfiguration | null, signedIn = true): Pill[] {
  const pills = dependencies
    .filter((d) => d.name !== 'codex' && (d.name as string) !== 'claude')
    .map((d) => dependencyPill(d, signedIn));
  const harness = configuration?.defaultProfile?.harness;
  if (harness === 'codex' || harness === 'claude') {
    const descriptor = configuration?.harnesses.find((h) => h.id === harness);
    let state: Pill['state'] = 'broken';
    if (descriptor?.availability === 'available' && descriptor.eligible) state = 'available';
    else if (descriptor?.availability === 'missing') state = 'missing';
    pills.push({
      name: harness,
      state,
      tooltip: descriptor ? pillTooltip(descriptor.path, descriptor.message, descriptor.version) : '',
    });
  }
  return pills;
}
