// The analysis configuration the page shows: every registered harness as the reviewer may choose
// it (its models, reasoning levels and whether it can run an analysis at all), and the saved
// default profile while it is still selectable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/base/list.h"
#include "internal/base/time.h"
#include "internal/domain/review.h"

namespace tamberlow::app {

struct ReasoningLevelDescriptor {
  std::string ID;
  std::string Label;
  bool Recommended = false;  // the model's default level
  bool operator==(const ReasoningLevelDescriptor&) const = default;
};

struct HarnessModelDescriptor {
  std::string ID;
  std::string Label;
  base::List<ReasoningLevelDescriptor> ReasoningLevels;  // [] when the model has none
  bool Recommended = false;
  bool operator==(const HarnessModelDescriptor&) const = default;
};

struct HarnessCapabilitySummary {
  bool JSONSchema = false;
  bool ReadOnly = false;
  bool Progress = false;
  base::List<domain::ContextTransport> ContextTransport;  // null when the harness lists none
  bool operator==(const HarnessCapabilitySummary&) const = default;
};

struct HarnessDescriptor {
  domain::HarnessID ID;
  std::string Label;
  domain::HarnessState Availability;
  std::string Path;     // omitted when empty: the executable the runner found
  std::string Version;  // omitted when empty
  std::string Message;  // omitted when empty
  bool Eligible = false;
  HarnessCapabilitySummary Capabilities;
  base::List<HarnessModelDescriptor> Models;  // [] when there are none
  std::optional<HarnessModelDescriptor> CustomModel;
  bool operator==(const HarnessDescriptor&) const = default;
};

struct AnalysisConfiguration {
  std::optional<domain::AnalysisProfile> DefaultProfile;  // only while still selectable
  base::List<HarnessDescriptor> Harnesses;                // in the registry's order
  base::Time RefreshedAt;
  bool operator==(const AnalysisConfiguration&) const = default;
};

TAMBERLOW_JSON_DECLARE(ReasoningLevelDescriptor);
TAMBERLOW_JSON_DECLARE(HarnessModelDescriptor);
TAMBERLOW_JSON_DECLARE(HarnessCapabilitySummary);
TAMBERLOW_JSON_DECLARE(HarnessDescriptor);
TAMBERLOW_JSON_DECLARE(AnalysisConfiguration);

// "Low", "Medium", "High", "Extra high", "Maximum" for the five known levels; any other level
// is its own label.
std::string reasoningLabel(std::string_view level);

// The harness as the page shows it (without its executable path). It is eligible exactly when
// it is available, supports a JSON schema, enforces read-only access, supports progress and
// offers a controlled context transport; cancellation does not matter.
HarnessDescriptor harnessDescriptor(const domain::HarnessCapabilities& capabilities);

// Whether the profile can be chosen from these descriptors: an eligible harness of that ID
// whose model of that ID lists the reasoning level, or whose custom model lists it for a valid
// custom model ID. An empty reasoning level is never selectable.
bool profileSelectable(std::string_view harnessID, std::string_view modelID,
                       std::string_view reasoning, const base::List<HarnessDescriptor>& harnesses);

}  // namespace tamberlow::app
