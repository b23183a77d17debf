/*
 * Runs the fakes as real child processes through the ExecRunner and checks both sides of each
 * call: what the runner reports and what the fake recorded. The fixture gives each test its own
 * temporary folder, toolbox and runner, so counts and records start empty. Tests declare answers
 * first, then run commands, then read the records. The concurrent and the held call use the runner
 * directly from their own threads, after installing the fakes once.
 */
#include "testing/fake_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <set>
#include <thread>

#include "internal/process/runner.h"
#include "testing/temp_dir.h"

namespace tamberlow::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds the temporary folder, the toolbox inside it and a runner whose base environment includes
// variables that must not reach the fake.
class FakeToolTest : public ::testing::Test {
 protected:
  FakeToolTest()
      : box_(dir_.join("tools")),
        runner_(process::NewExecRunner({"HOME=" + dir_.path(), "PATH=/usr/bin:/bin",
                                        "GH_HOST=example.test", "OPENAI_API_KEY=k", "SECRET=never"},
                                       "")) {}

  // Installs the fakes before every command, so a tool made after an earlier run is found too. A
  // command without a timeout gets 30 seconds.
  process::Outcome run(process::Command cmd) {
    EXPECT_TRUE(box_.installInto(*runner_));
    if (cmd.Timeout == process::Duration::zero()) cmd.Timeout = 30s;
    return runner_->Run(base::Context::background(), cmd);
  }

  // Declared first because the other two members are built from its path. It is also destroyed
  // last, so the folder outlives them.
  TempDir dir_;
  FakeToolbox box_;
  std::shared_ptr<process::ExecRunner> runner_;
};

TEST_F(FakeToolTest, AnswersExactArgumentListsAndRecordsCalls) {
  FakeTool& gh = box_.tool("gh");
  // The steps keep their order: ok() adds the standard output, then err() adds the note.
  gh.on({"api", "user"}, FakeAnswer::ok("{\"login\":\"octo\"}\n").err("note\n").exitCode(0));
  gh.on({"api", "--input", "-"}, FakeAnswer::fail(4, "gh auth login\n"));

  process::Outcome user = run({.Tool = "gh", .Args = {"api", "user"}});
  ASSERT_TRUE(user.ok()) << user.err->text();
  EXPECT_EQ(user.result.Stdout, "{\"login\":\"octo\"}\n");
  EXPECT_EQ(user.result.Stderr, "note\n");

  process::Outcome post =
      run({.Tool = "gh", .Args = {"api", "--input", "-"}, .Stdin = "{\"a\":1}"});
  EXPECT_EQ(post.result.ExitCode, 4);
  EXPECT_EQ(post.result.Stderr, "gh auth login\n");

  std::vector<FakeCall> calls = gh.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].seq, 1);
  EXPECT_THAT(calls[0].args, ElementsAre("api", "user"));
  EXPECT_TRUE(calls[0].finished);
  EXPECT_GT(calls[0].startNs, 0);
  EXPECT_GE(calls[0].endNs, calls[0].startNs);
  // The second command starts only after the first has returned, so the recorded times cannot
  // overlap.
  EXPECT_LE(calls[0].endNs, calls[1].startNs);
  EXPECT_EQ(calls[1].input, "{\"a\":1}");
  EXPECT_TRUE(calls[1].inputRead);
  EXPECT_EQ(calls[1].exitCode, 4);
  // The fake sees what the runner passes to gh, and nothing else of ours.
  EXPECT_EQ(calls[0].envValue("GH_HOST"), "example.test");
  EXPECT_EQ(calls[0].envValue("OPENAI_API_KEY"), std::nullopt);
  EXPECT_EQ(calls[0].envValue("SECRET"), std::nullopt);
  EXPECT_THAT(gh.unexpectedCalls(), IsEmpty());
  EXPECT_EQ(gh.callsWith({"api", "user"}).size(), 1u);
}

TEST_F(FakeToolTest, UnknownArgumentListFailsLoudly) {
  FakeTool& gh = box_.tool("gh");
  gh.on({"api", "user"}, FakeAnswer::ok("{}"));
  // The declared list is a prefix of this one, which is not enough: three arguments never match
  // two.
  process::Outcome out = run({.Tool = "gh", .Args = {"api", "user", "--paginate"}});
  EXPECT_EQ(out.result.ExitCode, 1);
  EXPECT_EQ(out.result.Stderr,
            "fake gh: unexpected arguments: [\"api\",\"user\",\"--paginate\"]\n");
  std::vector<FakeCall> unexpected = gh.unexpectedCalls();
  ASSERT_EQ(unexpected.size(), 1u);
  EXPECT_THAT(unexpected[0].args, ElementsAre("api", "user", "--paginate"));
  EXPECT_TRUE(unexpected[0].finished);
}

