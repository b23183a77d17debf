// The analysis profile rules the launch panel and the AI Analysis settings share: the default
// profile, whether a profile can be run, the custom model rule, the picker's state and choices,
// the summary line, and the harnesses the no-harness state explains.
import type {
  AnalysisConfiguration,
  AnalysisProfile,
  HarnessDescriptor,
  HarnessModelDescriptor,
  ReasoningLevelDescriptor,
} from '../backend/records';

// The model list's last entry when the harness takes a typed model ID.
export const CUSTOM_MODEL_VALUE = '__tamberlow_custom_model__';
export const CUSTOM_MODEL_LABEL = 'Custom model ID…';
export const MAX_CUSTOM_MODEL_BYTES = 256;

// A harness the reviewer can run: eligible and available.
export function usableHarness(h: HarnessDescriptor): boolean {
  return h.eligible && h.availability === 'available';
}

function firstRecommended<T extends { recommended: boolean }>(items: T[]): T | undefined {
  return items.find((i) => i.recommended) ?? items[0];
}

// The configuration's default profile when set; otherwise codex when it is usable, else the
// first usable harness, with its first recommended model and that model's first recommended
// level (each else the first). None when any of the three is missing.
export function defaultProfile(config: AnalysisConfiguration): AnalysisProfile | undefined {
  if (config.defaultProfile) return config.defaultProfile;
  const usable = config.harnesses.filter(usableHarness);
  const harness = usable.find((h) => h.id === 'codex') ?? usable[0];
  if (!harness) return undefined;
  const model = firstRecommended(harness.models);
  if (!model) return undefined;
  const level = firstRecommended(model.reasoningLevels);
  if (!level) return undefined;
  return { harness: harness.id, model: model.id, reasoning: level.id };
}

// The white space the backend trims and refuses: U+0009–U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. (String.prototype.trim's set
// differs: it takes U+FEFF and leaves U+0085.)
export function isUnicodeSpace(code: number): boolean {
  return (
    (code >= 0x09 && code <= 0x0d) ||
    code === 0x20 ||
    code === 0x85 ||
    code === 0xa0 ||
    code === 0x1680 ||
    (code >= 0x2000 && code <= 0x200a) ||
    code === 0x2028 ||
    code === 0x2029 ||
    code === 0x202f ||
    code === 0x205f ||
    code === 0x3000
  );
}

export function trimSpace(text: string): string {
  const points = Array.from(text);
  let start = 0;
  let end = points.length;
  while (start < end && isUnicodeSpace(points[start].codePointAt(0)!)) start++;
  while (end > start && isUnicodeSpace(points[end - 1].codePointAt(0)!)) end--;
  return points.slice(start, end).join('');
}

function isControl(code: number): boolean {
  return code <= 0x1f || (code >= 0x7f && code <= 0x9f);
}

const encoder = new TextEncoder();

// Whether a typed model ID may be run as a custom model, by the rule the backend applies when
// it saves defaults and starts a run: trimmed, 1 to 256 UTF-8 bytes, not beginning with "-",
// and no control character (U+0000–U+001F, U+007F–U+009F) or white space inside.
export function isValidCustomModelID(text: string): boolean {
  const id = trimSpace(text);
  const bytes = encoder.encode(id).length;
  if (bytes === 0 || bytes > MAX_CUSTOM_MODEL_BYTES || id.startsWith('-')) return false;
  for (const ch of id) {
    const code = ch.codePointAt(0)!;
    if (isUnicodeSpace(code) || isControl(code)) return false;
  }
  return true;
}

function lists<T extends { id: string }>(items: T[], id: string): boolean {
  return items.some((i) => i.id === id);
}

// Whether the profile can be run: a usable harness of its ID that lists its model with its
// level, or that takes custom models, the model passing the custom model rule and the custom
// descriptor listing the level.
export function isSelectableProfile(config: AnalysisConfiguration, profile: AnalysisProfile | undefined): boolean {
  if (!profile) return false;
  const harness = config.harnesses.find((h) => usableHarness(h) && h.id === profile.harness);
  if (!harness) return false;
  const model = harness.models.find((m) => m.id === profile.model);
  if (model && lists(model.reasoningLevels, profile.reasoning)) return true;
  const custom = harness.customModel;
  return !!custom && isValidCustomModelID(profile.model) && lists(custom.reasoningLevels, profile.reasoning);
}

// The harnesses the picker offers: usable ones with at least one model.
export function offeredHarnesses(config: AnalysisConfiguration): HarnessDescriptor[] {
  return config.harnesses.filter((h) => usableHarness(h) && h.models.length > 0);
}

// What the picker shows for a profile. `custom` is the custom mode: the harness takes custom
// models, the profile names it and its model is none of the harness's models.
export interface PickerState {
  harness: HarnessDescriptor;
  model: HarnessModelDescriptor;
  reasoning: ReasoningLevelDescriptor;
  custom: boolean;
  // The model select's value: the model's ID, or CUSTOM_MODEL_VALUE in custom mode.
  modelValue: string;
  // The typed model ID in custom mode ("" otherwise).
  customText: string;
}

