/*
 * Checks the tool runner against real child processes. A fixture builds a runner over a small
 * explicit environment, and a test writes a shell script to a temporary folder and has the runner
 * start it in place of `git`. The script's output, the outcome's error and exit code, and marker
 * or process ID files then show what happened. Helpers read `/proc` to see whether processes are
 * alive, so the tests need Linux. Where timing matters, they poll up to a limit or wait on an
 * event from the run before taking the next step.
 */
#include "internal/process/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace tamberlow::process {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A shell script made executable; the runner starts it in place of a tool.
std::string writeScript(const testing::TempDir& dir, const std::string& name,
                        const std::string& body) {
  // The same name gives the same path, so a second script written under it replaces the first one
  // on disk.
  std::string path = dir.join(name);
  testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Follows symbolic links, and gives false for any failure of stat, not just for a missing file.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits until the file exists and holds a line; returns its content.
std::string waitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit right even if the system time is changed during the wait. On
  // timeout the result is empty, which a caller must check before turning it into a number, since
  // std::stol throws on an empty string.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto text = base::readFile(path);
    // The newline is the sign that the writer is done: a shell creates the file of a redirection
    // before the command writes to it, so existence alone could yield an empty text.
    if (text && text->find('\n') != std::string::npos) return std::string(base::trimSpace(*text));
    std::this_thread::sleep_for(5ms);
  }
  return "";
}

// The fields of `/proc/<pid>/stat` that the tests look at. The process group and session are IDs;
// a terminal number of 0 means no controlling terminal.
struct ProcStat {
  char state = 0;
  long pgrp = 0;
  long session = 0;
  long ttyNr = 0;
};

// Gives nothing when the process has gone, which callers treat as ended.
std::optional<ProcStat> readProcStat(long pid) {
  auto text = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The second field is the program name in parentheses, and it may itself hold spaces or
  // parentheses, so the fields are counted from the last one. In `12 (a) b) S 1 12 12 0` that
  // leaves `S 1 12 12 0`, the two skipped characters being the parenthesis and the space.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 2));
  ProcStat st;
  // Read just to step over the parent's ID, which stands between the state and the group.
  long ppid = 0;
  in >> st.state >> ppid >> st.pgrp >> st.session >> st.ttyNr;
  return st;
}

// Live (not zombie) processes whose process group is pgid.
std::vector<long> liveMembersOfGroup(long pgid) {
  std::vector<long> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return members;
  while (struct dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries of `/proc` that are not wholly a number, such as `self` or `meminfo`.
    if (end == e->d_name || *end != '\0') continue;
    // A process can end between the listing and this read; it then has no stat and is left out.
    auto st = readProcStat(pid);
    if (st && st->pgrp == pgid && st->state != 'Z' && st->state != 'X') members.push_back(pid);
  }
  ::closedir(proc);
  return members;
}

// Polls because killed processes take a moment to disappear. The check after the loop catches a
// group that ended during the last sleep.
bool groupGone(long pgid, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (liveMembersOfGroup(pgid).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return liveMembersOfGroup(pgid).empty();
}

// Counts the entries of `/proc/self/fd` apart from `.` and `..`. With 0, 1 and 2 open, the listing
// itself takes a fourth entry, so 4 are seen and 3 returned.
size_t openDescriptorCount() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the listing's own descriptor
}