TEST_F(FakeToolTest, SequencesOfAnswers) {
  FakeTool& gh = box_.tool("gh");
  gh.on({"pr", "checks"},
        {FakeAnswer::ok("pending\n"), FakeAnswer::ok("running\n"), FakeAnswer::ok("green\n")});
  std::vector<std::string> seen;
  // Four calls against three answers show that the last one repeats.
  for (int i = 0; i < 4; ++i)
    seen.push_back(run({.Tool = "gh", .Args = {"pr", "checks"}}).result.Stdout);
  EXPECT_THAT(seen, ElementsAre("pending\n", "running\n", "green\n", "green\n"));

  // Declaring the list again replaces its answers and starts counting afresh.
  gh.on({"pr", "checks"}, {FakeAnswer::ok("a\n"), FakeAnswer::ok("b\n")});
  EXPECT_EQ(run({.Tool = "gh", .Args = {"pr", "checks"}}).result.Stdout, "a\n");
  EXPECT_EQ(run({.Tool = "gh", .Args = {"pr", "checks"}}).result.Stdout, "b\n");

  // Clears records and counts but keeps the declaration, so the next answer is the first one
  // again, not the repeated "b".
  gh.reset();
  EXPECT_THAT(gh.calls(), IsEmpty());
  EXPECT_EQ(run({.Tool = "gh", .Args = {"pr", "checks"}}).result.Stdout, "a\n");
}

TEST_F(FakeToolTest, ConcurrentCallsAreCountedOnce) {
  FakeTool& gh = box_.tool("gh");
  gh.on({"api", "x"}, {FakeAnswer::ok("0"), FakeAnswer::ok("1"), FakeAnswer::ok("2")});
  // Installed once here, so that the threads only call Run and do not change the runner's paths
  // while others use it.
  ASSERT_TRUE(box_.installInto(*runner_));
  std::mutex mu;
  std::multiset<std::string> outputs;
  {
    // The threads join when this scope ends, so the outputs can then be read without the lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        auto out = runner_->Run(base::Context::background(),
                                {.Tool = "gh", .Args = {"api", "x"}, .Timeout = 30s});
        std::lock_guard lock(mu);
        outputs.insert(out.result.Stdout);
      });
    }
  }
  EXPECT_EQ(outputs.count("0"), 1u);
  EXPECT_EQ(outputs.count("1"), 1u);
  // Of 16 calls, one gets "0" and one gets "1"; the other 14 get the last answer. A lost count
  // would give an early answer twice.
  EXPECT_EQ(outputs.count("2"), 14u);
  std::set<int64_t> seqs;
  for (const FakeCall& c : gh.calls()) seqs.insert(c.seq);
  EXPECT_EQ(seqs.size(), 16u);
  // Numbers start at 1, so 16 different ones with 16 as the largest leave no gap.
  EXPECT_EQ(*seqs.rbegin(), 16);
}

TEST_F(FakeToolTest, GlobArgumentsAndCapturedFiles) {
  std::string tmp = dir_.join("tmp");
  writeFile(tmp + "/tamberlow-claude-mcp-123.json", "{\"mcpServers\":{}}");
  FakeTool& claude = box_.tool("claude");
  claude.on({"--mcp-config", FakeArg::glob("*/tamberlow-claude-mcp-*.json"), "--print"},
            FakeAnswer::ok("ok"));
  // A separate pattern from the argument glob: this one is expanded against the file system when
  // the call starts.
  claude.captureFiles(tmp + "/tamberlow-*.json");
  process::Outcome out =
      run({.Tool = "claude",
           .Args = {"--mcp-config", tmp + "/tamberlow-claude-mcp-123.json", "--print"}});
  ASSERT_TRUE(out.ok()) << out.result.Stderr;
  std::vector<FakeCall> calls = claude.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The key is the path as the pattern expanded it, which is the full path here because the
  // pattern begins with the full folder.
  EXPECT_EQ(calls[0].captured.at(tmp + "/tamberlow-claude-mcp-123.json"), "{\"mcpServers\":{}}");

  // A glob is one argument: it does not stand for several, nor for a literal asterisk only.
  out = run({.Tool = "claude", .Args = {"--mcp-config", "a", "b", "--print"}});
  EXPECT_EQ(out.result.ExitCode, 1);
}

