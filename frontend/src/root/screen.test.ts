import { describe, expect, it } from 'vitest';

import { bootstrapState, dependencyStatus, sourceSelection } from '../../e2e/fixtures/records';
import {
  readAnalysisConfiguration,
  readBootstrapState,
  type BootstrapState,
} from '../backend/records';
import { gatePills, gateRows, headerPills, needsSignIn, rootScreen, startsInSources } from './screen';

const boot = (over: Parameters<typeof bootstrapState>[0] = {}): BootstrapState => readBootstrapState(bootstrapState(over));
const signedOut = (): BootstrapState => {
  const b = boot();
  delete b.account;
  return b;
};

describe('what the page shows', () => {
  it.each<[string, boolean, BootstrapState | null, string]>([
    ['loading without a state', true, null, 'starting'],
    ['a failed boot', false, null, 'startFailed'],
    ['every tool and an account', false, boot(), 'frame'],
    ['a state while loading again (Check again)', true, boot(), 'frame'],
    ['no account though every tool works', false, signedOut(), 'gate'],
    ['git missing', false, boot({ dependencies: [dependencyStatus('git', { state: 'missing' }), dependencyStatus('gh')] }), 'gate'],
    ['gh broken', false, boot({ dependencies: [dependencyStatus('git'), dependencyStatus('gh', { state: 'broken' })] }), 'gate'],
    ['codex missing alone', false, boot({ dependencies: [dependencyStatus('git'), dependencyStatus('gh'), dependencyStatus('codex', { state: 'missing' })] }), 'frame'],
    ['codex broken alone', false, boot({ dependencies: [dependencyStatus('git'), dependencyStatus('gh'), dependencyStatus('codex', { state: 'broken' })] }), 'frame'],
  ])('%s', (_, loading, state, want) => {
    expect(rootScreen(loading, state)).toBe(want);
  });

  it.each<[string, BootstrapState, boolean]>([
    ['an account and only disabled selections', boot({ selections: [sourceSelection('acme', { enabled: false })] }), true],
    ['an account and no selection', boot({ selections: [] }), true],
    ['an account and an enabled selection', boot(), false],
    ['no account and no selection', (() => { const b = signedOut(); b.selections = []; return b; })(), false],
  ])('starts in sources with %s: %s', (_, state, want) => {
    expect(startsInSources(state)).toBe(want);
  });
});

describe('the gate', () => {
  it('shows every tool but codex, with its help when unavailable', () => {
    const rows = gateRows([
      dependencyStatus('git', { state: 'missing', path: undefined, version: undefined, message: undefined }),
      dependencyStatus('gh', { state: 'broken', message: 'gh 2.23.0 is too old' }),
      dependencyStatus('codex', { state: 'missing' }),
    ].map((d) => readBootstrapState({ dependencies: [d] }).dependencies[0]));
    expect(rows).toEqual([
      { name: 'git', displayName: 'Git', available: false, detail: 'Not detected by Tamberlow', location: 'git', help: 'git' },
      { name: 'gh', displayName: 'GitHub CLI', available: false, detail: 'gh 2.23.0 is too old', location: '/usr/bin/gh', help: 'gh' },
    ]);
    const ok = gateRows(boot({ dependencies: [dependencyStatus('git', { version: undefined }), dependencyStatus('gh')] }).dependencies);
    expect(ok.map((r) => [r.detail, r.help])).toEqual([
      ['Available', undefined],
      ['gh version 2.63.0 (2024-11-27)', undefined],
    ]);
  });

  it('asks to sign in only when gh works and nobody is signed in', () => {
    expect(needsSignIn(signedOut())).toBe(true);
    expect(needsSignIn(boot())).toBe(false);
    const noGh = signedOut();
    noGh.dependencies = noGh.dependencies.map((d) => (d.name === 'gh' ? { ...d, state: 'missing' } : d));
    expect(needsSignIn(noGh)).toBe(false);
  });
});

describe('the pill of gh', () => {
  const pillsOf = (b: BootstrapState) => gatePills(b).map((p) => [p.name, p.state, p.tooltip]);
  it('says nobody is signed in while gh works, in the gate and in the header', () => {
    expect(pillsOf(signedOut())).toEqual([
      ['git', 'available', '/usr/bin/git'],
      ['gh', 'signedOut', '/usr/bin/gh — GitHub sign-in required'],
    ]);
    expect(headerPills(signedOut().dependencies, null, false).map((p) => p.state)).toEqual(['available', 'signedOut']);
    expect(pillsOf(boot()).map((p) => p[1])).toEqual(['available', 'available']);
    // A gh that does not work says that first.
    const noGh = signedOut();
    noGh.dependencies = noGh.dependencies.map((d) => (d.name === 'gh' ? { ...d, state: 'missing' } : d));
    expect(pillsOf(noGh)[1][1]).toBe('missing');
  });
});

describe('the header pills', () => {
  const deps = boot({
    dependencies: [
      dependencyStatus('git'),
      dependencyStatus('gh', { state: 'broken', path: '/usr/bin/gh', message: 'gh is too old' }),
      dependencyStatus('codex', { state: 'missing' }),
    ],
  }).dependencies;
  const harness = (over: Record<string, unknown>) => ({ id: 'codex', label: 'Codex', availability: 'available', eligible: true, path: '/usr/bin/codex', version: '0.177.3', ...over });
  const config = (profileHarness: string | null, harnesses: Array<Record<string, unknown>>) =>
    readAnalysisConfiguration({
      defaultProfile: profileHarness ? { harness: profileHarness, model: 'm', reasoning: 'high' } : undefined,
      harnesses,
    });

  it.each<[string, ReturnType<typeof config> | null, Array<[string, string]>]>([
    ['without a configuration', null, [['git', 'available'], ['gh', 'broken']]],
    ['without a default profile', config(null, [harness({})]), [['git', 'available'], ['gh', 'broken']]],
    ['an available, eligible codex', config('codex', [harness({})]), [['git', 'available'], ['gh', 'broken'], ['codex', 'available']]],
    ['an available codex that is not eligible', config('codex', [harness({ eligible: false })]), [['git', 'available'], ['gh', 'broken'], ['codex', 'broken']]],
    ['a missing claude', config('claude', [harness({ id: 'claude', availability: 'missing' })]), [['git', 'available'], ['gh', 'broken'], ['claude', 'missing']]],
    ['an unsupported claude', config('claude', [harness({ id: 'claude', availability: 'unsupported' })]), [['git', 'available'], ['gh', 'broken'], ['claude', 'broken']]],
    ['a harness the configuration does not list', config('claude', []), [['git', 'available'], ['gh', 'broken'], ['claude', 'broken']]],
    ['another harness', config('gemini', [harness({ id: 'gemini' })]), [['git', 'available'], ['gh', 'broken']]],
  ])('%s', (_, configuration, want) => {
    expect(headerPills(deps, configuration).map((p) => [p.name, p.state])).toEqual(want);
  });

  it('give the path and the message as the tooltip, else the version', () => {
    const pills = headerPills(deps, config('codex', [harness({ path: '', message: '' })]));
    expect(pills.map((p) => p.tooltip)).toEqual(['/usr/bin/git', '/usr/bin/gh — gh is too old', '0.177.3']);
  });
});

