import { describe, expect, it } from 'vitest';

import type { AnalysisConfiguration, HarnessDescriptor } from '../../backend/records';
import { CUSTOM_MODEL_VALUE, chooseHarness, chooseModel, defaultProfile, isSelectable, isValidCustomModel, pickerState } from './profiles';

const level = (id: string, recommended = false) => ({ id, label: id, recommended });

function harness(id: string, over: Partial<HarnessDescriptor> = {}): HarnessDescriptor {
  return {
    id,
    label: id === 'codex' ? 'Codex' : 'Claude Code',
    availability: 'available',
    path: `/usr/bin/${id}`,
    version: '1.0',
    message: '',
    eligible: true,
    capabilities: { jsonSchema: true, readOnly: true, progress: true, contextTransport: [] },
    models: [
      { id: `${id}-small`, label: 'Small', reasoningLevels: [level('low'), level('medium')], recommended: false },
      { id: `${id}-large`, label: 'Large', reasoningLevels: [level('low'), level('high', true)], recommended: true },
    ],
    ...over,
  };
}

const config = (harnesses: HarnessDescriptor[], over: Partial<AnalysisConfiguration> = {}): AnalysisConfiguration => ({
  harnesses,
  refreshedAt: '',
  ...over,
});

const claudeCustom = harness('claude', {
  customModel: { id: '', label: 'Custom', reasoningLevels: [level('medium', true)], recommended: false },
});

describe('the default profile', () => {
  it.each([
    ['the saved default', config([harness('codex')], { defaultProfile: { harness: 'claude', model: 'x', reasoning: 'y' } }), { harness: 'claude', model: 'x', reasoning: 'y' }],
    ['codex first, its recommended model and level', config([harness('claude'), harness('codex')]), { harness: 'codex', model: 'codex-large', reasoning: 'high' }],
    ['else the first usable harness', config([harness('codex', { eligible: false }), harness('claude')]), { harness: 'claude', model: 'claude-large', reasoning: 'high' }],
    ['none without a usable harness', config([harness('codex', { availability: 'missing' })]), undefined],
    ['none without a model', config([harness('codex', { models: [] })]), undefined],
  ])('%s', (_, c, want) => {
    expect(defaultProfile(c)).toEqual(want);
  });
});

describe('selectable profiles', () => {
  const c = config([harness('codex'), claudeCustom]);
  it.each([
    [{ harness: 'codex', model: 'codex-large', reasoning: 'high' }, true],
    [{ harness: 'codex', model: 'codex-small', reasoning: 'high' }, false],
    [{ harness: 'gemini', model: 'codex-large', reasoning: 'high' }, false],
    [{ harness: 'codex', model: 'my-model', reasoning: 'low' }, false],
    [{ harness: 'claude', model: 'my-model', reasoning: 'medium' }, true],
    [{ harness: 'claude', model: 'x'.repeat(257), reasoning: 'medium' }, false],
    [{ harness: 'claude', model: '-model', reasoning: 'medium' }, false],
    [{ harness: 'claude', model: 'my model', reasoning: 'medium' }, false],
    [{ harness: 'claude', model: 'my-model', reasoning: 'high' }, false],
  ])('%j: %s', (p, want) => {
    expect(isSelectable(c, p)).toBe(want);
  });

  it.each([
    ['x'.repeat(256), true],
    ['  padded  ', true],
    ['', false],
    ['   ', false],
    ['tab\there', false],
    ['bell\u0007', false],
    ['del\u007f', false],
  ])('custom model %j: %s', (m, want) => {
    expect(isValidCustomModel(m)).toBe(want);
  });
});

describe('the picker', () => {
  const c = config([harness('codex'), claudeCustom]);

  it('shows the first offered harness for an unknown one, with its first model and level', () => {
    const s = pickerState(c, { harness: 'gemini', model: 'g', reasoning: 'r' });
    expect([s?.harness.id, s?.model.id, s?.level.id, s?.custom]).toEqual(['codex', 'codex-small', 'low', false]);
  });

  it('goes into custom mode for an unlisted model of a harness that takes one', () => {
    const s = pickerState(c, { harness: 'claude', model: 'my-model', reasoning: 'medium' });
    expect(s?.custom).toBe(true);
    expect(chooseModel(s!, CUSTOM_MODEL_VALUE)).toEqual({ harness: 'claude', model: '', reasoning: 'medium' });
    expect(chooseModel(s!, 'claude-small')).toEqual({ harness: 'claude', model: 'claude-small', reasoning: 'low' });
  });

  it('takes the recommended model and level of a chosen harness', () => {
    expect(chooseHarness(c, 'claude')).toEqual({ harness: 'claude', model: 'claude-large', reasoning: 'high' });
  });
});