// Gives each test its own temporary folder and runner, so an override made with SetPath never
// carries over to another test.
class RunnerTest : public ::testing::Test {
 protected:
  // The environment is spelled out so that results do not depend on the one the tests are started
  // in. HOME is in it, so the fallback home can stay empty.
  RunnerTest()
      : runner_(NewExecRunner({"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "LANG=C"}, "")) {}

  // Makes `git` run the script.
  void useScript(const std::string& body) {
    // A fatal assertion in a helper leaves just the helper: the test itself would go on after a
    // failure here. A second call in one test overwrites the earlier `tool.sh`.
    ASSERT_TRUE(runner_->SetPath("git", writeScript(dir_, "tool.sh", body)));
  }

  // Takes the command by value so that it can fill in the tool, which lets tests write just the
  // fields they care about.
  Outcome run(Command cmd, const base::Context& ctx = base::Context::background()) {
    if (cmd.Tool.empty()) cmd.Tool = "git";
    return runner_->Run(ctx, cmd);
  }

  // Must stay declared before the runner: members are initialized in declaration order, and the
  // runner's HOME is taken from this folder's path.
  testing::TempDir dir_;
  std::shared_ptr<ExecRunner> runner_;
};

TEST_F(RunnerTest, RefusesBadRequestsBeforeStartingAnything) {
  // The script would create this file, so its absence at the end proves that no refused request
  // got as far as a child.
  std::string marker = dir_.join("started");
  useScript("touch '" + marker + "'");
  struct Case {
    Command cmd;
    std::string error;
  };
  // The strings with a NUL are given an explicit length, because a plain literal would be cut
  // there: `/tmp\0x` counts 6 bytes, the NUL included. The tool name with a newline shows that the
  // match is exact and that the name is escaped in the message.
  std::vector<Case> cases = {
      {{.Tool = "bash"}, "tool \"bash\" is not allowed"},
      {{.Tool = "git\n"}, "tool \"git\\n\" is not allowed"},
      {{.Tool = "git", .Args = {"ok", std::string("a\0b", 3)}}, "command argument contains NUL"},
      {{.Tool = "git", .Dir = std::string("/tmp\0x", 6)}, "working directory contains NUL"},
  };
  for (const Case& c : cases) {
    Outcome out = runner_->Run(base::Context::background(), c.cmd);
    ASSERT_TRUE(out.err) << c.error;
    EXPECT_EQ(out.err->text(), c.error);
    // A refused request keeps the result's defaults, exit code 0 and no duration. A run that was
    // accepted and then failed to start reports -1 instead.
    EXPECT_EQ(out.result.ExitCode, 0) << c.error;
    EXPECT_EQ(out.result.Duration, Duration::zero()) << c.error;
    EXPECT_TRUE(out.result.Stdout.empty() && out.result.Stderr.empty());
  }
  EXPECT_FALSE(fileExists(marker));
}

// Fixes the order of the checks: arguments are examined before the tool's path is looked up, so
// the NUL error wins over the missing executable.
TEST_F(RunnerTest, NulArgumentIsRefusedEvenForAToolThatIsNotInstalled) {
  auto runner = NewExecRunner({}, "");
  // An empty environment does not rule out that the search finds the tool, and then the case
  // cannot be set up.
  if (runner->ResolvedPath("claude")) GTEST_SKIP() << "claude is installed on this machine";
  Outcome out =
      runner->Run(base::Context::background(), {.Tool = "claude", .Args = {std::string("\0", 1)}});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "command argument contains NUL");
  EXPECT_EQ(out.result.ExitCode, 0);
}

TEST_F(RunnerTest, ToolNotFound) {
  auto runner = NewExecRunner({}, "");
  if (runner->ResolvedPath("claude")) GTEST_SKIP() << "claude is installed on this machine";
  Outcome out = runner->Run(base::Context::background(), {.Tool = "claude"});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(), "tool executable not found: claude");
  EXPECT_TRUE(base::is(*out.err, ErrExecutableNotFound));
  // Unlike a refusal, a missing executable counts as a failed run: the code is -1 and the time
  // spent is measured.
  EXPECT_EQ(out.result.ExitCode, -1);
  EXPECT_GT(out.result.Duration, Duration::zero());
}

TEST_F(RunnerTest, MissingWorkingFolderIsAStartFailure) {
  useScript("echo never");
  Outcome out = run({.Dir = dir_.join("missing")});
  ASSERT_TRUE(out.err);
  // The folder is entered as part of starting the child, so the failure names that step and the
  // folder and takes the usual form of a failed run.
  EXPECT_EQ(out.err->text(), "git exited with code -1: chdir " + dir_.join("missing") +
                                 ": no such file or directory");
  EXPECT_EQ(out.result.ExitCode, -1);
  EXPECT_EQ(out.result.Stdout, "");
}

TEST_F(RunnerTest, RunsInTheWorkingFolderWithArgumentsAsGiven) {
  // Brackets make empty arguments and inner spaces visible in the output; quoting `$@` keeps the
  // script's own shell from splitting or expanding them.
  useScript(R"(pwd; for a in "$@"; do printf '[%s]\n' "$a"; done)");
  // Puts a file in the working folder that a shell would substitute for `*`, so a literal `[*]` in
  // the output shows that no expansion took place.
  testing::writeFile(dir_.join("work/x"), "");
  Outcome out = run({.Args = {"a b", "", "$HOME", "*", "--x='y'"}, .Dir = dir_.join("work")});
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.Stdout, dir_.join("work") + "\n[a b]\n[]\n[$HOME]\n[*]\n[--x='y']\n");
}

