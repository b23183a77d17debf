import { describe, expect, it } from 'vitest';

import {
  readAnalysisConfiguration,
  type AnalysisConfiguration,
  type AnalysisProfile,
} from '../backend/records';
import {
  CUSTOM_MODEL_VALUE,
  chooseHarness,
  chooseModel,
  chooseReasoning,
  defaultProfile,
  editCustomModel,
  harnessOptions,
  isSelectableProfile,
  isValidCustomModelID,
  modelOptions,
  pickerState,
  profileSummaryText,
  trimSpace,
  unavailableHarnesses,
} from './profile';

const level = (id: string, recommended = false) => ({ id, label: id.toUpperCase(), recommended });

function harness(id: string, over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id,
    label: id === 'codex' ? 'Codex' : 'Claude Code',
    availability: 'available',
    version: '1.0',
    eligible: true,
    models: [
      { id: `${id}-small`, label: 'Small', reasoningLevels: [level('low'), level('medium', true)] },
      { id: `${id}-large`, label: 'Large', reasoningLevels: [level('high')], recommended: true },
    ],
    ...over,
  };
}

const claudeCustom = { id: 'custom', label: 'Custom', reasoningLevels: [level('low'), level('high', true)] };

function config(harnesses: Record<string, unknown>[], defaultProfile?: AnalysisProfile): AnalysisConfiguration {
  return readAnalysisConfiguration({ defaultProfile, harnesses });
}

describe('the default profile', () => {
  it.each([
    ['the saved default wins', config([harness('codex')], { harness: 'x', model: 'y', reasoning: 'z' }), { harness: 'x', model: 'y', reasoning: 'z' }],
    ['codex before an earlier usable harness, recommended model and level', config([harness('claude'), harness('codex')]), { harness: 'codex', model: 'codex-large', reasoning: 'high' }],
    ['the first usable harness without codex', config([harness('codex', { availability: 'missing' }), harness('claude')]), { harness: 'claude', model: 'claude-large', reasoning: 'high' }],
    ['an ineligible codex is passed over', config([harness('codex', { eligible: false }), harness('claude')]), { harness: 'claude', model: 'claude-large', reasoning: 'high' }],
    ['first model and level when none is recommended', config([harness('codex', { models: [{ id: 'm', label: 'M', reasoningLevels: [level('a'), level('b')] }, { id: 'n', reasoningLevels: [level('c', true)] }] })]), { harness: 'codex', model: 'm', reasoning: 'a' }],
    ['no usable harness', config([harness('codex', { availability: 'broken' })]), undefined],
    ['a harness without models', config([harness('codex', { models: [] })]), undefined],
    ['a model without levels', config([harness('codex', { models: [{ id: 'm', reasoningLevels: [] }] })]), undefined],
  ])('%s', (_, c, want) => {
    expect(defaultProfile(c)).toEqual(want);
  });
});

describe('the custom model rule', () => {
  it.each([
    ['claude-opus-4-7', true],
    ['  padded-id\t', true],
    ['a'.repeat(256), true],
    ['a'.repeat(257), false],
    // "é" is two bytes: 128 of them are 256 bytes, 129 are 258.
    ['é'.repeat(128), true],
    ['é'.repeat(129), false],
    ['model\u0085id', false],
    ['model\u00a0id', false],
    ['model\u3000id', false],
    ['model\u009fid', false],
    ['model\u007fid', false],
    ['model\u0000id', false],
    ['-model', false],
    ['  -model', false],
    ['model id', false],
    ['', false],
    ['   ', false],
    ['\u00a0', false],
  ])('%j → %s', (text, ok) => {
    expect(isValidCustomModelID(text)).toBe(ok);
  });

  it('trims the backend’s white space, not JavaScript’s', () => {
    expect(trimSpace('\u0085 id \u2029')).toBe('id');
    expect(trimSpace('\ufeffid')).toBe('\ufeffid');
  });
});

describe('selectable profiles', () => {
  const c = config([harness('codex'), harness('claude', { customModel: claudeCustom }), harness('gone', { availability: 'missing' })]);
  it.each([
    ['a listed model with a listed level', { harness: 'codex', model: 'codex-small', reasoning: 'low' }, true],
    ['a listed model with a level it lacks', { harness: 'codex', model: 'codex-small', reasoning: 'high' }, false],
    ['a model the harness does not list, no custom models', { harness: 'codex', model: 'other', reasoning: 'low' }, false],
    ['a custom model with a custom level', { harness: 'claude', model: 'my-model', reasoning: 'high' }, true],
    ['a custom model with a level the custom descriptor lacks', { harness: 'claude', model: 'my-model', reasoning: 'medium' }, false],
    ['a custom model of 257 bytes', { harness: 'claude', model: 'm'.repeat(257), reasoning: 'high' }, false],
    ['a custom model beginning with "-"', { harness: 'claude', model: '-m', reasoning: 'high' }, false],
    ['a custom model with a blank', { harness: 'claude', model: 'my model', reasoning: 'high' }, false],
    ['an empty custom model', { harness: 'claude', model: '', reasoning: 'high' }, false],
    ['a harness that is not available', { harness: 'gone', model: 'gone-small', reasoning: 'low' }, false],
    ['an unknown harness', { harness: 'other', model: 'codex-small', reasoning: 'low' }, false],
  ])('%s', (_, profile, ok) => {
    expect(isSelectableProfile(c, profile)).toBe(ok);
  });
  it('no profile is not selectable', () => expect(isSelectableProfile(c, undefined)).toBe(false));
});

