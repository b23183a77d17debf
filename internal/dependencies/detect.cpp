/*
 * Asks each tool for its version and sorts the answer into missing, broken or available.
 * DetectCurrent gives each tool a slot in the result and a thread that calls probe; probe looks up
 * the path if the runner can resolve paths, runs the tool, and reads the version or the error from
 * its output. Resolving and refreshing paths are optional abilities found by dynamic_cast, so a
 * plain Runner works too. The threads share the runner and the caller's context, and are joined
 * before the records are returned.
 */
#include "internal/dependencies/detect.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "internal/base/text.h"
#include "internal/base/thread_edge.h"

namespace tamberlow::dependencies {

namespace {

// The limit holds for each tool; with the probes side by side, three hanging tools cost about five
// seconds together, not fifteen.
constexpr auto kProbeTimeout = std::chrono::seconds(5);
constexpr int64_t kProbeMaxOutput = 65536;

constexpr std::string_view kNotInstalled = "Not installed in a supported location";
constexpr std::string_view kCouldNotRun = "Found but could not run";

// Reads a decimal number at the front of `s` and drops it; none when `s` does not start with
// a digit.
std::optional<int> takeNumber(std::string_view& s) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A number too large for an int also ends here, with `s` left whole.
  if (ec != std::errc() || ptr == s.data()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(ptr - s.data()));
  return value;
}

}  // namespace

Detector New(std::shared_ptr<process::Runner> runner) { return Detector(std::move(runner)); }

std::string firstLine(std::string_view text) {
  std::string_view trimmed = base::trimSpace(text);
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

// Only the text up to the next space is parsed: "2.63.0 (2024-11-27)" gives the token "2.63.0",
// then major 2 and minor 63, and the remaining ".0" is kept in `text` but not checked.
std::optional<GhVersion> parseGhVersion(std::string_view line) {
  constexpr std::string_view kPrefix = "gh version ";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = line.substr(kPrefix.size());
  std::string_view token = rest.substr(0, rest.find(' '));
  std::string_view s = token;
  GhVersion v;
  auto major = takeNumber(s);
  // The empty test must come before front(), which is undefined on an empty view; a bare "2" stops
  // here.
  if (!major || s.empty() || s.front() != '.') return std::nullopt;
  s.remove_prefix(1);
  auto minor = takeNumber(s);
  if (!minor) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.text = std::string(token);
  return v;
}

domain::DependencyStatus Detector::probe(const base::Context& ctx, std::string_view tool) const {
  domain::DependencyStatus status;
  status.Name = std::string(tool);

  // A runner that resolves no paths gives null here: Path then stays empty, and a missing tool
  // shows up only through the error from Run.
  if (auto* resolver = dynamic_cast<const process::PathResolver*>(runner_.get())) {
    auto path = resolver->ResolvedPath(std::string(tool));
    if (!path) {
      status.State = std::string(domain::DependencyMissing);
      status.Message = std::string(kNotInstalled);
      return status;
    }
    status.Path = *path;
  }

  process::Outcome out = runner_->Run(ctx, {.Tool = std::string(tool),
                                            .Args = {"--version"},
                                            .Timeout = kProbeTimeout,
                                            .MaxOutput = kProbeMaxOutput});
  if (out.err) {
    // This must be told apart before the general case below, or a tool that is not installed would
    // be reported as broken.
    if (base::is(*out.err, process::ErrExecutableNotFound)) {
      status.State = std::string(domain::DependencyMissing);
      status.Message = std::string(kNotInstalled);
      return status;
    }
    status.State = std::string(domain::DependencyBroken);
    status.Message = std::string(kCouldNotRun);
    if (std::string line = firstLine(out.result.Stderr); !line.empty()) {
      status.Message += ": " + line;
    }
    return status;
  }

  std::string version = firstLine(out.result.Stdout);
  if (tool == process::ToolGH) {
    // Every paginated GitHub request relies on `gh api --slurp`.
    auto gh = parseGhVersion(version);
    // 2.47 is refused and 2.48 accepted, while 3.0 passes on its major number alone. A version
    // line that cannot be parsed is let through as available.
    if (gh && (gh->major < kMinGhMajor || (gh->major == kMinGhMajor && gh->minor < kMinGhMinor))) {
      status.State = std::string(domain::DependencyBroken);
      status.Message = fmt::format("gh {} is too old: version {}.{} or newer is required", gh->text,
                                   kMinGhMajor, kMinGhMinor);
      return status;
    }
  }
  status.State = std::string(domain::DependencyAvailable);
  status.Version = std::move(version);
  return status;
}

std::vector<domain::DependencyStatus> Detector::DetectCurrent(const base::Context& ctx) const {
  static constexpr std::array<std::string_view, 3> kTools = {process::ToolGit, process::ToolGH,
                                                             process::ToolCodex};
  // Sized before any thread starts, so the slots never move while the tasks write to them.
  std::vector<domain::DependencyStatus> results(kTools.size());
  {
    // The threads are joined when this vector goes out of scope, so the inner block ends only once
    // every slot is filled; the references the tasks capture stay valid until then.
    std::vector<std::jthread> tasks;
    tasks.reserve(kTools.size());
    for (size_t i = 0; i < kTools.size(); ++i) {
      // Each task writes only its own slot. A probe that throws leaves its own tool broken and
      // the others probed.
      auto task = [this, &ctx, &results, i] {
        std::optional<base::Error> thrown = base::catchAtEdge(
            fmt::format("probe {}", kTools[i]), [&] { results[i] = probe(ctx, kTools[i]); });
        if (!thrown) return;
        results[i] = domain::DependencyStatus{};
        results[i].Name = std::string(kTools[i]);
        results[i].State = std::string(domain::DependencyBroken);
        results[i].Message = fmt::format("{}: {}", kCouldNotRun, thrown->text());
      };
      try {
        // The task is copied into the thread, not moved, so the catch block still has one to call.
        tasks.emplace_back(task);
      } catch (const std::system_error&) {
        task();  // no thread to be had: probe this one here
      }
    }
  }
  return results;
}

void Detector::RefreshPaths() const {
  // A null cast means the runner cannot search again, and the call does nothing.
  if (auto* refresher = dynamic_cast<process::PathRefresher*>(runner_.get())) {
    refresher->RefreshPaths();
  }
}

std::vector<domain::DependencyStatus> Detector::Detect(const base::Context& ctx) const {
  RefreshPaths();
  return DetectCurrent(ctx);
}

}  // namespace tamberlow::dependencies