TEST_F(RunnerTest, AlreadyCancelledContextStartsNoProcess) {
  std::string marker = dir_.join("started");
  useScript("touch '" + marker + "'");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  Outcome out = run({}, ctx);
  ASSERT_TRUE(out.err);
  // Compares with sameAs rather than base::is: the context's error has to come back as itself, not
  // wrapped in a message about the tool.
  EXPECT_TRUE(out.err->sameAs(base::ErrCanceled));
  EXPECT_EQ(out.result.ExitCode, -1);
  EXPECT_FALSE(fileExists(marker));
}

TEST_F(RunnerTest, EmptyStandardInputIsAClosedPipe) {
  // `cat` returns only at end of input, so `done` appears only if the write end of the pipe has
  // been closed. The time limit keeps a pipe left open from hanging the test.
  useScript("if [ -p /dev/stdin ]; then echo pipe; fi; cat; echo done");
  Outcome out = run({.Timeout = 10s});
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.Stdout, "pipe\ndone\n");
}

TEST_F(RunnerTest, StandardInputIsWrittenWhole) {
  useScript("cat");
  std::string input;
  // The input comes to 1,088,890 bytes and `cat` sends it straight back. A runner that wrote all
  // of it before reading any output would block for good, with the pipes full in both directions.
  for (int i = 0; i < 100000; ++i) input += "line " + std::to_string(i) + "\n";  // > pipe size
  Outcome out = run({.Stdin = input, .Timeout = 30s});
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.Stdout, input);
}

TEST_F(RunnerTest, ChildThatStopsReadingItsInputIsNoError) {
  useScript("head -c 1 >/dev/null; echo ok");
  // Of these 4 MiB the script consumes very little and then exits, so the writer meets a broken
  // pipe. That must neither fail the run nor raise SIGPIPE in the calling process.
  Outcome out = run({.Stdin = std::string(4 << 20, 'x'), .Timeout = 30s});
  ASSERT_FALSE(out.err) << out.err->text();
  EXPECT_EQ(out.result.Stdout, "ok\n");
  EXPECT_EQ(out.result.ExitCode, 0);
}

TEST_F(RunnerTest, ExitCodes) {
  useScript("printf out; printf err >&2; exit \"$1\"");
  Outcome ok = run({.Args = {"0"}});
  ASSERT_FALSE(ok.err) << ok.err->text();
  EXPECT_EQ(ok.result.ExitCode, 0);
  EXPECT_EQ(ok.result.Stdout, "out");
  EXPECT_EQ(ok.result.Stderr, "err");
  EXPECT_GT(ok.result.Duration, Duration::zero());

  // A non-zero exit is an error, yet the captured output and the code stay available beside it.
  Outcome three = run({.Args = {"3"}});
  ASSERT_TRUE(three.err);
  EXPECT_EQ(three.err->text(), "git exited with code 3: exit status 3");
  EXPECT_EQ(three.result.ExitCode, 3);
  EXPECT_EQ(three.result.Stdout, "out");
  EXPECT_EQ(three.result.Stderr, "err");
  // Callers must be able to tell a tool's own failure from a cancellation or a time limit.
  EXPECT_FALSE(base::isContextError(*three.err));
}

TEST_F(RunnerTest, KilledBySignal) {
  useScript("kill -9 $$");
  Outcome out = run({});
  ASSERT_TRUE(out.err);
  // A child ended by a signal has no exit code, so -1 stands in and the message names the signal.
  EXPECT_EQ(out.err->text(), "git exited with code -1: signal: killed");
  EXPECT_EQ(out.result.ExitCode, -1);
}

TEST_F(RunnerTest, TimeoutGivesTheDeadlineErrorItself) {
  // The `exec` turns the shell into the sleep, leaving one process to kill. What was printed
  // before the kill must still be in the result.
  useScript("printf partial; exec sleep 30");
  Outcome out = run({.Timeout = 300ms});
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->sameAs(base::ErrDeadlineExceeded)) << out.err->text();
  EXPECT_EQ(out.result.ExitCode, -1);  // killed: a sleep that ran out would have exited 0
  EXPECT_EQ(out.result.Stdout, "partial");
}

