// A scriptable stand-in for a command-line tool. Started as
//   fake_tool <scenario.json> <arguments...>
// by the small script FakeTool writes under the tool's name, it matches the exact argument list
// against the scenario, answers with the chosen answer's steps and exit status, and records the
// call (arguments, environment, standard input, start and end times) in the scenario's log
// folder. An argument list the scenario does not know fails loudly: exit status 1, a message on
// standard error and a record marked unexpected.
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_tool_format.h"

// Answers one command-line call from a scenario file and leaves a record of it that other
// processes can read while the call is still going on. The main function loads the scenario, then
// takes a file lock to draw the call's number and pick its answer from counters in the state
// folder, the only state shared between calls. The start record goes out before standard input is
// read and before the first step, so a call that is held still shows up. Each later way out goes
// through one closure that writes the end record.
extern char** environ;

namespace ff = tamberlow::testing::fakeformat;
using nlohmann::json;

namespace {

int64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Appends to what out already holds and returns true only at end of input. A read interrupted by a
// signal is tried again.
bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = readAll(fd, out);
  ::close(fd);
  return ok;
}

// One write may take only part of the data, so the loop goes on with the rest. It bypasses stdio
// buffering, so output is already with the reader when a later step sleeps, waits or kills the
// process.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return;  // the reader has gone; the rest is dropped
    }
  }
}

// Written under a temporary name and renamed, so a reader never sees half a file.
void writeFileAtomic(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, data);
  ::close(fd);
  ::rename(temp.c_str(), path.c_str());
}

