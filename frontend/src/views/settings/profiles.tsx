// The analysis profile as the AI Analysis section chooses it: the default profile, whether a
// profile can be run, and the picker (harness, model, reasoning level, and a custom model ID
// where the harness takes one). The section reaches them only through `ProfileKit`, the same
// rules and picker the overview's launch panel uses, so that panel's module can take this
// one's place.
import type { ComponentType } from 'react';

import type {
  AnalysisConfiguration,
  AnalysisProfile,
  HarnessDescriptor,
  HarnessModelDescriptor,
  ReasoningLevelDescriptor,
} from '../../backend/records';
import { Select } from '../../ui/Select';

export interface ProfilePickerProps {
  configuration: AnalysisConfiguration;
  profile: AnalysisProfile;
  onChange: (profile: AnalysisProfile) => void;
  disabled?: boolean;
}

export interface NoHarnessProps {
  configuration: AnalysisConfiguration | null;
  busy: boolean;
  onCheckAgain: () => void;
  // The overview links to the settings; the settings themselves do not.
  onOpenSettings?: () => void;
}

export interface ProfileKit {
  defaultProfile: (configuration: AnalysisConfiguration) => AnalysisProfile | undefined;
  isSelectable: (configuration: AnalysisConfiguration, profile: AnalysisProfile | undefined) => boolean;
  // The harnesses a picker offers: eligible, available and with at least one model.
  offeredHarnesses: (configuration: AnalysisConfiguration) => HarnessDescriptor[];
  Picker: ComponentType<ProfilePickerProps>;
  NoHarness: ComponentType<NoHarnessProps>;
}

export const CUSTOM_MODEL_VALUE = '__tamberlow_custom_model__';

function usable(h: HarnessDescriptor): boolean {
  return h.eligible && h.availability === 'available';
}

function firstRecommended<T extends { recommended: boolean }>(items: T[]): T | undefined {
  return items.find((i) => i.recommended) ?? items[0];
}

export function defaultProfile(configuration: AnalysisConfiguration): AnalysisProfile | undefined {
  if (configuration.defaultProfile) return configuration.defaultProfile;
  const candidates = configuration.harnesses.filter(usable);
  const harness = candidates.find((h) => h.id === 'codex') ?? candidates[0];
  const model = harness && firstRecommended(harness.models);
  const level = model && firstRecommended(model.reasoningLevels);
  if (!harness || !model || !level) return undefined;
  return { harness: harness.id, model: model.id, reasoning: level.id };
}

// A custom model ID: trimmed, 1 to 256 characters, not an option ("-"), no control character
// and no white space.
export function isValidCustomModel(model: string): boolean {
  const trimmed = model.trim();
  const length = Array.from(trimmed).length;
  if (length < 1 || length > 256 || trimmed.startsWith('-')) return false;
  return !/[\u0000-\u001f\u007f]|\s/u.test(trimmed);
}

const lists = (m: HarnessModelDescriptor | undefined, level: string) =>
  !!m && m.reasoningLevels.some((l) => l.id === level);

export function isSelectable(configuration: AnalysisConfiguration, profile: AnalysisProfile | undefined): boolean {
  if (!profile) return false;
  const harness = configuration.harnesses.find((h) => usable(h) && h.id === profile.harness);
  if (!harness) return false;
  const model = harness.models.find((m) => m.id === profile.model);
  if (model) return lists(model, profile.reasoning);
  return !!harness.customModel && isValidCustomModel(profile.model) && lists(harness.customModel, profile.reasoning);
}

export function offeredHarnesses(configuration: AnalysisConfiguration): HarnessDescriptor[] {
  return configuration.harnesses.filter((h) => usable(h) && h.models.length > 0);
}

export interface PickerState {
  harness: HarnessDescriptor;
  custom: boolean;
  model: HarnessModelDescriptor;
  level: ReasoningLevelDescriptor;
}

// What the picker shows for a profile, or none when it has nothing to show.
export function pickerState(configuration: AnalysisConfiguration, profile: AnalysisProfile): PickerState | undefined {
  const offered = offeredHarnesses(configuration);
  const harness = offered.find((h) => h.id === profile.harness) ?? offered[0];
  if (!harness) return undefined;
  const listed = harness.models.find((m) => m.id === profile.model);
  const custom = !!harness.customModel && profile.harness === harness.id && !listed;
  const model = listed ?? (custom ? harness.customModel : harness.models[0]);
  const level = model && (model.reasoningLevels.find((l) => l.id === profile.reasoning) ?? model.reasoningLevels[0]);
  if (!model || !level) return undefined;
  return { harness, custom, model, level };
}