TEST_F(RunnerTest, CallerDeadlineAndCancellation) {
  useScript("exec sleep 30");
  auto [deadline, release] = base::withTimeout(base::Context::background(), 200ms);
  // No Timeout is set here, so the deadline comes from the context alone and must give the same
  // error as the runner's own limit.
  Outcome timedOut = run({}, deadline);
  ASSERT_TRUE(timedOut.err);
  EXPECT_TRUE(timedOut.err->sameAs(base::ErrDeadlineExceeded));
  EXPECT_EQ(timedOut.result.ExitCode, -1);
  release();

  // Cancelled once the child runs.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Cancelling from OnStart guarantees that the child already exists, so this takes the kill path
  // and not the refusal of an ended context. The 60 s limit stays far enough away not to be what
  // ends the run.
  Outcome cancelled =
      run({.Timeout = 60s, .OnStart = [&](const StartedProcess&) { cancel(); }}, ctx);
  ASSERT_TRUE(cancelled.err);
  EXPECT_TRUE(cancelled.err->sameAs(base::ErrCanceled));
  EXPECT_EQ(cancelled.result.ExitCode, -1);
}

TEST_F(RunnerTest, CancellationKillsTheWholeGroup) {
  // The script writes both IDs to a temporary name and renames it, so the file is seen either
  // complete or not at all.
  std::string pids = dir_.join("pids");
  // A grandchild with its own output elsewhere: only the group kill can reach it.
  useScript("(exec sleep 300) </dev/null >/dev/null 2>&1 &\necho $$ $! > '" + pids + ".tmp'; mv '" +
            pids + ".tmp' '" + pids + "'\nexec sleep 300");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  long leader = 0, grandchild = 0;
  // Waits for the script's IDs so that the grandchild exists before the kill. If the file never
  // comes, the IDs stay 0, but the run is still cancelled instead of lasting to its time limit.
  std::jthread canceller([&, cancel = cancel] {
    std::istringstream(waitForFile(pids)) >> leader >> grandchild;
    cancel();
  });
  Outcome out = run({.Timeout = 60s}, ctx);
  // The thread writes both IDs, so they may be read only after this join.
  canceller.join();
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->sameAs(base::ErrCanceled));
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(groupGone(leader)) << "left behind: "
                                 << ::testing::PrintToString(liveMembersOfGroup(leader));
}

TEST_F(RunnerTest, ChildLeadsItsOwnSessionWithDefaultSignals) {
  // The shell reads its own masks with builtins only: while it forks a reader, it blocks its
  // signals for a moment, and a reader in that moment would see them blocked.
  useScript(
      "read -r line < /proc/$$/stat; echo \"$$ $line\"\n"
      "while read -r key value; do\n"
      "  case $key in SigIgn:|SigBlk:) printf '%s\\t%s\\n' \"$key\" \"$value\";; esac\n"
      "done < /proc/$$/status");
  Outcome out = run({});
  ASSERT_FALSE(out.err) << out.err->text();
  std::istringstream lines(out.result.Stdout);
  std::string first;
  std::getline(lines, first);
  // The first line is the shell's own ID, a space, then its stat line; the ID is cut off before
  // the stat fields are parsed.
  long pid = std::stol(first);
  std::string stat = first.substr(first.find(' ') + 1);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  char state;
  long ppid, pgrp, session, tty;
  fields >> state >> ppid >> pgrp >> session >> tty;
  // The group and session both carry the child's own ID, so it leads both, and terminal 0 means it
  // cannot be reached through the tests' terminal.
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0);
  // Signals 1 to 31 (the C library keeps its own two real-time signals to itself).
  std::map<std::string, unsigned long long> masks;
  // Splits lines such as `SigBlk:`, a tab and 16 hex digits into the name before the colon and the
  // mask after the tab.
  for (std::string line; std::getline(lines, line);) {
    masks[line.substr(0, line.find(':'))] =
        std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
  }
  ASSERT_EQ(masks.size(), 2u);
  // Signal n is bit n-1 of the mask, so SIGPIPE, number 13, would show as 0x1000. An ignored
  // signal stays ignored across exec, which is why the child needs it reset.
  EXPECT_EQ(masks["SigIgn"] & 0x7fffffffu, 0u) << "SIGPIPE and friends must not stay ignored";
  EXPECT_EQ(masks["SigBlk"], 0u);
}

