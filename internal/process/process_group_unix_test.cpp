#include "internal/process/process_group_unix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace tamberlow::process {
namespace {

using namespace std::chrono_literals;

// A shell command started as the leader of a session of its own, the way the runner starts a
// tool, once it leads it; the caller reaps it.
pid_t startLeader(const std::string& command) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::close(ready[0]);
    ::close(ready[1]);  // the parent reads end of file once the session is made
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char c;
  while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return pid;
}

bool running(pid_t pid) {
  auto text = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  size_t close = text->rfind(')');
  return close != std::string::npos && text->substr(close + 2, 1) != "Z";
}

bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string waitForLine(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    auto text = base::readFile(path);
    if (text && text->find('\n') != std::string::npos) return std::string(base::trimSpace(*text));
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

TEST(RecordedGroupTest, EndsTheGroupOnlyWhileItsLeaderIsTheRecordedProcess) {
  pid_t leader = startLeader("exec sleep 30");
  ASSERT_GT(leader, 0);
  auto ticks = processStartTicks(leader);
  ASSERT_TRUE(ticks);
  EXPECT_FALSE(processStartTicks(0));

  // Another start time: the ID now names someone else's process.
  EXPECT_FALSE(endRecordedGroup(leader, *ticks + 1));
  EXPECT_FALSE(endRecordedGroup(leader, *ticks - 1));
  EXPECT_TRUE(running(leader));
  // Never our own group, nor init's.
  EXPECT_FALSE(endRecordedGroup(::getpgrp(), *processStartTicks(::getpid())));
  EXPECT_FALSE(endRecordedGroup(1, 0));

  EXPECT_TRUE(endRecordedGroup(leader, *ticks));
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaped: nothing left to end.
  EXPECT_FALSE(endRecordedGroup(leader, *ticks));
}

TEST(RecordedGroupTest, EndsWhatALeaderThatDiedLeftInItsGroup) {
  testing::TempDir dir;
  const std::string pidFile = dir.join("left.pid");
  pid_t leader = startLeader("sleep 30 & echo $! > '" + pidFile + "'; exit 0");
  ASSERT_GT(leader, 0);
  auto ticks = processStartTicks(leader);
  ASSERT_TRUE(ticks);
  std::string left = waitForLine(pidFile);
  ASSERT_FALSE(left.empty());
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  pid_t member = static_cast<pid_t>(std::stol(left));
  ASSERT_TRUE(running(member));

  // A member older than the recorded leader cannot be its descendant.
  auto memberTicks = processStartTicks(member);
  ASSERT_TRUE(memberTicks);
  EXPECT_FALSE(endRecordedGroup(leader, *memberTicks + 1));
  EXPECT_TRUE(running(member));

  EXPECT_TRUE(endRecordedGroup(leader, *ticks));
  EXPECT_TRUE(endsWithin(member, 2s));
}

}  // namespace
}  // namespace tamberlow::process