// None when there is no harness, model or level to show (the picker is then not shown).
export function pickerState(config: AnalysisConfiguration, profile: AnalysisProfile | undefined): PickerState | undefined {
  const offered = offeredHarnesses(config);
  const harness = offered.find((h) => h.id === profile?.harness) ?? offered[0];
  if (!harness) return undefined;
  const custom = !!harness.customModel && profile?.harness === harness.id && !lists(harness.models, profile.model);
  const listed = harness.models.find((m) => m.id === profile?.model);
  const model = listed ?? (custom ? harness.customModel : harness.models[0]);
  if (!model) return undefined;
  const reasoning = model.reasoningLevels.find((l) => l.id === profile?.reasoning) ?? model.reasoningLevels[0];
  if (!reasoning) return undefined;
  return {
    harness,
    model,
    reasoning,
    custom,
    modelValue: custom ? CUSTOM_MODEL_VALUE : model.id,
    customText: custom ? (profile?.model ?? '') : '',
  };
}

export interface PickerOption {
  value: string;
  label: string;
  description?: string;
}

export function harnessOptions(config: AnalysisConfiguration): PickerOption[] {
  return offeredHarnesses(config).map((h) => ({ value: h.id, label: h.label || h.id, description: h.version || undefined }));
}

export function modelOptions(state: PickerState): PickerOption[] {
  const options: PickerOption[] = state.harness.models.map((m) => ({ value: m.id, label: m.label || m.id }));
  if (state.harness.customModel) options.push({ value: CUSTOM_MODEL_VALUE, label: CUSTOM_MODEL_LABEL });
  return options;
}

export function reasoningOptions(state: PickerState): PickerOption[] {
  return state.model.reasoningLevels.map((l) => ({ value: l.id, label: l.label || l.id }));
}

function levelOf(model: HarnessModelDescriptor | undefined): string {
  return (model && firstRecommended(model.reasoningLevels)?.id) ?? '';
}

// Choosing a harness: its first recommended model (else its first) and that model's first
// recommended level (else its first).
export function chooseHarness(config: AnalysisConfiguration, harnessID: string): AnalysisProfile | undefined {
  const harness = offeredHarnesses(config).find((h) => h.id === harnessID);
  if (!harness) return undefined;
  const model = firstRecommended(harness.models);
  return { harness: harness.id, model: model?.id ?? '', reasoning: levelOf(model) };
}

// Choosing a model, or the custom entry (an empty model with the custom descriptor's first
// recommended level, else its first).
export function chooseModel(state: PickerState, value: string): AnalysisProfile {
  const harness = state.harness.id;
  if (value === CUSTOM_MODEL_VALUE) return { harness, model: '', reasoning: levelOf(state.harness.customModel) };
  const model = state.harness.models.find((m) => m.id === value);
  return { harness, model: value, reasoning: levelOf(model) };
}

// Choosing a level keeps the model shown (in custom mode, the typed ID).
export function chooseReasoning(state: PickerState, level: string): AnalysisProfile {
  return { harness: state.harness.id, model: state.custom ? state.customText : state.model.id, reasoning: level };
}

// Every edit of the custom model field sets the model to the typed text as it stands.
export function editCustomModel(state: PickerState, text: string): AnalysisProfile {
  return { harness: state.harness.id, model: text, reasoning: state.reasoning.id };
}

export interface ProfileLabels {
  harness: string;
  model: string;
  reasoning: string;
}

// The labels of a profile: the harness's label (else the profile's harness ID, else "Not
// configured"), the model's (else the profile's model, else "No model") and the level's (else
// the profile's level, else "No reasoning level").
export function profileLabels(config: AnalysisConfiguration | null, profile: AnalysisProfile | undefined): ProfileLabels {
  const harness = config?.harnesses.find((h) => h.id === profile?.harness);
  const model = harness?.models.find((m) => m.id === profile?.model) ?? harness?.customModel;
  const listed = harness?.models.some((m) => m.id === profile?.model) ?? false;
  const level = model?.reasoningLevels.find((l) => l.id === profile?.reasoning);
  return {
    harness: harness?.label || profile?.harness || 'Not configured',
    model: (listed && model?.label) || profile?.model || 'No model',
    reasoning: level?.label || profile?.reasoning || 'No reasoning level',
  };
}

export function profileSummaryText(config: AnalysisConfiguration | null, profile: AnalysisProfile | undefined): string {
  const l = profileLabels(config, profile);
  return [l.harness, l.model, l.reasoning].join(' · ');
}

export const NO_HARNESS_REASON =
  'This harness does not meet Tamberlow’s structured-output and read-only requirements.';

// The harnesses the no-harness state explains: each one that is not eligible or not available,
// with its label and its message (or the requirement it misses).
export function unavailableHarnesses(config: AnalysisConfiguration): Array<{ id: string; label: string; reason: string }> {
  return config.harnesses
    .filter((h) => !usableHarness(h))
    .map((h) => ({ id: h.id, label: h.label || h.id, reason: h.message || NO_HARNESS_REASON }));
}

// The label of a button that looks for the harnesses again, while it does and otherwise.
export function checkAgainLabel(busy: boolean | undefined): string {
  return busy ? 'Checking again' : 'Check again';
}