TEST_F(RunnerTest, ChildGetsExactlyItsEnvironmentAndNoDescriptorOfOurs) {
  // A descriptor opened without close-on-exec must not reach the child either.
  base::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  // If this descriptor were inherited, the `ls` in the script would list one number more than
  // expected.
  ASSERT_TRUE(leaky);
  useScript("env; echo --; ls /proc/self/fd");
  Outcome out = run({});
  ASSERT_FALSE(out.err) << out.err->text();
  std::string env = out.result.Stdout.substr(0, out.result.Stdout.find("--\n"));
  std::string fds = out.result.Stdout.substr(out.result.Stdout.find("--\n") + 3);
  std::vector<std::string> got;
  for (auto line : base::split(base::trimSpace(env), '\n')) got.emplace_back(line);
  std::vector<std::string> want = runner_->Environment("git");
  // Both lists are sorted because the order of the entries is not part of what is checked.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  // The shell adds PWD (and may add SHLVL/OLDPWD) of its own.
  std::erase_if(got, [](const std::string& e) {
    return e.starts_with("PWD=") || e.starts_with("OLDPWD=") || e.starts_with("SHLVL=");
  });
  EXPECT_EQ(got, want);
  // ls holds 0, 1, 2 and the folder it lists.
  EXPECT_EQ(fds, "0\n1\n2\n3\n");
}

TEST_F(RunnerTest, OutputOverLimitOnOneStream) {
  useScript("printf 0123456789; exec sleep 30");
  // Without a time limit, the overflow itself has to end the run; the exit code of -1 shows that
  // the sleep was killed and did not finish.
  Outcome out = run({.MaxOutput = 4});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(),
            "git stdout exceeded the 4-byte output limit: tool output exceeded limit");
  EXPECT_TRUE(base::is(*out.err, ErrOutputLimitExceeded));
  // The kill after an overflow must not look like a cancellation to the caller.
  EXPECT_FALSE(base::isContextError(*out.err));
  EXPECT_EQ(out.result.Stdout, "0123");
  EXPECT_EQ(out.result.ExitCode, -1);  // killed
}

TEST_F(RunnerTest, OutputOverLimitOnBothStreams) {
  // The writer leaves the group first, so the kill that the first overflow causes cannot stop
  // it before both streams have passed the limit.
  useScript("setsid sh -c 'printf 0123456789; printf abcdefghij >&2'; exec sleep 30");
  // After the first stream overflows the other is still read, which lets the error name both. Each
  // keeps its own first 4 bytes.
  Outcome out = run({.Timeout = 30s, .MaxOutput = 4});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(),
            "git stdout and stderr exceeded the 4-byte output limit: tool output exceeded limit");
  EXPECT_EQ(out.result.Stdout, "0123");
  EXPECT_EQ(out.result.Stderr, "abcd");
}

TEST_F(RunnerTest, OverflowOfStandardErrorAfterACleanExit) {
  useScript("printf abcdef >&2");
  // Six bytes against a limit of five: the child exits with 0, but the lost byte still makes the
  // run an error.
  Outcome out = run({.MaxOutput = 5});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(),
            "git stderr exceeded the 5-byte output limit: tool output exceeded limit");
  EXPECT_EQ(out.result.Stderr, "abcde");
}

TEST_F(RunnerTest, DefaultLimitIsSixteenMebibytes) {
  useScript("head -c 16777217 /dev/zero");
  // Zero and a negative limit both select the default, and the script writes one byte more than
  // that.
  for (int64_t limit : {0, -5}) {
    Outcome out = run({.Timeout = 60s, .MaxOutput = limit});
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err->text(),
              "git stdout exceeded the 16777216-byte output limit: tool output exceeded limit");
    EXPECT_EQ(out.result.Stdout.size(), 16777216u);
  }
  useScript("head -c 16777216 /dev/zero");
  // The limit is inclusive: output of exactly 16,777,216 bytes is kept whole and is no error.
  Outcome exact = run({.Timeout = 60s});
  EXPECT_FALSE(exact.err);
  EXPECT_EQ(exact.result.Stdout.size(), 16777216u);
}