// A missing or unreadable counter counts as 0, which is how the first call starts without any
// setup.
long long readCounter(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return 0;
  try {
    return std::stoll(text);
  } catch (...) {
    return 0;
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The lengths are compared first, so a longer or shorter argument list never matches and a glob
// covers just one argument.
bool matches(const json& matchers, const std::vector<std::string>& args) {
  if (!matchers.is_array() || matchers.size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    const json& m = matchers[i];
    if (m.contains(ff::kExact)) {
      // Decoded before comparing, as an argument that is not valid UTF-8 is stored as a hex
      // object.
      if (ff::decodeBytes(m[ff::kExact]) != args[i]) return false;
    } else if (m.contains(ff::kGlob)) {
      if (::fnmatch(m[ff::kGlob].get<std::string>().c_str(), args[i].c_str(), 0) != 0) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// Maps each matching path to its content. A pattern with no match adds nothing, and a file that
// cannot be read is left out.
json captureFiles(const json& globs) {
  json captured = json::object();
  if (!globs.is_array()) return captured;
  for (const json& pattern : globs) {
    glob_t g{};
    if (::glob(pattern.get<std::string>().c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        std::string content;
        if (readFile(g.gl_pathv[i], content)) captured[g.gl_pathv[i]] = ff::encodeBytes(content);
      }
    }
    ::globfree(&g);
  }
  return captured;
}

}  // namespace

// Failures up to the parsed scenario return 97 without a record, because the log folder and the
// call's number are not known yet.
int main(int argc, char** argv) {
  const int64_t startNs = nowNs();
  if (argc < 2) {
    std::fprintf(stderr, "fake tool: no scenario given\n");
    return ff::kFakeFailureExit;
  }
  const std::string scenarioPath = argv[1];
  // Skips the program name and the scenario path, leaving what the caller passed to the tool. With
  // argc 2 the list is empty.
  const std::vector<std::string> args(argv + 2, argv + argc);

  json scenario;
  {
    std::string text;
    if (!readFile(scenarioPath, text)) {
      std::fprintf(stderr, "fake tool: cannot read scenario %s\n", scenarioPath.c_str());
      return ff::kFakeFailureExit;
    }
    // With exceptions turned off, bad JSON gives a discarded value, which is tested next.
    scenario = json::parse(text, nullptr, false);
    if (scenario.is_discarded()) {
      std::fprintf(stderr, "fake tool: scenario %s is not JSON\n", scenarioPath.c_str());
      return ff::kFakeFailureExit;
    }
  }
  const std::string name = scenario.value(ff::kName, "tool");
  const std::string logDir = scenario.value(ff::kLogDir, "");
  const std::string stateDir = scenario.value(ff::kStateDir, "");

  // Number the call and pick its answer under one lock, so concurrent calls count correctly.
  long long seq = 0;
  long long entryIndex = -1;
  long long answerIndex = -1;
  json answer;
  {
    int lockFd = ::open((stateDir + "/lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
    // The counter holds the last number given out: a missing file reads as 0, so the first call
    // becomes 1.
    seq = readCounter(stateDir + "/seq") + 1;
    writeFileAtomic(stateDir + "/seq", std::to_string(seq));
    const json& calls = scenario[ff::kCalls];
    for (size_t i = 0; calls.is_array() && i < calls.size(); ++i) {
      if (!matches(calls[i][ff::kArgs], args)) continue;
      const json& answers = calls[i][ff::kAnswers];
      // A match without answers leaves entryIndex at -1, so the call is handled as unexpected.
      if (!answers.is_array() || answers.empty()) break;
      entryIndex = static_cast<long long>(i);
      std::string counterPath = stateDir + "/entry-" + std::to_string(i) + ".count";
      long long count = readCounter(counterPath);
      // The count is the number of earlier calls for this declaration, capped at the last answer.
      // With three answers, counts 0, 1, 2, 3 choose answers 0, 1, 2, 2.
      answerIndex = std::min<long long>(count, static_cast<long long>(answers.size()) - 1);
      answer = answers[static_cast<size_t>(answerIndex)];
      writeFileAtomic(counterPath, std::to_string(count + 1));
      break;
    }
    // Closing the descriptor releases the lock, so sleeping or waiting steps do not hold up other
    // calls.
    if (lockFd >= 0) ::close(lockFd);
  }

  // The number is unique to this call, so its record files need no lock.
  const std::string prefix = logDir + "/" + std::to_string(seq);
  json start;
  start[ff::kSeq] = seq;
  start[ff::kPid] = static_cast<long long>(::getpid());
  start[ff::kArgs] = json::array();
  // Encoded because dump() throws on strings that are not valid UTF-8.
  for (const std::string& a : args) start[ff::kArgs].push_back(ff::encodeBytes(a));
  start[ff::kEnv] = json::array();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    start[ff::kEnv].push_back(ff::encodeBytes(*e));
  }
  start[ff::kStartNs] = startNs;
  start[ff::kEntry] = entryIndex;
  start[ff::kAnswer] = answerIndex;
  start[ff::kUnexpected] = entryIndex < 0;
  // Captured before any step runs, while the caller is still waiting for the tool and has not yet
  // cleaned up its files.
  start[ff::kCaptured] = captureFiles(scenario[ff::kCapture]);
  writeFileAtomic(prefix + ".start.json", start.dump());

  // Writes the end record, whose presence marks the call as finished, and hands the exit code back
  // so that callers can return it directly.
  auto finish = [&](int exitCode, const std::string& note) {
    json end;
    end[ff::kEndNs] = nowNs();
    end[ff::kExitCode] = exitCode;
    if (!note.empty()) end[ff::kNote] = note;
    writeFileAtomic(prefix + ".end.json", end.dump());
    return exitCode;
  };

  // The order of the test matters: for an unexpected call answer is null, and value() on null
  // would throw.
  bool readStdin = entryIndex < 0 || answer.value(ff::kReadStdin, true);
  if (readStdin) {
    std::string input;
    readAll(0, input);
    // Written only after the read has ended, so the file appears with the whole input or not at
    // all.
    writeFileAtomic(prefix + ".stdin", input);
  }

  if (entryIndex < 0) {
    std::string text = "fake " + name + ": unexpected arguments: " + start[ff::kArgs].dump() + "\n";
    writeAll(2, text);
    return finish(1, "unexpected arguments");
  }

  const json& steps = answer[ff::kSteps];
  for (size_t i = 0; steps.is_array() && i < steps.size(); ++i) {
    const json& step = steps[i];
    if (step.contains(ff::kOut)) {
      writeAll(1, ff::decodeBytes(step[ff::kOut]));
    } else if (step.contains(ff::kErr)) {
      writeAll(2, ff::decodeBytes(step[ff::kErr]));
    } else if (step.contains(ff::kOutFile)) {
      std::string content;
      if (!readFile(step[ff::kOutFile].get<std::string>(), content)) {
        writeAll(2,
                 "fake " + name + ": cannot read " + step[ff::kOutFile].get<std::string>() + "\n");
        return finish(ff::kFakeFailureExit, "output file missing");
      }
      writeAll(1, content);
    } else if (step.contains(ff::kSleepMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step[ff::kSleepMs].get<int64_t>()));
    } else if (step.contains(ff::kWaitFor)) {
      std::string path = step[ff::kWaitFor].get<std::string>();
      auto limit = std::chrono::milliseconds(step.value(ff::kWaitLimitMs, int64_t{60000}));
      // A steady clock keeps the limit right when the system time is changed.
      auto until = std::chrono::steady_clock::now() + limit;
      // The path is checked before the deadline, so a file that already exists passes even with a
      // limit of 0.
      while (!exists(path)) {
        if (std::chrono::steady_clock::now() >= until) {
          writeAll(2, "fake " + name + ": gave up waiting for " + path + "\n");
          return finish(ff::kFakeFailureExit, "wait ran out");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (step.contains(ff::kTouch)) {
      std::string path = step[ff::kTouch].get<std::string>();
      // Without O_TRUNC, a file that already exists keeps its content.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
  }

  int exitCode = answer.value(ff::kExitCode, 0);
  int sig = answer.value(ff::kSignal, 0);
  // Recorded first, because nothing after a deadly signal would run. SIGTERM, number 15, is
  // recorded as -15.
  finish(sig != 0 ? -sig : exitCode, "");
  // The default action is restored because an ignored signal stays ignored across exec and would
  // not end the process.
  if (sig != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  return exitCode;
}
