// The probe cache over real child processes: a fake codex whose calls are counted, replaced and
// touched as an installation would.
#include "internal/agent/probe_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "internal/base/files.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace tamberlow::agent {
namespace {

using testing::FakeAnswer;

process::Command command(std::vector<std::string> args) {
  process::Command cmd;
  cmd.Tool = std::string(process::ToolCodex);
  cmd.Args = std::move(args);
  cmd.Timeout = std::chrono::seconds(10);
  return cmd;
}

// A runner that does not say which executable it starts.
class OpaqueRunner final : public process::Runner {
 public:
  explicit OpaqueRunner(std::shared_ptr<process::Runner> inner) : inner_(std::move(inner)) {}
  process::Outcome Run(const base::Context& ctx, const process::Command& cmd) override {
    return inner_->Run(ctx, cmd);
  }

 private:
  std::shared_ptr<process::Runner> inner_;
};

class ProbeCacheTest : public ::testing::Test {
 protected:
  ProbeCacheTest() : box_(dir_.join("tools")), codex_(box_.tool("codex")) {
    codex_.on({"--version"}, FakeAnswer::ok("codex-cli 1\n"));
    codex_.on({"login", "status"}, FakeAnswer::ok("Logged in\n"));
    codex_.on({"exec", "--help"}, {FakeAnswer::fail(1, "not now\n"), FakeAnswer::ok("--json\n")});
    runner_ = process::NewExecRunner({"HOME=" + dir_.path()}, "");
    EXPECT_TRUE(box_.installInto(*runner_));
  }

  // Runs through a caching runner that keeps "--version" and "exec --help"; the answer's
  // standard output, or "error: ..." when it failed.
  std::string run(std::vector<std::string> args, std::string stdinText = "") {
    ProbeCachingRunner r(runner_, cache_, {{"--version"}, {"exec", "--help"}});
    process::Command cmd = command(std::move(args));
    cmd.Stdin = std::move(stdinText);
    process::Outcome out = r.Run(base::Context::background(), cmd);
    return out.ok() ? out.result.Stdout : "error: " + out.err->text();
  }
  size_t calls(const std::vector<std::string>& args) const { return codex_.callsWith(args).size(); }

  // Installs the program anew: the same script as a new file in the old one's place.
  void reinstall() {
    std::string copy = codex_.path() + ".new";
    std::filesystem::copy_file(codex_.path(), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    ASSERT_EQ(std::rename(copy.c_str(), codex_.path().c_str()), 0);
  }

  testing::TempDir dir_;
  testing::FakeToolbox box_;
  testing::FakeTool& codex_;
  std::shared_ptr<process::ExecRunner> runner_;
  std::shared_ptr<ProbeCache> cache_ = std::make_shared<ProbeCache>();
};

TEST_F(ProbeCacheTest, AKeptCommandAsksEachProgramOnce) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run({"--version"}), "codex-cli 1\n");
    EXPECT_EQ(run({"login", "status"}), "Logged in\n");
  }
  EXPECT_EQ(calls({"--version"}), 1u);
  EXPECT_EQ(calls({"login", "status"}), 3u);  // not a kept command
  EXPECT_EQ(cache_->Size(), 1u);

  // The same program is taken at its word, whatever the fake would answer now.
  codex_.on({"--version"}, FakeAnswer::ok("codex-cli 2\n"));
  EXPECT_EQ(run({"--version"}), "codex-cli 1\n");

  // A reinstalled program (a new file) is asked again, and the old program's answer goes.
  reinstall();
  EXPECT_EQ(run({"--version"}), "codex-cli 2\n");
  EXPECT_EQ(run({"--version"}), "codex-cli 2\n");
  EXPECT_EQ(calls({"--version"}), 2u);
  EXPECT_EQ(cache_->Size(), 1u);

  // The same file changed in place (a new modification time) is another program too.
  codex_.on({"--version"}, FakeAnswer::ok("codex-cli 3\n"));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, codex_.path().c_str(), times, 0), 0);
  EXPECT_EQ(run({"--version"}), "codex-cli 3\n");
  EXPECT_EQ(calls({"--version"}), 3u);

  // A new search drops everything kept.
  codex_.on({"--version"}, FakeAnswer::ok("codex-cli 4\n"));
  cache_->Clear();
  EXPECT_EQ(cache_->Size(), 0u);
  EXPECT_EQ(run({"--version"}), "codex-cli 4\n");
  EXPECT_EQ(calls({"--version"}), 4u);
}

TEST_F(ProbeCacheTest, AFailureIsNotKept) {
  EXPECT_EQ(run({"exec", "--help"}).rfind("error: ", 0), 0u);
  EXPECT_EQ(cache_->Size(), 0u);
  EXPECT_EQ(run({"exec", "--help"}), "--json\n");
  EXPECT_EQ(run({"exec", "--help"}), "--json\n");
  EXPECT_EQ(calls({"exec", "--help"}), 2u);
}

TEST_F(ProbeCacheTest, WhatCannotBeToldApartIsAskedEveryTime) {
  // A command with input of its own.
  codex_.on({"--version"}, FakeAnswer::ok("codex-cli 1\n"));
  EXPECT_EQ(run({"--version"}, "input"), "codex-cli 1\n");
  EXPECT_EQ(run({"--version"}, "input"), "codex-cli 1\n");
  EXPECT_EQ(calls({"--version"}), 2u);

  // A runner that does not say which program it starts.
  ProbeCache cache;
  OpaqueRunner opaque(runner_);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(cache.Run(opaque, base::Context::background(), command({"--version"})).ok());
  }
  EXPECT_EQ(calls({"--version"}), 4u);
  EXPECT_EQ(cache.Size(), 0u);

  // A tool that is not installed: its error is the runner's, and nothing is kept.
  auto bare = process::NewExecRunner({"HOME=" + dir_.path(), "PATH=" + dir_.join("none")}, "");
  process::Outcome missing = cache.Run(*bare, base::Context::background(), command({"--version"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::is(*missing.err, process::ErrExecutableNotFound));
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace tamberlow::agent