TEST_F(RunnerTest, LineCallbacks) {
  useScript(R"(printf 'a\nb'; printf 'x\r\n\n\ny' >&2)");
  // Each vector is filled by the callback of one stream and read after Run has returned, so no
  // lock is needed.
  std::vector<std::string> out, err;
  Outcome res = run({.OnStdoutLine = [&](std::string l) { out.push_back(std::move(l)); },
                     .OnStderrLine = [&](std::string l) { err.push_back(std::move(l)); }});
  ASSERT_FALSE(res.err) << res.err->text();
  // `b` has no newline after it and is not delivered, though it stays in the captured text. On the
  // other stream `x\r\n\n\ny` gives three lines, the first keeping its carriage return, and the
  // final `y` is left out the same way.
  EXPECT_THAT(out, ElementsAre("a"));
  EXPECT_THAT(err, ElementsAre("x\r", "", ""));
  EXPECT_EQ(res.result.Stdout, "a\nb");
  EXPECT_EQ(res.result.Stderr, "x\r\n\n\ny");
}

// A callback that throws ends its run, on either stream, and nothing else: the child (which
// would otherwise sleep on) is killed and the outcome names the failure.
TEST_F(RunnerTest, ALineCallbackThatThrowsEndsOnlyItsRun) {
  // The script writes `ready` to both streams, so one script serves both cases. No time limit is
  // set, so only the callback's failure can end the run before the sleep is over.
  useScript("echo ready; echo ready >&2; exec sleep 300");
  auto thrower = [](std::string line) {
    if (line == "ready") throw std::out_of_range("basic_string::substr: __pos (which is 3)");
  };
  struct Case {
    std::string stream;
    Command cmd;
  };
  const Case cases[] = {
      {"stdout", {.OnStdoutLine = thrower}},
      {"stderr", {.OnStderrLine = thrower}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    Outcome out = run(c.cmd);
    ASSERT_TRUE(out.err);
    EXPECT_TRUE(base::is(*out.err, ErrLineCallbackFailed));
    // The message chains the exit code, the fixed error, the stream's name and the text of the
    // exception.
    EXPECT_EQ(out.err->text(), "git exited with code -1: tool output line handler failed: " +
                                   c.stream + " line: basic_string::substr: __pos (which is 3)");
    EXPECT_EQ(out.result.ExitCode, -1);
  }
  // The runner goes on running other commands.
  useScript("echo fine");
  std::vector<std::string> lines;
  Outcome next = run({.OnStdoutLine = [&](std::string l) { lines.push_back(std::move(l)); }});
  EXPECT_FALSE(next.err);
  EXPECT_THAT(lines, ElementsAre("fine"));
}

TEST_F(RunnerTest, LineWhoseNewlineIsBeyondTheLimitIsNeverDelivered) {
  useScript(R"(printf 'abc\ndef\nghi\n')");
  std::vector<std::string> lines;
  // Six bytes keep `abc\nde`. The newline that would complete `def` is the eighth byte, so that
  // line is neither delivered in part nor after the overflow.
  Outcome res =
      run({.MaxOutput = 6, .OnStdoutLine = [&](std::string l) { lines.push_back(std::move(l)); }});
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(base::is(*res.err, ErrOutputLimitExceeded));
  EXPECT_THAT(lines, ElementsAre("abc"));
  EXPECT_EQ(res.result.Stdout, "abc\nde");
}

TEST_F(RunnerTest, SlowLineCallbackStallsNeitherTheOtherStreamNorTheKill) {
  std::string pidFile = dir_.join("pid");
  useScript("echo $$ > '" + pidFile +
            "'\necho first\nfor i in 1 2 3 4 5; do echo e$i >&2; done\n"
            "exec sleep 30");
  std::mutex mu;
  std::condition_variable cv;
  // Shared by the two callbacks, which may run at the same time, so it is guarded by the mutex.
  // The two flags below are set by the stdout callback alone and read after the run.
  int stderrLines = 0;
  bool sawAllStderr = false;
  bool childDiedDuringCallback = false;
  Outcome res = run({.Timeout = 500ms,
                     .OnStdoutLine =
                         [&](std::string) {
                           // Blocks this stream's copier: the other stream must still flow...
                           std::unique_lock lock(mu);
                           // Waiting releases the mutex, so the stderr callback can count its
                           // lines. If one thread served both streams, the count would never reach
                           // 5 and this would give up after 10 s.
                           sawAllStderr = cv.wait_for(lock, 10s, [&] { return stderrLines == 5; });
                           lock.unlock();
                           // ...and the time limit must still kill the child while we hold on.
                           long pid = std::stol(waitForFile(pidFile));
                           // The child sleeps for 30 s, so if it is gone within these 10 s, the
                           // time limit ended it. A zombie counts as dead, since it may not have
                           // been reaped yet.
                           auto until = std::chrono::steady_clock::now() + 10s;
                           while (std::chrono::steady_clock::now() < until) {
                             auto st = readProcStat(pid);
                             if (!st || st->state == 'Z') {
                               childDiedDuringCallback = true;
                               break;
                             }
                             std::this_thread::sleep_for(10ms);
                           }
                         },
                     .OnStderrLine =
                         [&](std::string) {
                           std::lock_guard lock(mu);
                           ++stderrLines;
                           cv.notify_all();
                         }});
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->sameAs(base::ErrDeadlineExceeded));
  EXPECT_TRUE(sawAllStderr);
  EXPECT_TRUE(childDiedDuringCallback);
}

