// Test helpers of the harness layer: a stub adapter whose probe and run are scripted, and a
// capabilities record shaped like a fully capable harness.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/agent/registry.h"
#include "internal/agent/run.h"

namespace tamberlow::agent::testutil {

inline domain::ModelCapability model(std::string id, std::string name,
                                     std::vector<std::string> levels, std::string defaultLevel,
                                     bool recommended = false) {
  domain::ModelCapability m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.ReasoningLevels = base::List<std::string>(std::move(levels));
  m.DefaultReasoningLevel = std::move(defaultLevel);
  m.Recommended = recommended;
  return m;
}

inline const std::vector<std::string> kLevels = {"low", "medium", "high", "xhigh", "max"};

// A harness offering four models, custom model IDs and every capability.
inline domain::HarnessCapabilities capableHarness(std::string id) {
  domain::HarnessCapabilities c;
  c.ID = std::move(id);
  c.Name = "Stub harness";
  c.Version = "1.0.0";
  c.State = "available";
  c.Models = base::List<domain::ModelCapability>({
      model("default", "Default", kLevels, "medium", true),
      model("fable", "Fable", kLevels, "medium"),
      model("sonnet", "Sonnet", kLevels, "medium"),
      model("opus", "Opus", kLevels, "high"),
  });
  c.CustomModel = model("", "Custom model ID", kLevels, "medium");
  c.DefaultModel = "default";
  c.ContextTransports = base::List<std::string>({"tamberlowTools"});
  c.SupportsJSONSchema = true;
  c.EnforcesReadOnly = true;
  c.SupportsProgress = true;
  c.SupportsCancellation = true;
  c.Limits.MaxInputBytes = kMaxLaunchPromptBytes;
  c.Limits.MaxOutputBytes = 33554432;
  return c;
}

// An adapter whose probe answers with a fixed record and error, and whose run is a body given
// by the test.
class StubAdapter : public HarnessAdapter {
 public:
  StubAdapter(std::string id, domain::HarnessCapabilities caps,
              std::optional<base::Error> err = std::nullopt)
      : id_(std::move(id)), caps_(std::move(caps)), err_(std::move(err)) {}

  base::Expected<std::unique_ptr<EventStream>> AnalyzeChange(const base::Context& ctx,
                                                             const AnalyzeInput&) override {
    return StartRun(ctx, options, body);
  }
  ProbeResult Capabilities(const base::Context&) override {
    ++probes;
    return ProbeResult{caps_, err_};
  }
  domain::HarnessID ID() const override { return id_; }

  RunOptions options;
  RunBody body;
  std::atomic<int> probes{0};

 private:
  std::string id_;
  domain::HarnessCapabilities caps_;
  std::optional<base::Error> err_;
};

}  // namespace tamberlow::agent::testutil
