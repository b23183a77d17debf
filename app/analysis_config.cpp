// App's analysis configuration: describing the registered harnesses to the page, and checking and
// saving the default profile.
#include "app/analysis_config.h"

#include "app/app.h"
#include "internal/base/json.h"

namespace tamberlow::app {

namespace {

using base::json::field;
using base::json::kOmitEmpty;

// The strings are the keys the page reads, separate from the member names, so a renamed member
// changes nothing on the wire. A member added to the struct reaches the page only once it has a
// row here.
const auto kReasoningLevelDescriptor =
    std::make_tuple(field("id", &ReasoningLevelDescriptor::ID),
                    field("label", &ReasoningLevelDescriptor::Label),
                    field("recommended", &ReasoningLevelDescriptor::Recommended));

const auto kHarnessModelDescriptor =
    std::make_tuple(field("id", &HarnessModelDescriptor::ID),
                    field("label", &HarnessModelDescriptor::Label),
                    field("reasoningLevels", &HarnessModelDescriptor::ReasoningLevels),
                    field("recommended", &HarnessModelDescriptor::Recommended));

const auto kHarnessCapabilitySummary =
    std::make_tuple(field("jsonSchema", &HarnessCapabilitySummary::JSONSchema),
                    field("readOnly", &HarnessCapabilitySummary::ReadOnly),
                    field("progress", &HarnessCapabilitySummary::Progress),
                    field("contextTransport", &HarnessCapabilitySummary::ContextTransport));

// Path, version and message vanish from the JSON when empty. CustomModel needs no such flag: an
// optional without a value is left out as well, as a missing harness shows.
const auto kHarnessDescriptor = std::make_tuple(
    field("id", &HarnessDescriptor::ID), field("label", &HarnessDescriptor::Label),
    field("availability", &HarnessDescriptor::Availability),
    field("path", &HarnessDescriptor::Path, kOmitEmpty),
    field("version", &HarnessDescriptor::Version, kOmitEmpty),
    field("message", &HarnessDescriptor::Message, kOmitEmpty),
    field("eligible", &HarnessDescriptor::Eligible),
    field("capabilities", &HarnessDescriptor::Capabilities),
    field("models", &HarnessDescriptor::Models),
    field("customModel", &HarnessDescriptor::CustomModel));

const auto kAnalysisConfiguration =
    std::make_tuple(field("defaultProfile", &AnalysisConfiguration::DefaultProfile),
                    field("harnesses", &AnalysisConfiguration::Harnesses),
                    field("refreshedAt", &AnalysisConfiguration::RefreshedAt));

// Levels keep the capability's order. With levels "high" and "ultra" and the default "ultra", only
// the second is marked recommended; a default that is not among the levels marks none.
HarnessModelDescriptor modelDescriptor(const domain::ModelCapability& model) {
  HarnessModelDescriptor d;
  d.ID = model.ID;
  d.Label = model.Name;
  // A filled empty list is written as [], where a default-constructed one would be null, so the
  // page can loop over it without a check.
  d.ReasoningLevels = base::List<ReasoningLevelDescriptor>::filledEmpty();
  for (const domain::ReasoningLevel& level : model.ReasoningLevels) {
    d.ReasoningLevels.push_back({level, reasoningLabel(level), level == model.DefaultReasoningLevel});
  }
  d.Recommended = model.Recommended;
  return d;
}

// One controlled transport among several is enough. A harness that lists only "stdin", or nothing,
// gets false.
bool offersControlledTransport(const base::List<domain::ContextTransport>& transports) {
  for (const domain::ContextTransport& t : transports) {
    if (t == domain::ContextTransportTamberlowTools || t == domain::ContextTransportArtifactFiles) {
      return true;
    }
  }
  return false;
}

// Compares IDs exactly, including case. A model without levels gives false for whatever is asked,
// so no profile can select it.
bool listsLevel(const HarnessModelDescriptor& model, std::string_view reasoning) {
  for (const ReasoningLevelDescriptor& level : model.ReasoningLevels) {
    if (level.ID == reasoning) return true;
  }
  return false;
}

}  // namespace

TAMBERLOW_JSON_DEFINE(ReasoningLevelDescriptor, kReasoningLevelDescriptor)
TAMBERLOW_JSON_DEFINE(HarnessModelDescriptor, kHarnessModelDescriptor)
TAMBERLOW_JSON_DEFINE(HarnessCapabilitySummary, kHarnessCapabilitySummary)
TAMBERLOW_JSON_DEFINE(HarnessDescriptor, kHarnessDescriptor)
TAMBERLOW_JSON_DEFINE(AnalysisConfiguration, kAnalysisConfiguration)

std::string reasoningLabel(std::string_view level) {
  // Matching is exact: "High" is not a known level and comes back unchanged, as does an empty
  // string.
  if (level == "low") return "Low";
  if (level == "medium") return "Medium";
  if (level == "high") return "High";
  if (level == "xhigh") return "Extra high";
  if (level == "max") return "Maximum";
  return std::string(level);
}

HarnessDescriptor harnessDescriptor(const domain::HarnessCapabilities& c) {
  HarnessDescriptor d;
  d.ID = c.ID;
  d.Label = c.Name;
  d.Availability = c.State;
  d.Version = c.Version;
  d.Message = c.Message;
  // An ineligible harness is still described in full, so the page can show why: one that offers
  // only "stdin" reads as available with Eligible false.
  d.Eligible = c.State == domain::HarnessAvailable && c.SupportsJSONSchema &&
               c.EnforcesReadOnly && c.SupportsProgress &&
               offersControlledTransport(c.ContextTransports);
  d.Capabilities.JSONSchema = c.SupportsJSONSchema;
  d.Capabilities.ReadOnly = c.EnforcesReadOnly;
  d.Capabilities.Progress = c.SupportsProgress;
  // Left untouched when the harness lists no transports, so that the JSON has null here, unlike
  // the [] of Models.
  if (!c.ContextTransports.empty()) d.Capabilities.ContextTransport = c.ContextTransports.items();
  d.Models = base::List<HarnessModelDescriptor>::filledEmpty();
  for (const domain::ModelCapability& m : c.Models) d.Models.push_back(modelDescriptor(m));
  if (c.CustomModel) d.CustomModel = modelDescriptor(*c.CustomModel);
  return d;
}

bool profileSelectable(std::string_view harnessID, std::string_view modelID,
                       std::string_view reasoning, const base::List<HarnessDescriptor>& harnesses) {
  for (const HarnessDescriptor& h : harnesses) {
    // Skipping instead of returning lets a later descriptor with the same ID still match.
    if (h.ID != harnessID || !h.Eligible) continue;
    for (const HarnessModelDescriptor& m : h.Models) {
      if (m.ID == modelID && listsLevel(m, reasoning)) return true;
    }
    // Reached also when a listed model lacks the level. "haiku-9" with "high" passes here although
    // no listed model has that ID, provided the custom model lists "high"; "-haiku" fails the ID
    // check.
    if (h.CustomModel && agent::IsValidCustomModelID(modelID) &&
        listsLevel(*h.CustomModel, reasoning)) {
      return true;
    }
  }
  return false;
}

AnalysisConfiguration App::analysisConfiguration(const base::Context& ctx) {
  AnalysisConfiguration config;
  config.Harnesses = base::List<HarnessDescriptor>::filledEmpty();
  for (const domain::HarnessCapabilities& c : harnesses_->Capabilities(ctx)) {
    HarnessDescriptor d = harnessDescriptor(c);
    // Two tools are told apart here: an ID other than Claude's is looked up as Codex.
    process::Tool tool(d.ID == domain::HarnessClaude ? process::ToolClaude : process::ToolCodex);
    // A failed lookup is no error for the page: Path stays empty and its key is dropped from the
    // JSON.
    if (base::Expected<std::string> path = runner_->ResolvedPath(tool); path) d.Path = *path;
    config.Harnesses.push_back(std::move(d));
  }
  config.RefreshedAt = clock_->now().utc();
  // A default that cannot be read, or no longer fits what is installed, is left out.
  if (base::Expected<domain::AnalysisProfile> saved = store_->GetAnalysisProfile(ctx);
      saved && profileSelectable(saved->Harness, saved->Model, saved->Reasoning, config.Harnesses)) {
    // The check needs config.Harnesses complete, so this comes after the loop. Leaving the default
    // out does not erase it from the store: it is offered again once its harness is eligible.
    config.DefaultProfile = *saved;
  }
  return config;
}

AnalysisConfiguration App::GetAnalysisConfiguration() {
  return analysisConfiguration(appContext());
}

AnalysisConfiguration App::RefreshAnalysisHarnesses() {
  // Tools installed since the start are found only by a new search, which also asks each tool
  // again what it is.
  runner_->RefreshPaths();
  // Both resets come before the configuration is built, so the returned value already shows what
  // the new search found.
  probes_->Clear();
  return GetAnalysisConfiguration();
}

base::Expected<AnalysisConfiguration> App::SaveAnalysisDefaults(
    const domain::AnalysisProfile& profile) {
  base::Context ctx = appContext();
  // A profile that does not resolve returns here, before the store is touched, so the earlier
  // default stays.
  TAMBERLOW_TRY_ASSIGN(agent::Resolution resolved, harnesses_->Resolve(ctx, profile));
  // The resolved profile is stored, not the request: " opus " with no level becomes "opus" with
  // "high".
  TAMBERLOW_TRY(store_->SaveAnalysisProfile(ctx, resolved.Profile));
  return analysisConfiguration(ctx);
}

}  // namespace tamberlow::app