TEST_F(RunnerTest, StreamsHeldOpenPastTheWaitDelay) {
  std::string pidFile = dir_.join("pid");
  // The background sleep inherits the output pipes and holds them open after the shell has exited,
  // so the runner never sees end of output.
  useScript("sleep 300 &\necho $! > '" + pidFile + "'\necho hello\nexit 0");
  auto begin = std::chrono::steady_clock::now();
  Outcome out = run({.Timeout = 60s});
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->text(),
            "git exited with code -1: wait delay expired before the output streams closed");
  // The shell exited with 0, but output that was given up early may be incomplete, so the run is
  // reported as failed.
  EXPECT_EQ(out.result.ExitCode, -1);
  EXPECT_EQ(out.result.Stdout, "hello\n");
  // Not before the wait delay; that the streams were given up then (the process holding them
  // sleeps on), the error says.
  EXPECT_GE(took, 2s);
  // What the child left behind is not left running.
  long pid = std::stol(waitForFile(pidFile));
  // Far shorter than the 300 s sleep, so a process that is gone by then was killed and did not
  // simply finish.
  auto until = std::chrono::steady_clock::now() + 30s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < until) {
    auto st = readProcStat(pid);
    gone = !st || st->state == 'Z';
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(RunnerTest, ParallelRunsLeakNoDescriptor) {
  useScript(R"(case "$1" in
  echo) cat ;;
  fail) echo oops >&2; exit 2 ;;
  big) head -c 100000 /dev/zero ;;
  hang) exec sleep 30 ;;
esac)");
  // One warm-up run so that lazily created descriptors (none expected) exist before counting.
  ASSERT_FALSE(run({.Args = {"echo"}}).err);
  size_t before = openDescriptorCount();
  std::atomic<int> failures{0};  // before the threads, so that it outlives them
  std::vector<std::jthread> threads;
  for (int i = 0; i < 32; ++i) {
    // The index is copied because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      static const char* kinds[] = {"echo", "fail", "big", "hang"};
      // The 32 runs fall into eight of each kind: one success and three ways to fail, by exit
      // code, by overflow (100000 bytes against 1000) and by time limit.
      std::string kind = kinds[i % 4];
      Command cmd{.Tool = "git", .Args = {kind}, .Stdin = "input " + std::to_string(i)};
      if (kind == "hang") cmd.Timeout = 200ms;
      if (kind == "big") cmd.MaxOutput = 1000;
      Outcome out = runner_->Run(base::Context::background(), cmd);
      bool expectedFailure = kind != "echo";
      // Equal values mean the wrong outcome: a success where a failure was due, or the reverse.
      if (out.ok() == expectedFailure) ++failures;
      if (kind == "echo" && out.result.Stdout != cmd.Stdin) ++failures;
    });
  }
  // Destroying the jthreads joins them. This has to come before the count, as a run in progress
  // holds descriptors of its own.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(RunnerTest, RunUsesTheTablesAsTheyWereAtItsStart) {
  std::string gate = dir_.join("gate");
  // The script loops until the gate file appears, which keeps the first run alive while the path
  // is replaced.
  useScript("while [ ! -e '" + gate + "' ]; do sleep 0.01; done; echo first");
  std::string firstPath = *runner_->ResolvedPath("git");
  std::latch started(1);
  std::jthread run1([&] {
    Outcome out =
        run({.Timeout = 30s, .OnStart = [&](const StartedProcess&) { started.count_down(); }});
    EXPECT_EQ(out.result.Stdout, "first\n");
  });
  started.wait();  // the first run has read the tables and started its child
  // Written under another name so that the script the first run is still executing stays
  // untouched.
  ASSERT_TRUE(runner_->SetPath("git", writeScript(dir_, "other.sh", "echo second")));
  Outcome second = run({});
  EXPECT_EQ(second.result.Stdout, "second\n");
  // Opens the gate after the second run is done, so the two runs certainly overlapped.
  testing::writeFile(gate, "");
  run1.join();
  EXPECT_NE(firstPath, *runner_->ResolvedPath("git"));
}