TEST_F(FakeToolTest, HeldInFlightUntilAFileAppears) {
  std::string started = dir_.join("started"), release = dir_.join("release");
  FakeTool& codex = box_.tool("codex");
  // The started file is created after the first line is written, so once it exists that line has
  // left the fake. The call then stays open until the test creates the release file.
  codex.on({"exec", "-"}, FakeAnswer()
                              .out("{\"type\":\"thread.started\"}\n")
                              .touch(started)
                              .waitFor(release)
                              .out("{\"type\":\"turn.completed\"}\n"));
  ASSERT_TRUE(box_.installInto(*runner_));
  // The mutex and the lines are declared before the thread that uses them, so they still exist
  // when its destructor joins it.
  std::mutex mu;
  std::vector<std::string> lines;
  std::jthread call([&] {
    auto out = runner_->Run(base::Context::background(), {.Tool = "codex",
                                                          .Args = {"exec", "-"},
                                                          .Stdin = "prompt",
                                                          .Timeout = 30s,
                                                          .OnStdoutLine = [&](std::string l) {
                                                            // The callback runs while the test thread may be
                                                            // looking at the same vector.
                                                            std::lock_guard lock(mu);
                                                            lines.push_back(std::move(l));
                                                          }});
    EXPECT_TRUE(out.ok());
  });
  ASSERT_TRUE(codex.waitForCalls(1));
  // A started call may not have read its input yet. The touch step comes after that read, so the
  // file is what makes the input check below reliable. The loop allows 6000 times 5 ms, about 30
  // seconds.
  for (int i = 0; i < 6000 && ::access(started.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::access(started.c_str(), F_OK), 0);
  {
    std::vector<FakeCall> calls = codex.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The end record is written only after the last step, and the fake is still waiting.
    EXPECT_FALSE(calls[0].finished);
    EXPECT_EQ(calls[0].input, "prompt");
    // The first line has been streamed while the call is still held.
    for (int i = 0; i < 1000; ++i) {
      {
        // Locked in an inner scope, so the callback can add a line while this loop sleeps.
        std::lock_guard lock(mu);
        if (!lines.empty()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mu);
    EXPECT_THAT(lines, ElementsAre("{\"type\":\"thread.started\"}"));
  }
  // The fake looks for this file every 5 ms and then goes on to its last line.
  writeFile(release, "");
  // After the join no callback can run, so the lines are read without the lock.
  call.join();
  EXPECT_THAT(lines, ElementsAre("{\"type\":\"thread.started\"}", "{\"type\":\"turn.completed\"}"));
  EXPECT_TRUE(codex.calls()[0].finished);
}

TEST_F(FakeToolTest, BytesFilesSignalsAndWaitLimits) {
  // The length is given because the second byte is zero and would otherwise end the string.
  std::string bytes("\xff\x00z\n", 4);
  writeFile(dir_.join("sample.jsonl"), "{\"a\":1}\n");
  FakeTool& git = box_.tool("git");
  // Only the first byte serves as the argument, since a command-line argument cannot hold a zero
  // byte. It is not valid UTF-8, so it takes the hex form.
  git.on({bytes.substr(0, 1)}, FakeAnswer::ok(bytes));
  git.on({"file"}, FakeAnswer().outFile(dir_.join("sample.jsonl")));
  git.on({"crash"}, FakeAnswer().out("partial").killedBy(SIGTERM));
  // Nothing creates this path, so the step gives up after 50 ms.
  git.on({"wait"}, FakeAnswer().waitFor(dir_.join("never"), 50ms));
  git.on({"quiet"}, FakeAnswer::ok("x").ignoreStdin());

  EXPECT_EQ(run({.Tool = "git", .Args = {bytes.substr(0, 1)}}).result.Stdout, bytes);
  EXPECT_EQ(run({.Tool = "git", .Args = {"file"}}).result.Stdout, "{\"a\":1}\n");
  process::Outcome crash = run({.Tool = "git", .Args = {"crash"}});
  // The runner reports -1 for a death by signal, while the fake's own record, checked below, holds
  // the negated signal number.
  EXPECT_EQ(crash.result.ExitCode, -1);
  EXPECT_EQ(crash.result.Stdout, "partial");
  ASSERT_TRUE(crash.err);
  EXPECT_THAT(crash.err->text(),
              ::testing::StartsWith("git exited with code -1: signal: terminated"));
  process::Outcome wait = run({.Tool = "git", .Args = {"wait"}});
  EXPECT_EQ(wait.result.ExitCode, 97);
  EXPECT_THAT(wait.result.Stderr, ::testing::HasSubstr("gave up waiting for"));
  process::Outcome quiet = run({.Tool = "git", .Args = {"quiet"}, .Stdin = "unread"});
  EXPECT_TRUE(quiet.ok());

  std::vector<FakeCall> calls = git.calls();
  // Records follow the order of the runs: 0 is the byte argument, 1 file, 2 crash, 3 wait and 4
  // quiet.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].args[0], bytes.substr(0, 1));
  EXPECT_EQ(calls[2].exitCode, -SIGTERM);
  // Input was supplied to this call, but its answer asked not to read it.
  EXPECT_FALSE(calls[4].inputRead);
}

}  // namespace
}  // namespace tamberlow::testing
