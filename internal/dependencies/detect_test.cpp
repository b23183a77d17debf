/*
 * Tests the detector against fake executables and stub runners. The fixture keeps the fakes in a
 * temporary folder: a test scripts their answers to --version, builds a runner that searches that
 * folder, and compares the records that come back, which are indexed in the fixed order git, gh,
 * codex. Stub runners replace processes where a tool has to be missing or a probe has to throw.
 * firstLine and parseGhVersion are also called directly for their edge cases.
 */
#include "internal/dependencies/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "internal/base/json.h"
#include "testing/fake_tool.h"
#include "testing/temp_dir.h"

namespace tamberlow::dependencies {
namespace {

using namespace std::chrono_literals;
using domain::DependencyStatus;
using testing::FakeAnswer;

// Builds an expected record. Arguments left out stay empty, so comparing whole records also checks
// that the detector left those fields empty.
DependencyStatus status(std::string name, std::string state, std::string path = "",
                        std::string version = "", std::string message = "") {
  DependencyStatus s;
  s.Name = std::move(name);
  s.State = std::move(state);
  s.Path = std::move(path);
  s.Version = std::move(version);
  s.Message = std::move(message);
  return s;
}

}  // namespace
}  // namespace tamberlow::dependencies

namespace tamberlow::domain {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of DependencyStatus; that is why the test namespaces are closed and opened again around it.
void PrintTo(const DependencyStatus& s, std::ostream* os) { *os << base::json::encode(s); }
}  // namespace tamberlow::domain

namespace tamberlow::dependencies {
namespace {

class DetectTest : public ::testing::Test {
 protected:
  DetectTest() : box_(dir_.join("tools")) {}

  // A runner that finds the fakes first; tools without a fake may still be found in the
  // system folders, so tests that need one missing make it a fake that is not executable.
  std::shared_ptr<process::ExecRunner> runner() {
    // HOME is the temporary folder, so the runner is not given the home of whoever runs the tests.
    return process::NewExecRunner({"PATH=" + box_.binDir(), "HOME=" + dir_.path()}, "");
  }

