// Test helpers for harness adapters' run tests: a real bundle over a real repository with the
// run's input, a private TMPDIR, and draining a run's stream.
//
//   testing::AnalysisChange change({"codex", "gpt-5.5", "low"});
//   testing::TmpdirScope tmp(dir.join("tmp"));
//   std::vector<agent::Event> events = testing::runToEnd(*adapter, change.in);
//   EXPECT_EQ(testing::kinds(events).back(), "completed");
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/agent/registry.h"
#include "internal/analysiscontext/git_reader.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/process/runner.h"
#include "testing/context_fixture.h"
#include "testing/temp_dir.h"

namespace tamberlow::testing {

using agent::AnalyzeInput;
using agent::Event;
using agent::EventStream;
using agent::HarnessAdapter;

// The review application's evidence reader: the pinned git objects, a binary file refused.
class PinnedFiles final : public analysis::FileReader {
 public:
  explicit PinnedFiles(std::shared_ptr<analysiscontext::GitObjectReader> reader)
      : reader_(std::move(reader)) {}
  base::Expected<std::string> ReadFile(const base::Context& ctx, const domain::Revision& revision,
                                       const std::string& path) override {
    auto got = reader_->ReadFile(ctx, revision, path);
    if (!got) return base::fail(got.error());
    if (got->Binary) return base::fail("binary file");
    return std::move(got->Text);
  }

 private:
  std::shared_ptr<analysiscontext::GitObjectReader> reader_;
};

// A real bundle over a real repository cache (testing/context_fixture.h) and the run's input
// for the given profile.
struct AnalysisChange {
  explicit AnalysisChange(domain::AnalysisProfile profile) : fx(dir.path()) {
    auto git = process::NewExecRunner(fx.environment(), "");
    auto reader = analysiscontext::NewGitObjectReader(git, fx.cache(), fx.base(), fx.head());
    if (!reader) throw std::runtime_error(reader.error().text());
    in.Bundle.Path = fx.bundle();
    in.Bundle.Digest = fx.digest();
    in.Bundle.BundleID = base::baseName(fx.bundle()).substr(std::string("bundle-").size());
    in.DataRoot = fx.dataRoot();
    in.Profile = std::move(profile);
    in.ContextTransport = "tamberlowTools";
    in.Snapshot.BaseSHA = fx.base();
    in.Snapshot.HeadSHA = fx.head();
    in.Snapshot.Files = std::make_shared<PinnedFiles>(*reader);
  }
  TempDir dir;
  ContextFixture fx;
  AnalyzeInput in;
};

// Points TMPDIR of the test process (where the adapter makes its temporary files) at a folder
// for as long as it lives.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::string& folder) {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TmpdirScope() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  TmpdirScope(const TmpdirScope&) = delete;
  TmpdirScope& operator=(const TmpdirScope&) = delete;

 private:
  std::optional<std::string> old_;
};

// Shell start-up files in a user's home folder that, when anything sources them, leave a marker
// and a sleeping process behind. No analysis may run them: what they start would live outside
// the agent's process group and outlive the run. The sleeping processes left are killed when
// this goes.
class ShellStartUpFiles {
 public:
  explicit ShellStartUpFiles(const std::string& home)
      : marker_(home + "/shell-start-up-ran"), sleep_("300." + std::to_string(::getpid())) {
    base::makeDirs(home).value();
    base::writeFileAtomic(home + "/.bashrc",
                          "echo \"$$\" >> \"$HOME/shell-start-up-ran\"\nsleep " + sleep_ + "\n")
        .value();
    base::writeFileAtomic(home + "/.profile", ". \"$HOME/.bashrc\"\n").value();
  }
  ~ShellStartUpFiles() {
    for (pid_t pid : processesLeft()) ::kill(pid, SIGKILL);
  }
  ShellStartUpFiles(const ShellStartUpFiles&) = delete;
  ShellStartUpFiles& operator=(const ShellStartUpFiles&) = delete;

  // Whether anything sourced them.
  bool ran() const { return ::access(marker_.c_str(), F_OK) == 0; }

  // The processes they started that still live: those running "sleep" with a number of seconds
  // that no other process on the machine sleeps (it holds this test's process ID).
  std::vector<pid_t> processesLeft() const {
    std::vector<pid_t> out;
    const std::string tail = std::string("sleep") + '\0' + sleep_ + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto cmdline = base::readFile(entry.path().string() + "/cmdline");
      if (!cmdline || !cmdline->ends_with(tail)) continue;
      size_t before = cmdline->size() - tail.size();
      if (before == 0 || (*cmdline)[before - 1] == '/') out.push_back(std::stoi(name));
    }
    return out;
  }

 private:
  std::string marker_;
  std::string sleep_;
};

inline std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<Event> drain(EventStream& stream) {
  std::vector<Event> events;
  const base::Context bg = base::Context::background();
  for (;;) {
    auto next = stream.Receive(bg);
    if (!next || !*next) break;
    events.push_back(std::move(**next));
  }
  return events;
}

inline std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Kind);
  return out;
}

inline std::vector<std::string> messages(const std::vector<Event>& events, std::string_view kind) {
  std::vector<std::string> out;
  for (const Event& e : events) {
    if (e.Kind == kind) out.push_back(e.Message);
  }
  return out;
}

inline std::vector<Event> runToEnd(HarnessAdapter& adapter, const AnalyzeInput& in,
                                   const base::Context& ctx = base::Context::background()) {
  auto stream = adapter.AnalyzeChange(ctx, in);
  if (!stream) throw std::runtime_error(stream.error().text());
  return drain(**stream);
}

}  // namespace tamberlow::testing
