/*
 * Keeps the harness adapters by ID and turns a requested profile into one that can run.
 * NewRegistry fills the map, which the const methods afterwards only read. Capabilities probes the
 * adapters one after another and fills gaps in their records, while Resolve probes just the
 * requested one and takes it through ordered checks: configured, registered, startable, supported,
 * compatible, model, reasoning level. The first check that fails decides the error, so their order
 * is part of the behaviour.
 */
#include "internal/agent/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/text.h"

namespace tamberlow::agent {

namespace {

bool hasControlledTransport(const domain::HarnessCapabilities& caps) {
  for (const auto& t : caps.ContextTransports) {
    if (t == domain::ContextTransportArtifactFiles || t == domain::ContextTransportTamberlowTools) {
      return true;
    }
  }
  return false;
}

// Takes the first non-empty candidate among the request, the default model, the first recommended
// model and the first listed one, and only then looks it up. A candidate that is set but not
// offered is therefore not replaced by a later fallback. The result is a copy, so it outlives the
// caller's move of `caps`.
std::optional<domain::ModelCapability> resolveModel(std::string_view requested,
                                                    const domain::HarnessCapabilities& caps) {
  std::string candidate(requested);
  if (candidate.empty()) candidate = caps.DefaultModel;
  if (candidate.empty()) {
    for (const auto& m : caps.Models) {
      if (m.Recommended) {
        candidate = m.ID;
        break;
      }
    }
  }
  if (candidate.empty() && !caps.Models.empty()) candidate = caps.Models.front().ID;

  for (const auto& m : caps.Models) {
    if (m.ID == candidate) return m;
  }
  // The custom model borrows the template's reasoning levels and default level. An empty candidate
  // fails the ID check, so a template alone, without a default or listed model, does not answer an
  // empty request.
  if (caps.CustomModel && IsValidCustomModelID(candidate)) {
    domain::ModelCapability custom = *caps.CustomModel;
    custom.ID = candidate;
    custom.Name = candidate;
    return custom;
  }
  return std::nullopt;
}

// A model without any reasoning level supports none, not even the empty one: the adapters
// refuse a run with an empty level, so the profile is refused here already.
bool supportsReasoning(const domain::ModelCapability& model, std::string_view level) {
  return std::find(model.ReasoningLevels.begin(), model.ReasoningLevels.end(), level) !=
         model.ReasoningLevels.end();
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

base::Expected<Registry> NewRegistry(std::vector<std::shared_ptr<HarnessAdapter>> adapters) {
  Registry reg;
  for (auto& adapter : adapters) {
    // Must come before ID(), which would be called through a null pointer.
    if (!adapter) return base::fail("agent registry: adapter ID is required");
    domain::HarnessID id = adapter->ID();
    if (id.empty()) return base::fail("agent registry: adapter ID is required");
    // Checked before emplace, which would keep the first adapter and drop the repeat without a
    // word.
    if (reg.adapters_.contains(id)) {
      return base::fail(fmt::format("agent registry: duplicate adapter {}", base::quote(id)));
    }
    reg.adapters_.emplace(std::move(id), std::move(adapter));
  }
  return reg;
}

std::vector<domain::HarnessCapabilities> Registry::Capabilities(const base::Context& ctx) const {
  std::vector<domain::HarnessCapabilities> out;
  out.reserve(adapters_.size());
  // The map's order is the IDs' byte order.
  for (const auto& [id, adapter] : adapters_) {
    ProbeResult probe = adapter->Capabilities(ctx);
    domain::HarnessCapabilities caps = std::move(probe.Capabilities);
    caps.ID = id;
    // Only a failed probe has its state and message filled; after a good one, empty values stay as
    // the adapter gave them.
    if (probe.Err) {
      if (caps.State.empty()) caps.State = std::string(domain::HarnessBroken);
      if (base::isBlank(caps.Message)) caps.Message = std::string(MessageCouldNotInspect);
    }
    if (caps.Models.isNull()) caps.Models.markFilled();
    if (caps.ContextTransports.isNull()) caps.ContextTransports.markFilled();
    out.push_back(std::move(caps));
  }
  return out;
}

base::Expected<Resolution> Registry::Resolve(const base::Context& ctx,
                                             const domain::AnalysisProfile& requested,
                                             SignIn signIn) const {
  if (requested.Harness.empty()) return base::fail(MakeResolutionError(FailureKind::NotConfigured));
  auto it = adapters_.find(requested.Harness);
  if (it == adapters_.end()) {
    return base::fail(MakeResolutionError(FailureKind::HarnessNotInstalled));
  }

  ProbeResult probe = signIn == SignIn::Ask ? it->second->Capabilities(ctx)
                                            : it->second->InstalledCapabilities(ctx);
  domain::HarnessCapabilities caps = std::move(probe.Capabilities);
  caps.ID = requested.Harness;
  // The error is tested before the state, so an unsupported tool whose probe also failed is
  // reported as unable to start.
  if (probe.Err || caps.State == domain::HarnessMissing || caps.State == domain::HarnessBroken) {
    return base::fail(MakeResolutionError(FailureKind::HarnessCannotStart));
  }
  if (caps.State == domain::HarnessUnsupported) {
    return base::fail(MakeResolutionError(FailureKind::HarnessUnsupported));
  }
  if (!caps.SupportsJSONSchema || !caps.EnforcesReadOnly || !caps.SupportsProgress ||
      !hasControlledTransport(caps)) {
    return base::fail(MakeResolutionError(FailureKind::HarnessIncompatible));
  }

  std::optional<domain::ModelCapability> model =
      resolveModel(base::trimSpace(requested.Model), caps);
  if (!model) return base::fail(MakeResolutionError(FailureKind::ModelUnavailable));

  // The level is taken as given: a level with surrounding blanks is not one of the model's.
  domain::ReasoningLevel level = requested.Reasoning;
  // Both fallbacks still go through the check below: a default level of "medium" on a model that
  // lists no levels is refused.
  if (level.empty()) level = model->DefaultReasoningLevel;
  if (level.empty() && !model->ReasoningLevels.empty()) level = model->ReasoningLevels.front();
  if (!supportsReasoning(*model, level)) {
    return base::fail(MakeResolutionError(FailureKind::ReasoningUnavailable));
  }

  Resolution r;
  r.Adapter = it->second;
  r.Profile.Harness = requested.Harness;
  // The matched ID rather than the requested text: "  opus \t" is stored as "opus".
  r.Profile.Model = model->ID;
  r.Profile.Reasoning = std::move(level);
  r.Capabilities = std::move(caps);
  return r;
}

bool IsValidCustomModelID(std::string_view text) {
  std::string_view id = base::trimSpace(text);
  // The limit counts bytes, not characters: 256 ASCII letters pass, 129 two-byte characters (258
  // bytes) do not.
  if (id.empty() || id.size() > 256 || id.front() == '-') return false;
  for (size_t i = 0; i < id.size();) {
    base::Rune r = base::decodeRune(id, i);
    // An invalid byte reads as {U+FFFD, 1}: an ordinary character.
    if (base::isSpace(r.value) || isControl(r.value)) return false;
    i += r.size;
  }
  return true;
}

}  // namespace tamberlow::agent