  // Declared before box_ because members are initialised in this order and box_ takes its folder
  // from dir_.
  testing::TempDir dir_;
  testing::FakeToolbox box_;
};

TEST_F(DetectTest, AllThreeAvailableProbedAtOnce) {
  // The 300 ms sleeps give the calls a length, which the overlap check at the end depends on.
  box_.tool("git").on({"--version"}, FakeAnswer().sleep(300ms).out(testing::kFakeGitVersionOutput));
  box_.tool("gh").on({"--version"}, FakeAnswer().sleep(300ms).out(testing::kFakeGhVersionOutput));
  box_.tool("codex").on({"--version"},
                        FakeAnswer().sleep(300ms).out(testing::kFakeCodexVersionOutput));
  auto r = runner();
  ASSERT_TRUE(box_.installInto(*r));
  Detector detector = New(r);

  std::vector<DependencyStatus> got = detector.DetectCurrent(base::Context::background());
  EXPECT_THAT(got,
              ::testing::ElementsAre(
                  status("git", "available", box_.tool("git").path(), "git version 2.39.5"),
                  status("gh", "available", box_.tool("gh").path(),
                         "gh version 2.63.0 (2024-11-27)"),  // only the first line
                  status("codex", "available", box_.tool("codex").path(), "codex-cli 0.177.3")));

  // The three calls overlapped in time.
  std::vector<testing::FakeCall> calls;
  for (const char* t : {"git", "gh", "codex"}) {
    auto c = box_.tool(t).calls();
    ASSERT_EQ(c.size(), 1u) << t;
    EXPECT_FALSE(c[0].unexpected);
    calls.push_back(c[0]);
  }
  // Calls overlap when each starts before the other ends, so every ordered pair is compared. Had
  // the probes run in turn, the second would start only after the first had ended, and its pair
  // would fail.
  for (const auto& a : calls) {
    for (const auto& b : calls) EXPECT_LT(a.startNs, b.endNs);
  }
}

TEST_F(DetectTest, FailuresBecomeStates) {
  // The blank line and indent in front are trimmed before the cut at the newline, which leaves
  // "fatal: cannot run". The "x" on standard output must not turn up as a version, since a failed
  // run returns before that is read.
  box_.tool("git").on({"--version"},
                      FakeAnswer::fail(1, "\n  fatal: cannot run\nsecond line\n").out("x\n"));
  box_.tool("gh").on({"--version"}, FakeAnswer());  // succeeds with empty output
  // Error output of newlines alone trims to nothing, so the message ends without a colon.
  box_.tool("codex").on({"--version"}, FakeAnswer::fail(2, "\n\n"));
  auto r = runner();
  ASSERT_TRUE(box_.installInto(*r));

  std::vector<DependencyStatus> got = New(r).DetectCurrent(base::Context::background());
  EXPECT_THAT(got, ::testing::ElementsAre(status("git", "broken", box_.tool("git").path(), "",
                                                 "Found but could not run: fatal: cannot run"),
                                          status("gh", "available", box_.tool("gh").path()),
                                          status("codex", "broken", box_.tool("codex").path(), "",
                                                 "Found but could not run")));
  // An empty version is left out of the record's JSON.
  EXPECT_EQ(base::json::encode(got[1]),
            R"({"name":"gh","state":"available","path":")" + box_.tool("gh").path() + R"("})");
}

TEST_F(DetectTest, GhTooOldForPaginatedRequests) {
  struct Case {
    std::string output;
    std::string state;
    std::string version;
    std::string message;
  };
  // The cases sit on both sides of the 2.48 limit. 2.47.9 shows that the third number does not
  // help, and 3.0.0 that a higher major outweighs a minor below 48. The last two cannot be parsed,
  // and stay available with their first line as the version.
  std::vector<Case> cases = {
      {"gh version 2.23.0 (2023-02-07 Debian 2.23.0+dfsg1-1)\nhttps://github.com/cli/cli\n",
       "broken", "", "gh 2.23.0 is too old: version 2.48 or newer is required"},
      {"gh version 1.99.0\n", "broken", "",
       "gh 1.99.0 is too old: version 2.48 or newer is required"},
      {"gh version 2.47.9\n", "broken", "",
       "gh 2.47.9 is too old: version 2.48 or newer is required"},
      {"gh version 2.48.0 (2024-04-17)\n", "available", "gh version 2.48.0 (2024-04-17)", ""},
      {"gh version 3.0.0\n", "available", "gh version 3.0.0", ""},
      {"gh version dev\n", "available", "gh version dev", ""},
      {"something else\n", "available", "something else", ""},
  };
  // DetectCurrent probes all three tools in each round, so these two need answers although only
  // the gh record is compared.
  box_.tool("git").on({"--version"}, FakeAnswer::ok(testing::kFakeGitVersionOutput));
  box_.tool("codex").on({"--version"}, FakeAnswer::ok(testing::kFakeCodexVersionOutput));
  for (const Case& c : cases) {
    box_.tool("gh").on({"--version"}, FakeAnswer::ok(c.output));
    auto r = runner();
    ASSERT_TRUE(box_.installInto(*r));
    DependencyStatus gh = New(r).DetectCurrent(base::Context::background())[1];
    EXPECT_EQ(gh, status("gh", c.state, box_.tool("gh").path(), c.version, c.message)) << c.output;
  }
}

// Trimming comes first, so white space at the end of the first line survives when more text
// follows: "a  " keeps its spaces and "x\r" its carriage return. The last case shows that a
// no-break space counts as white space.
TEST(FirstLineTest, TrimsTheWholeTextThenCutsAtTheFirstNewline) {
  EXPECT_EQ(firstLine("  \n a  \n b \n"), "a  ");
  EXPECT_EQ(firstLine("x\r\ny"), "x\r");
  EXPECT_EQ(firstLine(" \t\n"), "");
  EXPECT_EQ(firstLine("\u00a0one\u00a0"), "one");
}

TEST_F(DetectTest, ParseGhVersion) {
  auto v = parseGhVersion("gh version 2.63.0 (2024-11-27)");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2);
  EXPECT_EQ(v->minor, 63);
  EXPECT_EQ(v->text, "2.63.0");
  // A third number is not required.
  EXPECT_TRUE(parseGhVersion("gh version 2.5"));
  // "gh version" lacks the space that ends the prefix, "gh version 2" has no dot, and ".5" has no
  // major number. Two spaces after "version" leave an empty token, as the token ends at the first
  // space.
  for (const char* bad : {"", "gh version", "gh version 2", "gh version .5", "gh version x.y",
                          "git version 2.39.5", "gh version  2.40.0"}) {
    EXPECT_FALSE(parseGhVersion(bad)) << bad;
  }
}

TEST_F(DetectTest, HangingToolIsKilledAfterFiveSeconds) {
  box_.tool("git").on({"--version"}, FakeAnswer::ok(testing::kFakeGitVersionOutput));
  box_.tool("gh").on({"--version"}, FakeAnswer::ok(testing::kFakeGhVersionOutput));
  // What the tool wrote before it was stopped is still expected in the message, so the text comes
  // before the sleep.
  box_.tool("codex").on({"--version"}, FakeAnswer().err("loading models\n").sleep(60s));
  auto r = runner();
  ASSERT_TRUE(box_.installInto(*r));
  // The time covers the whole call, which returns only when the slowest probe has ended.
  auto begin = std::chrono::steady_clock::now();
  std::vector<DependencyStatus> got = New(r).DetectCurrent(base::Context::background());
  auto took = std::chrono::steady_clock::now() - begin;
  // Not before its time limit; that it was killed then, not left to end, the state says.
  EXPECT_GE(took, 5s);
  EXPECT_EQ(got[0].State, "available");
  EXPECT_EQ(got[1].State, "available");
  EXPECT_EQ(got[2], status("codex", "broken", box_.tool("codex").path(), "",
                           "Found but could not run: loading models"));
}

TEST_F(DetectTest, CancelledCallerMakesEveryProbeBroken) {
  for (const char* t : {"git", "gh", "codex"}) {
    box_.tool(t).on({"--version"}, FakeAnswer().sleep(60s));
  }
  auto r = runner();
  ASSERT_TRUE(box_.installInto(*r));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Cancels only after codex has been called, so at least that probe is cut short in mid-run. Git
  // and gh may or may not have started by then; the same result is expected of them either way.
  // Without the cancel each tool would run into its time limit.
  std::jthread canceller([&, cancel = cancel] {
    box_.tool("codex").waitForCalls(1);
    cancel();
  });
  std::vector<DependencyStatus> got = New(r).DetectCurrent(ctx);
  ASSERT_EQ(got.size(), 3u);
  for (const DependencyStatus& s : got) {
    EXPECT_EQ(s.State, "broken") << s.Name;
    EXPECT_EQ(s.Message, "Found but could not run") << s.Name;
    // The path is filled in before the run, so a broken tool keeps it.
    EXPECT_FALSE(s.Path.empty());
  }
}

// A runner without the path table, or one whose table lacks a tool.
class StubRunner : public process::Runner {
 public:
  // Atomic because the probes call Run from several threads at once.
  std::atomic<int> runs{0};
  process::Outcome Run(const base::Context&, const process::Command& cmd) override {
    ++runs;
    if (cmd.Tool == "codex") {
      // The cause matters, not the text: the probe recognises a missing tool by
      // ErrExecutableNotFound.
      return {{.ExitCode = -1},
              base::Error::withCause("tool executable not found: codex",
                                     process::ErrExecutableNotFound)};
    }
    return {{.Stdout = cmd.Tool + " 1.0\n"}, std::nullopt};
  }
};

// The detector holds only a Runner pointer; its dynamic_cast crosses over to the PathResolver base
// of this class.
class StubResolvingRunner : public StubRunner, public process::PathResolver {
 public:
  base::Expected<std::string> ResolvedPath(const process::Tool& tool) const override {
    if (tool == "codex") {
      return base::fail(base::Error::withCause("tool executable not found: codex",
                                               process::ErrExecutableNotFound));
    }
    return "/stub/" + tool;
  }
};

TEST_F(DetectTest, MissingTool) {
  auto resolving = std::make_shared<StubResolvingRunner>();
  std::vector<DependencyStatus> got = New(resolving).DetectCurrent(base::Context::background());
  EXPECT_THAT(got, ::testing::ElementsAre(status("git", "available", "/stub/git", "git 1.0"),
                                          status("gh", "available", "/stub/gh", "gh 1.0"),
                                          status("codex", "missing", "", "",
                                                 "Not installed in a supported location")));
  EXPECT_EQ(resolving->runs.load(), 2);  // nothing ran for the missing tool

  // Without a path table the probe runs every tool and learns of a missing one from the run.
  auto plain = std::make_shared<StubRunner>();
  // Calling Detect also covers RefreshPaths on a runner that cannot refresh, which must do
  // nothing.
  got = New(plain).Detect(base::Context::background());
  EXPECT_THAT(
      got, ::testing::ElementsAre(
               status("git", "available", "", "git 1.0"), status("gh", "available", "", "gh 1.0"),
               status("codex", "missing", "", "", "Not installed in a supported location")));
}

// A runner that throws for one tool: that probe alone is broken, named by what was thrown.
TEST_F(DetectTest, AProbeThatThrowsBreaksOnlyItsTool) {
  class ThrowingRunner : public StubRunner {
   public:
    process::Outcome Run(const base::Context& ctx, const process::Command& cmd) override {
      // Thrown on the thread that probes gh. The expected message joins the fixed text, the label
      // "probe gh" and the text of this exception.
      if (cmd.Tool == "gh") throw std::runtime_error("no more room");
      return StubRunner::Run(ctx, cmd);
    }
  };
  std::vector<DependencyStatus> got =
      New(std::make_shared<ThrowingRunner>()).DetectCurrent(base::Context::background());
  EXPECT_THAT(got,
              ::testing::ElementsAre(
                  status("git", "available", "", "git 1.0"),
                  status("gh", "broken", "", "", "Found but could not run: probe gh: no more room"),
                  status("codex", "missing", "", "", "Not installed in a supported location")));
}

TEST_F(DetectTest, DetectSearchesAgainFirst) {
  box_.tool("gh").on({"--version"}, FakeAnswer::ok(testing::kFakeGhVersionOutput));
  auto r = runner();  // sees the fake gh through its search path
  // A real codex may be installed on the machine, so the test remembers whatever path was found,
  // or an empty one, instead of assuming there is none.
  std::string before = r->ResolvedPath("codex").value_or("");
  // Added after the runner was built, and deliberately not installed into it: only a new search
  // can find it.
  box_.tool("codex").on({"--version"}, FakeAnswer::ok(testing::kFakeCodexVersionOutput));
  Detector detector = New(r);

  DependencyStatus current = detector.DetectCurrent(base::Context::background())[2];
  EXPECT_EQ(current.Path, before);  // the new fake is not known yet
  EXPECT_EQ(detector.DetectCurrent(base::Context::background())[1].Path, box_.tool("gh").path());

  // Detect refreshes the paths before probing, so the same detector now reports the fake's path
  // and version.
  EXPECT_EQ(detector.Detect(base::Context::background())[2],
            status("codex", "available", box_.tool("codex").path(), "codex-cli 0.177.3"));
}

}  // namespace
}  // namespace tamberlow::dependencies