function withFirstLevel(harness: string, model: string, descriptor: HarnessModelDescriptor | undefined): AnalysisProfile {
  return { harness, model, reasoning: (descriptor && firstRecommended(descriptor.reasoningLevels)?.id) ?? '' };
}

export function chooseHarness(configuration: AnalysisConfiguration, id: string): AnalysisProfile {
  const harness = offeredHarnesses(configuration).find((h) => h.id === id);
  const model = harness && firstRecommended(harness.models);
  return withFirstLevel(id, model?.id ?? '', model);
}

export function chooseModel(state: PickerState, id: string): AnalysisProfile {
  if (id === CUSTOM_MODEL_VALUE) return withFirstLevel(state.harness.id, '', state.harness.customModel);
  return withFirstLevel(state.harness.id, id, state.harness.models.find((m) => m.id === id));
}

export function ProfilePicker({ configuration, profile, onChange, disabled }: ProfilePickerProps) {
  const state = pickerState(configuration, profile);
  if (!state) return null;
  const modelOptions = state.harness.models.map((m) => ({ value: m.id, label: m.label || m.id }));
  if (state.harness.customModel) modelOptions.push({ value: CUSTOM_MODEL_VALUE, label: 'Custom model ID…' });
  const shownModel = state.custom ? profile.model : state.model.id;
  return (
    <div className="profile-picker">
      <Select
        label="Harness"
        value={state.harness.id}
        disabled={disabled}
        options={offeredHarnesses(configuration).map((h) => ({ value: h.id, label: h.label || h.id, description: h.version }))}
        onChange={(id) => onChange(chooseHarness(configuration, id))}
      />
      <Select
        label="Model"
        value={state.custom ? CUSTOM_MODEL_VALUE : state.model.id}
        disabled={disabled}
        options={modelOptions}
        onChange={(id) => onChange(chooseModel(state, id))}
      />
      <Select
        label="Reasoning"
        value={state.level.id}
        disabled={disabled}
        options={state.model.reasoningLevels.map((l) => ({ value: l.id, label: l.label || l.id }))}
        onChange={(level) => onChange({ harness: state.harness.id, model: shownModel, reasoning: level })}
      />
      {state.custom && (
        <label className="profile-custom-model">
          <span className="select-label">Custom model ID</span>
          <input
            type="text"
            value={profile.model}
            disabled={disabled}
            placeholder="Exact model ID accepted by Claude Code"
            onChange={(e) => onChange({ harness: state.harness.id, model: e.target.value, reasoning: state.level.id })}
          />
          <span className="muted">Use the provider or managed model ID exactly as Claude Code expects it.</span>
        </label>
      )}
    </div>
  );
}

export function NoHarnessState({ configuration, busy, onCheckAgain, onOpenSettings }: NoHarnessProps) {
  const unavailable = (configuration?.harnesses ?? []).filter((h) => !usable(h));
  return (
    <div className="no-harness">
      <strong>No compatible AI harness found</strong>
      <p className="muted">
        Install or update a supported harness, then check again. Your inbox and existing reviews remain available.
      </p>
      <div className="settings-actions">
        <button type="button" className="button" onClick={onCheckAgain} disabled={busy}>
          Check again
        </button>
        {onOpenSettings && (
          <button type="button" className="button" onClick={onOpenSettings}>
            Open AI Analysis settings
          </button>
        )}
      </div>
      {unavailable.length > 0 && (
        <details>
          <summary>Why isn’t my harness available?</summary>
          <ul>
            {unavailable.map((h) => (
              <li key={h.id}>
                {h.label || h.id}:{' '}
                {h.message || 'This harness does not meet Tamberlow’s structured-output and read-only requirements.'}
              </li>
            ))}
          </ul>
        </details>
      )}
    </div>
  );
}

export const profileKit: ProfileKit = {
  defaultProfile,
  isSelectable,
  offeredHarnesses,
  Picker: ProfilePicker,
  NoHarness: NoHarnessState,
};