describe('the picker', () => {
  const c = config([harness('codex'), harness('claude', { customModel: claudeCustom }), harness('empty', { models: [] }), harness('off', { eligible: false })]);

  it('offers usable harnesses with models, described by their version', () => {
    expect(harnessOptions(c)).toEqual([
      { value: 'codex', label: 'Codex', description: '1.0' },
      { value: 'claude', label: 'Claude Code', description: '1.0' },
    ]);
  });

  it.each([
    ['the profile as it is', { harness: 'codex', model: 'codex-small', reasoning: 'low' }, ['codex', 'codex-small', 'low', false]],
    ['an unknown harness shows the first offered', { harness: 'other', model: 'x', reasoning: 'y' }, ['codex', 'codex-small', 'low', false]],
    ['a level the model lacks shows its first', { harness: 'codex', model: 'codex-small', reasoning: 'high' }, ['codex', 'codex-small', 'low', false]],
    ['an unlisted model without custom models shows the first model', { harness: 'codex', model: 'x', reasoning: 'high' }, ['codex', 'codex-small', 'low', false]],
    ['an unlisted model of a custom harness is custom mode', { harness: 'claude', model: 'typed', reasoning: 'high' }, ['claude', 'custom', 'high', true]],
    ['an empty model of a custom harness is custom mode', { harness: 'claude', model: '', reasoning: 'low' }, ['claude', 'custom', 'low', true]],
  ])('%s', (_, profile, [h, m, r, custom]) => {
    const s = pickerState(c, profile)!;
    expect([s.harness.id, s.model.id, s.reasoning.id, s.custom]).toEqual([h, m, r, custom]);
    expect(s.modelValue).toBe(custom ? CUSTOM_MODEL_VALUE : m);
  });

  it('is not shown without a harness, a model or a level', () => {
    expect(pickerState(config([harness('codex', { availability: 'missing' })]), undefined)).toBeUndefined();
    expect(pickerState(config([harness('codex', { models: [{ id: 'm', reasoningLevels: [] }] })]), undefined)).toBeUndefined();
  });

  it('ends the model list with the custom entry only for a harness that takes custom models', () => {
    const codex = pickerState(c, { harness: 'codex', model: '', reasoning: '' })!;
    const claude = pickerState(c, { harness: 'claude', model: 'claude-small', reasoning: 'low' })!;
    expect(modelOptions(codex).map((o) => o.value)).toEqual(['codex-small', 'codex-large']);
    expect(modelOptions(claude).map((o) => o.label)).toEqual(['Small', 'Large', 'Custom model ID…']);
  });

  it('chooses harnesses, models, levels and custom models as the reviewer does', () => {
    expect(chooseHarness(c, 'claude')).toEqual({ harness: 'claude', model: 'claude-large', reasoning: 'high' });
    const s = pickerState(c, { harness: 'claude', model: 'claude-large', reasoning: 'high' })!;
    expect(chooseModel(s, 'claude-small')).toEqual({ harness: 'claude', model: 'claude-small', reasoning: 'medium' });
    expect(chooseModel(s, CUSTOM_MODEL_VALUE)).toEqual({ harness: 'claude', model: '', reasoning: 'high' });
    expect(chooseReasoning(s, 'high')).toEqual({ harness: 'claude', model: 'claude-large', reasoning: 'high' });
    const custom = pickerState(c, { harness: 'claude', model: '', reasoning: 'high' })!;
    const typed = editCustomModel(custom, ' my-model ');
    expect(typed).toEqual({ harness: 'claude', model: ' my-model ', reasoning: 'high' });
    // A level chosen in custom mode keeps the typed ID.
    expect(chooseReasoning(pickerState(c, typed)!, 'low')).toEqual({ harness: 'claude', model: ' my-model ', reasoning: 'low' });
  });
});

describe('the profile summary', () => {
  const c = config([harness('codex'), harness('claude', { customModel: claudeCustom })]);
  it.each([
    [{ harness: 'codex', model: 'codex-small', reasoning: 'low' }, 'Codex · Small · LOW'],
    [{ harness: 'claude', model: 'typed-model', reasoning: 'high' }, 'Claude Code · typed-model · HIGH'],
    [{ harness: 'gone', model: 'm', reasoning: 'r' }, 'gone · m · r'],
    [{ harness: '', model: '', reasoning: '' }, 'Not configured · No model · No reasoning level'],
    [undefined, 'Not configured · No model · No reasoning level'],
  ])('%j', (profile, text) => {
    expect(profileSummaryText(c, profile)).toBe(text);
  });
});

describe('the no-harness state', () => {
  it('explains each harness that is not eligible or not available', () => {
    const c = config([
      harness('codex', { availability: 'missing', message: 'Codex is not installed.' }),
      harness('claude', { eligible: false }),
      harness('ok'),
    ]);
    expect(unavailableHarnesses(c)).toEqual([
      { id: 'codex', label: 'Codex', reason: 'Codex is not installed.' },
      { id: 'claude', label: 'Claude Code', reason: 'This harness does not meet Tamberlow’s structured-output and read-only requirements.' },
    ]);
  });
});
