// The dependency probe: whether the command-line tools the review flow depends on (git, gh and
// codex) are installed and runnable. Each is asked for its version, all three at once, and the
// outcome becomes one status record per tool. The probe never fails: every failure is a state
// and a message in the tool's record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/domain/records.h"
#include "internal/process/runner.h"

namespace tamberlow::dependencies {

// The oldest gh whose `api` command can merge paginated answers (--slurp).
inline constexpr int kMinGhMajor = 2;
inline constexpr int kMinGhMinor = 48;

class Detector {
 public:
  explicit Detector(std::shared_ptr<process::Runner> runner) : runner_(std::move(runner)) {}

  // Exactly three records, in the order git, gh, codex, whatever order the probes finish in.
  // Does not search for the tools again.
  std::vector<domain::DependencyStatus> DetectCurrent(const base::Context& ctx) const;

  // Searches for the tools again when the runner can (PathRefresher); otherwise nothing.
  void RefreshPaths() const;

  // RefreshPaths, then DetectCurrent.
  std::vector<domain::DependencyStatus> Detect(const base::Context& ctx) const;

 private:
  domain::DependencyStatus probe(const base::Context& ctx, std::string_view tool) const;

  std::shared_ptr<process::Runner> runner_;
};

Detector New(std::shared_ptr<process::Runner> runner);

// The text with surrounding white space removed, cut before its first newline.
std::string firstLine(std::string_view text);

// The major and minor number of a `gh --version` first line ("gh version 2.63.0 (...)").
struct GhVersion {
  int major = 0;
  int minor = 0;
  std::string text;  // "2.63.0"
};
std::optional<GhVersion> parseGhVersion(std::string_view firstLine);

}  // namespace tamberlow::dependencies
