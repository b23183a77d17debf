// The profile picker (launch page, the overview's profile panel and the AI Analysis settings):
// harness, model (with "Custom model ID…" where the harness takes one) and reasoning level, and
// in custom mode the typed model ID. It reports every change as a whole profile.
import { useId } from 'react';

import type { AnalysisConfiguration, AnalysisProfile } from '../backend/records';
import { Select } from '../ui/Select';
import './launch.css';
import {
  chooseHarness,
  chooseModel,
  chooseReasoning,
  editCustomModel,
  harnessOptions,
  isValidCustomModelID,
  modelOptions,
  pickerState,
  reasoningOptions,
} from './profile';

export interface ProfilePickerProps {
  configuration: AnalysisConfiguration;
  profile: AnalysisProfile | undefined;
  onChange: (profile: AnalysisProfile) => void;
  disabled?: boolean;
}

export function ProfilePicker({ configuration, profile, onChange, disabled }: ProfilePickerProps) {
  const fieldId = useId();
  const state = pickerState(configuration, profile);
  if (!state) return null;
  const invalid = state.custom && state.customText.trim() !== '' && !isValidCustomModelID(state.customText);
  return (
    <div className="profile-picker" data-custom={state.custom ? 'true' : undefined}>
      <Select
        label="Harness"
        value={state.harness.id}
        options={harnessOptions(configuration)}
        disabled={disabled}
        onChange={(id) => {
          const next = chooseHarness(configuration, id);
          if (next) onChange(next);
        }}
      />
      <Select
        label="Model"
        value={state.modelValue}
        options={modelOptions(state)}
        disabled={disabled}
        onChange={(value) => onChange(chooseModel(state, value))}
      />
      <Select
        label="Reasoning"
        value={state.reasoning.id}
        options={reasoningOptions(state)}
        disabled={disabled}
        onChange={(level) => onChange(chooseReasoning(state, level))}
      />
      {state.custom && (
        <div className="profile-picker-custom">
          <label htmlFor={fieldId} className="select-label">
            Custom model ID
          </label>
          <input
            id={fieldId}
            type="text"
            className="text-field"
            value={state.customText}
            placeholder="Exact model ID accepted by Claude Code"
            spellCheck={false}
            autoComplete="off"
            aria-invalid={invalid || undefined}
            aria-describedby={`${fieldId}-help`}
            disabled={disabled}
            onChange={(event) => onChange(editCustomModel(state, event.target.value))}
          />
          <p id={`${fieldId}-help`} className="field-help">
            Use the provider or managed model ID exactly as Claude Code expects it.
          </p>
        </div>
      )}
    </div>
  );
}
