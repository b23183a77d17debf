// Streamed children: scripts started in place of `git` that answer lines, exit, hang, or leave
// a grandchild behind.
#include "internal/process/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace tamberlow::process {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;

// Polls every 5 ms for up to 20 s until the file holds a line feed, then returns its trimmed text,
// or an empty string when time runs out. Existence alone isn't enough: a shell redirection creates
// the file empty before `echo` writes to it.
std::string waitForFile(const std::string& path) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    auto text = base::readFile(path);
    if (text && text->find('\n') != std::string::npos) return std::string(base::trimSpace(*text));
    std::this_thread::sleep_for(5ms);
  }
  return "";
}

// True once no process with the ID runs (a zombie counts as gone), looking for up to 20 s.
bool processGone(long pid) {
  auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // The command name sits in parentheses and may itself hold spaces or a closing parenthesis, so
    // the state letter is counted from the last one. In "123 (sleep) S 1" that is index 10, and
    // the state is at index 12.
    size_t close = stat->rfind(')');
    if (close != std::string::npos && close + 2 < stat->size() &&
        ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X')) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// GoogleTest builds a new fixture for each test, so the directory, the runner with its start
// counts, and the script numbers are not shared between tests.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest()
      : runner_(NewExecRunner({"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "LANG=C"}, "")) {}

  // `git` runs the script from now on.
  void useScript(const std::string& body) {
    std::string path = dir_.join("tool-" + std::to_string(++scripts_) + ".sh");
    testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    // A failed ASSERT here returns from useScript only; the calling test carries on.
    ASSERT_TRUE(runner_->SetPath("git", path));
  }

  // Overwrites `cmd.Tool`, so a test sets only the other fields. A refused start is recorded as a
  // failure and gives null, which is why callers assert the pointer before using it.
  std::unique_ptr<StreamedChild> start(Command cmd = {},
                                       const base::Context& ctx = base::Context::background()) {
    cmd.Tool = "git";
    base::Expected<std::unique_ptr<StreamedChild>> child = runner_->Start(ctx, cmd);
    EXPECT_TRUE(child.has_value()) << child.error().text();
    return child ? std::move(*child) : nullptr;
  }

  // Must stay declared before `runner_`: members are built in declaration order, and the runner's
  // environment takes its HOME from this directory.
  testing::TempDir dir_;
  std::shared_ptr<ExecRunner> runner_;
  int scripts_ = 0;
};

TEST_F(StreamTest, AnswersLinesAndBytesOneExchangeAfterAnother) {
  useScript(
      "while read -r word; do\n"
      "  case \"$word\" in\n"
      "    bytes) printf 'abc\\ndef'; printf 'gh\\n' ;;\n"
      "    *) echo \"got $word\" ;;\n"
      "  esac\n"
      "done");
  auto child = start();
  ASSERT_TRUE(child);
  const base::Context bg = base::Context::background();
  ASSERT_TRUE(child->Write(bg, "one\n"));
  EXPECT_EQ(child->ReadLine(bg, 100).value_or("error"), "got one");
  // Two requests in one write queue up "abc\ndef", "gh\n" and "got two\n". The reads below take 7
  // bytes, then the rest of that line, then the second answer.
  ASSERT_TRUE(child->Write(bg, "bytes\ntwo\n"));
  // Bytes are taken exactly, line feeds and all; what follows stays for the next read.
  EXPECT_EQ(child->Read(bg, 7).value_or("error"), "abc\ndef");
  EXPECT_EQ(child->ReadLine(bg, 100).value_or("error"), "gh");
  EXPECT_EQ(child->ReadLine(bg, 100).value_or("error"), "got two");
  EXPECT_TRUE(child->Usable());

  // A large request and answer go through whole, whatever the pipes hold at once.
  std::string word(300000, 'w');
  // Write does not read output meanwhile. This works because the shell takes in the whole line
  // before it echoes anything; a child that answered while still reading could fill its output
  // pipe and stall both sides.
  ASSERT_TRUE(child->Write(bg, word + "\n"));
  EXPECT_EQ(child->ReadLine(bg, 400000).value_or("error"), "got " + word);
}

TEST_F(StreamTest, ALineOverTheBoundFinishesTheChild) {
  useScript("echo $$ > '" + dir_.join("pid") + "'\nprintf '0123456789\\n'\nexec sleep 300");
  auto child = start();
  ASSERT_TRUE(child);
  const base::Context bg = base::Context::background();
  // The line feed comes at index 10, past the bound of 9, so the child is killed. A bound of 10
  // would accept this line, as the line feed itself is not counted.
  base::Expected<std::string> line = child->ReadLine(bg, 9);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().text(), "git wrote a line longer than 9 bytes");
  EXPECT_FALSE(child->Usable());
  EXPECT_TRUE(processGone(std::stol(waitForFile(dir_.join("pid")))));
  EXPECT_EQ(child->ReadLine(bg, 100).error().text(), "git is no longer running");
  EXPECT_EQ(child->Write(bg, "x\n").error().text(), "git is no longer running");
}

TEST_F(StreamTest, AChildThatEndsTellsHowAndKeepsItsStandardErrorWithinTheLimit) {
  useScript("read -r word\nprintf 'half'\necho 'went wrong: 0123456789' >&2\nexit 3");
  Command cmd;
  cmd.MaxOutput = 16;
  auto child = start(cmd);
  ASSERT_TRUE(child);
  const base::Context bg = base::Context::background();
  ASSERT_TRUE(child->Write(bg, "go\n"));
  // "half" arrives without a line feed, so ReadLine reads on, meets the end of output and waits
  // for the keeper to reap the child before it words the error.
  base::Expected<std::string> line = child->ReadLine(bg, 100);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().text(), "git exited with code 3: exit status 3");
  EXPECT_FALSE(child->Usable());
  // "went wrong: " is 12 bytes, leaving room for 4 digits. The text is complete by now because the
  // keeper reads standard error to its end before it reaps the child.
  EXPECT_EQ(child->Stderr(), "went wrong: 0123");
  // Writing to a child that is gone is an error, never a signal to this process.
  EXPECT_FALSE(child->Write(bg, std::string(1 << 20, 'x')).has_value());
}

TEST_F(StreamTest, ACancellationKillsTheWholeGroup) {
  const std::string pids = dir_.join("pids");
  // A grandchild with its own output elsewhere: only the group kill reaches it.
  useScript("(exec sleep 300) </dev/null >/dev/null 2>&1 &\necho $$ $! > '" + pids +
            ".tmp'; mv '" + pids + ".tmp' '" + pids + "'\nexec sleep 300");
  auto child = start();
  ASSERT_TRUE(child);
  long leader = 0, grandchild = 0;
  // Both numbers stay 0 if the file never appears, which the next assertion catches.
  std::istringstream(waitForFile(pids)) >> leader >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(child->Group(), leader);

  // Whether the cancellation comes before the read or while it waits, it ends the child.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // If this runs first, ReadLine fails on entry; otherwise the stop callback signals the wake
  // eventfd and ends the poll. Both paths kill the group and return the context's error.
  std::jthread canceller([cancel = cancel] { cancel(); });
  base::Expected<std::string> line = child->ReadLine(ctx, 10);
  canceller.join();
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().sameAs(base::ErrCanceled)) << line.error().text();
  EXPECT_FALSE(child->Usable());
  EXPECT_TRUE(processGone(leader));
  EXPECT_TRUE(processGone(grandchild));
}

TEST_F(StreamTest, TheCommandsTimeLimitBoundsTheChildsLife) {
  useScript("exec sleep 300");
  Command cmd;
  // The keeper marks the life as expired before it kills the group, so the reader that then sees
  // the output end reports the deadline, not the signal.
  cmd.Timeout = 200ms;
  auto child = start(cmd);
  ASSERT_TRUE(child);
  base::Expected<std::string> line = child->ReadLine(base::Context::background(), 10);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().sameAs(base::ErrDeadlineExceeded)) << line.error().text();
  EXPECT_TRUE(processGone(child->Group()));
}