// True once no process with the ID is running (a zombie counts as gone), polling up to `limit`.
bool processGone(long pid, std::chrono::milliseconds limit) {
  // The state is checked before the clock, so a limit of zero still makes one check.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = readProcStat(pid);
    if (!st || st->state == 'Z' || st->state == 'X') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(RunnerTest, AChildEndsWhenTheProcessThatStartedItIsKilled) {
  std::string pidFile = dir_.join("child.pid");
  // `exec` keeps the process ID, so the ID in the file is also that of the sleep.
  useScript("echo $$ > '" + pidFile + "'; exec sleep 30");
  // A forked process stands in for a program that dies, since the test process itself cannot be
  // killed.
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  // This copy leaves through _exit, so it never returns into the test framework or runs the
  // fixture's cleanup, which would act on the folder the real test still uses.
  if (owner == 0) {
    // The owner runs the tool until it is killed.
    (void)runner_->Run(base::Context::background(), {.Tool = "git", .Timeout = 60s});
    ::_exit(0);
  }
  std::string child = waitForFile(pidFile);
  ASSERT_FALSE(child.empty());
  long childPid = std::stol(child);
  EXPECT_FALSE(processGone(childPid, 0ms));
  ::kill(owner, SIGKILL);
  // Reaps the owner so that it does not stay behind as a zombie.
  int status = 0;
  ::waitpid(owner, &status, 0);
  // Two seconds are well inside the 30 s sleep, so the child did not end by itself.
  EXPECT_TRUE(processGone(childPid, 2s)) << "the child outlived the process that started it";
}

TEST_F(RunnerTest, ReportsTheStartedGroupBeforeTheOutput) {
  useScript("echo $$; ps -o pgid= -o sid= -p $$");
  // Set on the calling thread and read on the one that copies stdout. This needs no lock because
  // OnStart is called before the output is read.
  std::optional<StartedProcess> started;
  std::atomic<bool> lineBeforeStart{false};
  Command cmd{.Tool = "git"};
  cmd.OnStdoutLine = [&](std::string) {
    if (!started) lineBeforeStart = true;
  };
  cmd.OnStart = [&](const StartedProcess& p) { started = p; };
  Outcome out = runner_->Run(base::Context::background(), cmd);
  ASSERT_TRUE(out.ok()) << out.err->text();
  ASSERT_TRUE(started);
  EXPECT_FALSE(lineBeforeStart.load());
  std::vector<std::string_view> fields = base::fields(out.result.Stdout);
  // The shell's ID is on the first line, and its group and session as `ps` sees them are on the
  // second.
  ASSERT_EQ(fields.size(), 3u) << out.result.Stdout;
  EXPECT_EQ(fields[0], std::to_string(started->Group));  // the leader of its own group...
  EXPECT_EQ(fields[1], std::to_string(started->Group));
  EXPECT_EQ(fields[2], std::to_string(started->Group));  // ...and session
  // Zero would mean that the start time is unknown, leaving nothing to tell this process from a
  // later one with the same ID.
  EXPECT_GT(started->StartTicks, 0u);
}

}  // namespace
}  // namespace tamberlow::process