TEST_F(StreamTest, DestroyingEndsTheChildWhetherItReadsItsInputOrNot) {
  struct Case {
    const char* name;
    std::string script;
  };
  // The first child exits once its input closes. The second never sees that, and its ignored
  // signals stay ignored across `exec`, so it lasts until the keeper's group kill after the 2 s
  // delay.
  const Case cases[] = {
      {"ends at the end of its input", "echo $$ > '" + dir_.join("pid-0") + "'\nexec cat >/dev/null"},
      {"ignores its input", "trap '' TERM HUP\necho $$ > '" + dir_.join("pid-1") +
                                "'\nexec sleep 300 </dev/null"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useScript(c.script);
    auto child = start();
    ASSERT_TRUE(child);
    std::string pid = waitForFile(dir_.join("pid-" + std::to_string(i++)));
    // An empty ID would make the path below "/proc//stat", which is the system-wide file and
    // always there.
    ASSERT_FALSE(pid.empty());
    // The destructor joins the keeper, which reaps the child before it returns, so one look
    // suffices without polling.
    child.reset();
    // Reaped by then: nothing is left of it, not even a zombie.
    EXPECT_FALSE(base::readFile("/proc/" + pid + "/stat").has_value());
  }
}

TEST_F(StreamTest, StartRefusesWhatARunRefusesAndCountsWhatItStarted) {
  useScript("exec cat");
  const int64_t before = runner_->StartedCount("git");
  const base::Context bg = base::Context::background();
  struct Refusal {
    const char* name;
    Command cmd;
    std::string message;
  };
  // The `s` suffix keeps the NUL inside the argument; a plain literal would be cut to "a".
  const Refusal refusals[] = {
      {"a tool outside the four", {.Tool = "sh"}, "tool \"sh\" is not allowed"},
      {"a NUL argument", {.Tool = "git", .Args = {"a\0b"s}}, "command argument contains NUL"},
      {"standard input", {.Tool = "git", .Stdin = "x"},
       "a streamed command takes no standard input and no callbacks"},
      {"a line callback", {.Tool = "git", .OnStdoutLine = [](std::string) {}},
       "a streamed command takes no standard input and no callbacks"},
  };
  for (const Refusal& r : refusals) {
    base::Expected<std::unique_ptr<StreamedChild>> child = runner_->Start(bg, r.cmd);
    ASSERT_FALSE(child.has_value()) << r.name;
    EXPECT_EQ(child.error().text(), r.message) << r.name;
  }
  auto [ended, endIt] = base::withCancel(bg);
  endIt();
  base::Expected<std::unique_ptr<StreamedChild>> none = runner_->Start(ended, {.Tool = "git"});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().sameAs(base::ErrCanceled));
  EXPECT_EQ(runner_->StartedCount("git"), before);

  auto child = start();
  ASSERT_TRUE(child);
  ASSERT_TRUE(runner_->Run(bg, {.Tool = "git", .Stdin = "x"}).ok());
  // One for the streamed start and one for the run; the refused starts and the one under an ended
  // context added nothing.
  EXPECT_EQ(runner_->StartedCount("git"), before + 2);
  EXPECT_EQ(runner_->StartedCount("gh"), 0);
  EXPECT_EQ(runner_->StartedCount("sh"), 0);
}

}  // namespace
}  // namespace tamberlow::process
