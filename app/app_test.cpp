/*
 * Checks how the application starts, recovers, shuts down and answers on the command line, using
 * real temporary data folders, SQLite databases and child processes. The data folder is the state
 * that links the steps: a helper writes unfinished runs into its database, App::NewApp then opens
 * the same folder, and the test reads the outcome through the app's store. Only one app can hold a
 * folder at a time, so each test closes one owner before it starts the next, except where the
 * refusal is the point. Processes and open files are observed through /proc, and some tests run
 * the built executable through a shell.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/process/failure.h"
#include "internal/process/process_group_unix.h"
#include "testing/fake_agents/fake_agent.h"
#include "testing/fake_tool.h"
#include "testing/server_process.h"
#include "testing/temp_dir.h"

namespace tamberlow::app {
namespace {

// A status of -1 means that the command could not be started or that the shell itself did not exit
// normally.
struct ProcessResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line made only of our own fixed text and temp paths.
ProcessResult runCommand(const std::string& command) {
  // The pipe carries standard output only, so callers that want standard error redirect it within
  // the command.
  ProcessResult r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Closing waits for the command to end, so it comes after the output has been read to its end; a
  // command still writing could otherwise lose its reader.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// HOME lies inside the data folder, so whatever the app looks up through it stays within the
// test's temporary folder.
AppOptions optionsFor(const std::string& dataDir) {
  AppOptions o;
  o.environment = {"TAMBERLOW_DATA_DIR=" + dataDir, "HOME=" + dataDir + "/home"};
  return o;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps the set-user, set-group and sticky bits, so a comparison with
  // 0700 also fails if one of those is set.
  return st.st_mode & 07777;
}

// Opens a connection of its own and counts the applied migrations. It gives -1 when no row comes
// back, for instance because the table does not exist, so a database without migrations cannot
// pass for one with zero.
int migrationCount(const std::string& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM schema_migrations", -1, &st, nullptr);
  int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

TEST(NewAppTest, CreatesThePrivateTreeAndAMigratedDatabase) {
  testing::TempDir tmp;
  // The parent "fresh" does not exist either, so start-up has to create the whole path.
  std::string data = tmp.join("fresh/data");
  {
    // The inner scope ends this app, and with it its hold on the folder, before the database is
    // read and a second app is started.
    auto app = App::NewApp(optionsFor(data));
    ASSERT_TRUE(app) << app.error().text();
    for (const char* dir : {"", "/repositories", "/worktrees", "/database", "/logs", "/cache"}) {
      EXPECT_EQ(modeOf(data + dir), 0700u) << dir;
    }
    EXPECT_EQ((*app)->paths().Database, data + "/database/tamberlow.db");
  }
  // The same number is expected after both starts: the second must find the migrations applied and
  // add none. A new migration changes both expectations.
  EXPECT_EQ(migrationCount(data + "/database/tamberlow.db"), 13);
  auto again = App::NewApp(optionsFor(data));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(migrationCount(data + "/database/tamberlow.db"), 13);
}

// Tries the second owner both inside this process and from another one. The two differ: a plain
// fcntl record lock, for example, would not conflict within a single process.
TEST(NewAppTest, SecondAppOnTheSameDataFolderFailsWhileTheFirstHoldsIt) {
  testing::TempDir tmp;
  std::string data = tmp.join("data");
  auto first = App::NewApp(optionsFor(data));
  ASSERT_TRUE(first) << first.error().text();

  auto second = App::NewApp(optionsFor(data));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "Another Tamberlow window is already using the data folder " + data +
                ". Close it first, or set TAMBERLOW_DATA_DIR to another folder.");

  // Another process gets the fatal line and status 1.
  // (Without a display, so that no dialog waits for a click.)
  ProcessResult r = runCommand("env -u DISPLAY -u WAYLAND_DISPLAY TAMBERLOW_DATA_DIR='" + data +
                               "' " TAMBERLOW_EXECUTABLE " 2>&1");
  EXPECT_EQ(r.status, 1);
  // The leading space in the text looked for requires something to stand before the message on its
  // line.
  EXPECT_NE(r.out.find(" Another Tamberlow window is already using the data folder"),
            std::string::npos)
      << r.out;
  // The first line feed must be the last character, so there is exactly one line. Empty output
  // would also satisfy this, as both sides would be npos; the check above is what demands text.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;

  // Destroys the first app while its variable lives on, which must free the folder at once for the
  // next start.
  first->reset();
  EXPECT_TRUE(App::NewApp(optionsFor(data)).has_value());
}

// The command line's own answers: usage and version on standard output with 0, any other option
// the usage on standard error with 2. None opens a window or touches a data folder.
TEST(CommandLineTest, HelpVersionAndUnknownArgumentsTouchNothing) {
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> out;  // texts standard output holds (none: it is empty)
    std::vector<std::string> err;  // texts standard error holds (none: it is empty)
  };
  const std::vector<std::string> usage = {
      "Usage: tamberlow [--help | --version]", "context-server", "agent tools start it",
      "TAMBERLOW_DATA_DIR", "$XDG_DATA_HOME/Tamberlow"};
  // Joins the complaint to the start of the usage, so the blank line between them is checked too.
  // For --bogus the text is "tamberlow: unknown option --bogus", an empty line, then "Usage:
  // tamberlow".
  auto complaint = [&](const std::string& first) {
    std::vector<std::string> texts = usage;
    texts.insert(texts.begin(), "tamberlow: " + first + "\n\nUsage: tamberlow");
    return texts;
  };
  // The last rows fix what wins: an unknown first option is refused even with context-server after
  // it, and anything after --help or --version is an unexpected argument, even another valid
  // option.
  const Case cases[] = {
      {"--help", 0, usage, {}},
      {"-h", 0, usage, {}},
      {"--version", 0, {"Tamberlow " + std::string(currentVersion()) + "\n"}, {}},
      {"--bogus", 2, {}, complaint("unknown option --bogus")},
      {"-x context-server", 2, {}, complaint("unknown option -x")},
      {"--help extra", 2, {}, complaint("unexpected argument extra")},
      {"--version --help", 2, {}, complaint("unexpected argument --help")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing::TempDir tmp;
    // Every place the program could keep data in is pointed at a path that does not exist yet, so
    // anything it creates there shows up in the check at the end.
    std::string env = "env HOME='" + tmp.join("home") + "' XDG_DATA_HOME='" + tmp.join("xdg-data") +
                      "' XDG_CONFIG_HOME='" + tmp.join("xdg-config") + "' TAMBERLOW_DATA_DIR='" +
                      tmp.join("data") + "' ";
    ProcessResult out = runCommand(env + TAMBERLOW_EXECUTABLE " " + c.args + " 2>/dev/null");
    // The order of the redirections matters: standard error joins the pipe first, and only then is
    // standard output thrown away. The other way round, both would be lost. The program runs twice
    // so that each stream is seen alone.
    ProcessResult err = runCommand(env + TAMBERLOW_EXECUTABLE " " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(out.status, c.status);
    // An empty list of texts is itself a demand: that stream must then be silent.
    EXPECT_EQ(out.out.empty(), c.out.empty()) << out.out;
    EXPECT_EQ(err.out.empty(), c.err.empty()) << err.out;
    for (const std::string& w : c.out) EXPECT_NE(out.out.find(w), std::string::npos) << w;
    for (const std::string& w : c.err) EXPECT_NE(err.out.find(w), std::string::npos) << w;
    // The first text in a list must open the stream; the others may stand anywhere in it.
    if (!c.out.empty()) {
      EXPECT_EQ(out.out.find(c.out[0]), 0u) << out.out;
    }
    if (!c.err.empty()) {
      EXPECT_EQ(err.out.find(c.err[0]), 0u) << err.out;
    }
    for (const char* made : {"home", "xdg-data", "xdg-config", "data"}) {
      EXPECT_NE(::access(tmp.join(made).c_str(), F_OK), 0) << made << " was made";
    }
  }
}

TEST(NewAppTest, FailureAfterTakingTheLockReleasesIt) {
  testing::TempDir tmp;
  std::string data = tmp.join("data");
  // A folder where the database file belongs makes the store fail to open.
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((data + "/database").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((data + "/database/tamberlow.db").c_str(), 0700), 0);
  // The folder can be taken, but the store cannot open, so this start fails at a point where it
  // already holds the lock.
  auto broken = App::NewApp(optionsFor(data));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("open sqlite: ", 0), 0u) << broken.error().text();
  ASSERT_EQ(::rmdir((data + "/database/tamberlow.db").c_str()), 0);
  // Started in the same process while the failed result is still in scope, so it succeeds only if
  // the failed start gave up the lock itself.
  auto ok = App::NewApp(optionsFor(data));
  EXPECT_TRUE(ok) << ok.error().text();
}

// Leaves a session with a run in the given status in the data folder's database, as a process
// that ended mid-run would.
void leaveRun(const std::string& dataDir, const std::string& session, const std::string& status) {
  auto store = persistence::Store::Open(dataDir + "/database/tamberlow.db");
  ASSERT_TRUE(store) << store.error().text();
  base::Context ctx = base::Context::background();
  domain::ReviewSession s;
  s.ID = session;
  s.PullRequest.Ref.Repository = {"github.com", "o", "r", "", ""};
  s.PullRequest.Ref.Number = 1;
  s.BaseSHA = "b";
  s.HeadSHA = "h";
  s.Status = "ready";
  s.AnalysisStatus = "notStarted";
  // The session is saved before the run, since the run refers to it by ID.
  ASSERT_TRUE((*store)->SaveSession(ctx, s));
  domain::AnalysisRun run;
  // Tests find the run again by this pattern: the session "s1" gets the run "run-s1".
  run.ID = "run-" + session;
  run.SessionID = session;
  run.Profile = {"codex", "gpt-5", "high"};
  run.ContextTransport = "tamberlowTools";
  run.SchemaVersion = 2;
  run.InputFingerprint = std::string(64, 'f');
  run.Status = status;
  auto started = (*store)->StartAnalysisRun(ctx, run);
  ASSERT_TRUE(started) << started.error().text();
}

// How many descriptors of this process are open on the file or its journal files.
int openHandles(const std::string& path) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  // The -1 keeps a system without /proc from looking like a process with no open files.
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    // Entries that are not links, such as "." and "..", fail here. The length is also needed
    // below, because readlink adds no terminating NUL.
    if (len <= 0) continue;
    // Compares the beginning only, so names that extend the path, such as the "-wal" and "-shm"
    // files beside a database, are counted as well.
    if (std::string(target, static_cast<size_t>(len)).rfind(path, 0) == 0) ++n;
  }
  ::closedir(dir);
  return n;
}

// Start-up treats the two states differently: a running run cannot continue without its process
// and is failed as retryable, while a queued one had not begun and keeps its place.
TEST(NewAppTest, RunsLeftByAnEndedProcessAreInterruptedAndQueuedOnesWait) {
  testing::TempDir tmp;
  std::string data = tmp.join("data");
  leaveRun(data, "running-session", "running");
  leaveRun(data, "queued-session", "queued");

  auto app = App::NewApp(optionsFor(data));
  ASSERT_TRUE(app) << app.error().text();
  base::Context ctx = base::Context::background();
  auto run = (*app)->storeForTest().GetAnalysisRun(ctx, "run-running-session");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->Status, "failed");
  ASSERT_TRUE(run->Failure);
  EXPECT_EQ(run->Failure->Code, "interrupted");
  EXPECT_EQ(run->Failure->Title, "Analysis interrupted");
  EXPECT_EQ(run->Failure->Message, "Tamberlow closed before this analysis completed.");
  EXPECT_EQ(run->Failure->Action, "retry");
  EXPECT_TRUE(run->Failure->Retryable);
  // The session carries its own copy of the analysis status, and recovery has to change both, or
  // the session would still show a running analysis.
  EXPECT_EQ((*app)->storeForTest().GetSession(ctx, "running-session")->AnalysisStatus, "failed");
  EXPECT_EQ((*app)->storeForTest().GetAnalysisRun(ctx, "run-queued-session")->Status, "queued");
  EXPECT_EQ((*app)->storeForTest().GetSession(ctx, "queued-session")->AnalysisStatus, "queued");
}

// Whether a process with the ID runs (a zombie does not).
bool processRuns(pid_t pid) {
  auto text = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return false;
  // The process name stands in brackets and may contain a bracket itself, so the last one is
  // taken. In "42 (sleep) S 7" it is at index 9, and the state letter follows two places on, at
  // 11.
  size_t close = text->rfind(')');
  return close != std::string::npos && text->substr(close + 2, 1) != "Z";
}

// A process ID alone does not identify an agent after a restart, because the system reuses IDs.
// The test records one true pair of ID and start time and one false pair, and expects only the
// true one to be killed.
TEST(NewAppTest, StartUpEndsTheProcessGroupsThatInterruptedRunsRecorded) {
  testing::TempDir tmp;
  std::string data = tmp.join("data");
  leaveRun(data, "running-session", "running");
  leaveRun(data, "other-session", "running");
  // Two agents left running, each the leader of its own session: one is what its run
  // recorded, the other's start time says its ID now names another process.
  auto startLeader = [] {
    // The pipe serves as a signal: no byte is ever sent, and the parent waits for the end of file
    // that comes once the child has made its session and closed its ends. Without the wait,
    // start-up could look for a group that does not exist yet.
    int ready[2];
    if (::pipe(ready) != 0) return pid_t{-1};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::close(ready[0]);
      ::close(ready[1]);  // the parent reads end of file once the session is made
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char c;
    // Repeats the read only when a signal interrupted it; end of file gives 0 and ends the loop.
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    return pid;
  };
  pid_t agent = startLeader();
  pid_t stranger = startLeader();
  ASSERT_GT(agent, 0);
  ASSERT_GT(stranger, 0);
  // Read while both processes certainly live, since the pair recorded below has to describe them
  // exactly.
  auto agentTicks = process::processStartTicks(agent);
  auto strangerTicks = process::processStartTicks(stranger);
  ASSERT_TRUE(agentTicks && strangerTicks);
  {
    auto store = persistence::Store::Open(data + "/database/tamberlow.db");
    ASSERT_TRUE(store) << store.error().text();
    base::Context ctx = base::Context::background();
    ASSERT_TRUE((*store)->RecordAnalysisRunProcess(ctx, "run-running-session", agent,
                                                   static_cast<int64_t>(*agentTicks)));
    // One tick less than the real start time. If the process began at tick 5000, the record says
    // 4999, so it must be taken for another process and left alone.
    ASSERT_TRUE((*store)->RecordAnalysisRunProcess(ctx, "run-other-session", stranger,
                                                   static_cast<int64_t>(*strangerTicks) - 1));
  }

  auto app = App::NewApp(optionsFor(data));
  ASSERT_TRUE(app) << app.error().text();
  int status = 0;
  // The agent is a child of this test, so its end is collected here, together with the signal that
  // caused it. If nothing killed it, the sleep would finish by itself after 30 seconds and the
  // next check would fail.
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(processRuns(stranger));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
  base::Context ctx = base::Context::background();
  // Both runs end as interrupted, whether or not their recorded process was found and killed.
  EXPECT_EQ((*app)->storeForTest().GetAnalysisRun(ctx, "run-running-session")->Failure->Code,
            "interrupted");
  EXPECT_EQ((*app)->storeForTest().GetAnalysisRun(ctx, "run-other-session")->Failure->Code,
            "interrupted");
}

// The processes below `root` in the process tree, from /proc, at this moment.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names made entirely of digits are processes; entries such as "self" or "meminfo" are
    // passed over.
    if (end == e->d_name || *end != '\0') continue;
    auto text = base::readFile("/proc/" + std::string(e->d_name) + "/stat");
    if (!text) continue;
    size_t close = text->rfind(')');
    if (close == std::string::npos) continue;
    // After the closing bracket the first field is the state and the second the parent's ID: "42
    // (sleep) S 7" gives "S" and "7", so 42 is filed under 7.
    std::vector<std::string_view> f = base::fields(std::string_view(*text).substr(close + 1));
    if (f.size() < 2) continue;
    children[static_cast<pid_t>(std::stol(std::string(f[1])))].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  std::vector<pid_t> out;
  // A list of processes still to be expanded. Each child goes both into the result and onto this
  // list, so grandchildren are reached too.
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

#ifdef TAMBERLOW_UI_BRIDGE
// The real App (the test bridge over a world of fakes) killed mid-run: its agent and the
// context server the agent started end with it, and the next start finds the run interrupted.
TEST(NewAppTest, NoProcessOfARunOutlivesAnAppKilledMidRun) {
  testing::TempDir tmp;
  // The app runs in a process of its own, so it can be killed outright with no chance to clean up.
  testing::ServerProcess bridge(TAMBERLOW_UI_BRIDGE,
                                {"--root", tmp.join("w"), "--scenario", "agentHangs"});
  auto hello = bridge.readLine(120000);
  ASSERT_TRUE(hello) << bridge.errorOutput();
  base::json::Value world = (*base::json::parse(*hello))["world"];
  int nextID = 0;
  // Sends a call or control and waits for its answer (events in between are skipped).
  auto ask = [&](base::json::Value message) -> base::json::Value {
    int id = ++nextID;
    message["id"] = id;
    bridge.send(base::json::dump(message));
    for (;;) {
      auto line = bridge.readLine(120000);
      if (!line) {
        ADD_FAILURE() << "no answer to " << base::json::dump(message) << bridge.errorOutput();
        return nullptr;
      }
      base::json::Value v = *base::json::parse(*line);
      if (v.contains("id") && v["id"] == id) return v;
    }
  };
  base::json::Value pr = world["pullRequest"];
  base::json::Value opened =
      ask({{"call", "OpenPullRequest"},
           {"args", base::json::Value::array(
                        {{{"repository",
                           {{"host", "github.com"}, {"owner", pr["owner"]}, {"name", pr["name"]}}},
                          {"number", pr["number"]}}})}});
  ASSERT_TRUE(opened.contains("result")) << base::json::dump(opened);
  std::string sessionID = opened["result"]["id"].get<std::string>();
  base::json::Value started = ask(
      {{"call", "StartAnalysisWithProfile"},
       {"args",
        base::json::Value::array(
            {sessionID,
             {{"profile", {{"harness", "codex"}, {"model", "gpt-6.3-astra"}, {"reasoning", "low"}}},
              {"saveAsDefault", false}}})}});
  ASSERT_TRUE(started.contains("result")) << base::json::dump(started);

  // Wait until the agent hangs with its context server up.
  base::json::Value hanging;
  // Asks up to 1200 times with 50 ms between, so at least a minute passes before it gives up. Both
  // marks are needed: a hanging agent without a server ID would leave half of the process tree
  // unchecked.
  for (int i = 0; i < 1200 && hanging.is_null(); ++i) {
    base::json::Value calls = ask({{"control", "agentCalls"}})["result"];
    for (const base::json::Value& c : calls["codex"]) {
      if (c.value("hanging", false) && c.contains("serverPid")) hanging = c;
    }
    if (hanging.is_null()) ::usleep(50000);
  }
  ASSERT_FALSE(hanging.is_null()) << "the agent never reached its hang";
  const pid_t agent = hanging["pid"].get<pid_t>();
  const pid_t server = hanging["serverPid"].get<pid_t>();
  // Taken before the kill, because orphans get a new parent as soon as the bridge dies and could
  // no longer be found below it.
  std::vector<pid_t> run = descendantsOf(bridge.pid());
  EXPECT_NE(std::find(run.begin(), run.end(), agent), run.end());
  EXPECT_NE(std::find(run.begin(), run.end(), server), run.end());

  ::kill(bridge.pid(), SIGKILL);
  // A process ended by a signal is reported as 128 plus the signal number, here 137.
  EXPECT_EQ(bridge.wait(), 128 + SIGKILL);
  // They end soon after the App: the limit only keeps a failure from hanging the suite.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<pid_t> left;
  for (;;) {
    left.clear();
    for (pid_t p : run) {
      // A zombie does not count as running, so a process that has ended but has not been collected
      // yet does not hold the test up.
      if (processRuns(p)) left.push_back(p);
    }
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    ::usleep(10000);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the run outlived the App, first "
                            << (left.empty() ? 0 : left[0]);
  // Ends whatever is left after a failure, so that it does not run on beside the later tests.
  for (pid_t p : left) ::kill(p, SIGKILL);

  // The next start.
  AppOptions next;
  // Opens the very folders the killed bridge used, whose paths came with its first line. That the
  // start succeeds also shows that the dead process no longer holds the data folder.
  next.environment = {"TAMBERLOW_DATA_DIR=" + world["paths"]["data"].get<std::string>(),
                      "HOME=" + world["paths"]["home"].get<std::string>()};
  auto app = App::NewApp(next);
  ASSERT_TRUE(app) << app.error().text();
  auto runs = (*app)->storeForTest().ListAnalysisRuns(base::Context::background(), sessionID);
  ASSERT_TRUE(runs) << runs.error().text();
  // Still a single run: start-up marks the old one and does not start another in its place.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  ASSERT_TRUE((*runs)[0].Failure);
  EXPECT_EQ((*runs)[0].Failure->Code, "interrupted");
}
#endif

TEST(NewAppTest, FailingRecoveryClosesTheDatabase) {
  testing::TempDir tmp;
  std::string data = tmp.join("data");
  std::string db = data + "/database/tamberlow.db";
  leaveRun(data, "s1", "running");
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    // The trigger refuses every change to a run, so the database opens normally and the first
    // thing to fail is marking the interrupted run.
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TRIGGER refuse BEFORE UPDATE ON analysis_runs "
                           "BEGIN SELECT RAISE(ABORT, 'disk says no'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  // A baseline: the connections used for preparation are closed, so a handle found later belongs
  // to the app.
  ASSERT_EQ(openHandles(db), 0);

  auto broken = App::NewApp(optionsFor(data));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "recover interrupted analysis runs: disk says no");
  // The failed start must close the store that it had already opened.
  EXPECT_EQ(openHandles(db), 0);

  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
  }
  auto ok = App::NewApp(optionsFor(data));
  ASSERT_TRUE(ok) << ok.error().text();
  // Shows that the counting does see an open database, without which the zeros above would prove
  // nothing.
  EXPECT_GT(openHandles(db), 0);
  // The refused recovery left the run as it was, so the next start can still find it and finish
  // the job.
  EXPECT_EQ((*ok)->storeForTest().GetAnalysisRun(base::Context::background(), "run-s1")->Status,
            "failed");
}

// Both adapters are registered over the shared runner: the fakes installed into it answer the
// probes, and the records come in harness-ID order.
TEST(NewAppTest, RegistersTheCodexAndClaudeHarnessesOverTheSharedRunner) {
  testing::TempDir tmp;
  testing::FakeAgent codex("codex", tmp.join("bin"));
  testing::FakeAgent claude("claude", tmp.join("bin"));
  AppOptions o = optionsFor(tmp.join("data"));
  // Hands the runner to the test while the app is being made, so the fakes are in place before the
  // probes that Capabilities brings about.
  o.configureRunner = [&](process::ExecRunner& r) {
    ASSERT_TRUE(codex.installInto(r));
    ASSERT_TRUE(claude.installInto(r));
  };
  auto app = App::NewApp(o);
  ASSERT_TRUE(app) << app.error().text();
  std::vector<domain::HarnessCapabilities> caps =
      (*app)->harnessesForTest().Capabilities(base::Context::background());
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].ID, "claude");
  EXPECT_EQ(caps[0].Name, "Claude Code");
  EXPECT_EQ(caps[0].State, "available") << caps[0].Message;
  EXPECT_EQ(caps[1].ID, "codex");
  EXPECT_EQ(caps[1].Name, "Codex");
  EXPECT_EQ(caps[1].State, "available") << caps[1].Message;
  // Recorded calls show that the fakes gave the answers and not tools installed on the machine.
  EXPECT_FALSE(codex.calls().empty());
  EXPECT_FALSE(claude.calls().empty());
}

TEST(EntryPointTest, ContextServerModeIsChosenByTheExactFirstArgument) {
  // Without its options the server mode ends with status 2. Its standard output has to stay empty
  // even then, so the complaint is looked for on standard error.
  ProcessResult bare = runCommand(TAMBERLOW_EXECUTABLE " context-server 2>/dev/null");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");  // nothing on standard output
  ProcessResult err = runCommand(TAMBERLOW_EXECUTABLE " context-server 2>&1 >/dev/null");
  EXPECT_EQ(err.out,
            "context-server requires --data-root, --bundle, and --digest with no extra "
            "arguments\n");

  // Any other spelling or position starts the desktop application (here: on a data folder that
  // cannot be made, so it ends with the fatal line).
  testing::TempDir tmp;
  // A regular file stands where a parent folder would be needed, so creating "file/data" below it
  // cannot succeed.
  testing::writeFile(tmp.join("file"), "x");
  for (const char* args : {" Context-Server", " other context-server"}) {
    // (Without a display, so that no dialog waits for a click.)
    ProcessResult r = runCommand("env -u DISPLAY -u WAYLAND_DISPLAY TAMBERLOW_DATA_DIR='" +
                                 tmp.join("file/data") + "' " + TAMBERLOW_EXECUTABLE +
                                 std::string(args) + " 2>&1");
    // Status 1 and the complaint about the data folder show that the desktop start was reached;
    // the server mode would have ended with 2.
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.out.find("create app data directory: "), std::string::npos) << r.out;
  }
}

TEST(SharedRoutinesTest, SafeMessage) {
  // No error at all gets the general text, but an error made only of white space is trimmed to
  // nothing and stays empty.
  EXPECT_EQ(safeMessage(std::nullopt), "Operation failed");
  EXPECT_EQ(safeMessage(base::Error(" \n\t ")), "");
  EXPECT_EQ(safeMessage(base::Error("  load session: persistence: not found \n")),
            "load session: persistence: not found");
  // 299 single bytes and a two-byte letter: a cut at 300 would split the letter, so the result
  // stops at 299. Plain ASCII, as in the 400-byte case below, is cut at exactly 300.
  std::string longText(299, 'a');
  longText += "\u00e9tail";  // the two-byte é straddles byte 300
  EXPECT_EQ(safeMessage(base::Error(longText)), std::string(299, 'a'));
  EXPECT_EQ(safeMessage(base::Error(std::string(400, 'b'))).size(), 300u);

  // A tool's own words stay whole past the cut; what comes before them is cut instead.
  process::Outcome run;
  run.result.Stderr = "error: unable to write new index file\nfatal: " + std::string(250, 'w') +
                      ": No space left on device\n";
  run.err = base::Error("git exited with code 128: exit status 128");
  const std::string words = process::LastWords(run.result.Stderr);
  base::Error failure = base::wrap("fetch base revision", process::Failure(run));
  // The whole text is longer than 300 bytes, yet it comes back unchanged: the part before the
  // tool's words is only 64 bytes, and the limit applies to that part.
  EXPECT_EQ(safeMessage(failure), failure.text());  // under 300 bytes before the words
  // Now 320 bytes stand in front, so they are cut to 300, and an ellipsis and the tool's words
  // follow; the start of the inner failure is dropped.
  base::Error deep = base::wrap(std::string(320, 'p'), failure);
  EXPECT_EQ(safeMessage(deep), std::string(300, 'p') + "\u2026 " + words);
  // Words followed by a closing bracket, as a classified failure gives them.
  base::Error bracketed = base::Error::withCause(
      std::string(280, 'q') + " (" + process::Failure(run).text() + ")", process::Failure(run));
  // 280 letters and " (" make 282 bytes, so the cut at 300 falls 18 bytes later, after "git exited
  // with co". The closing bracket after the words is kept.
  const std::string head = std::string(280, 'q') + " (git exited with code 128: exit status 128: ";
  EXPECT_EQ(safeMessage(bracketed), head.substr(0, 300) + "\u2026 " + words + ")");
}

TEST(SharedRoutinesTest, AnalysisWasCancelled) {
  auto [cancelled, cancel] = base::withCancel(base::Context::background());
  cancel();
  // A deadline of now has already passed, which gives a context that is done without having been
  // cancelled. Running out of time must not count as the user's cancellation.
  auto [expired, stop] = base::withDeadline(base::Context::background(), base::SteadyClock::now());
  base::Context live = base::Context::background();
  EXPECT_TRUE(analysisWasCancelled(cancelled, std::nullopt));
  EXPECT_TRUE(analysisWasCancelled(live, base::wrap("run agent", base::ErrCanceled)));
  EXPECT_FALSE(analysisWasCancelled(expired, std::nullopt));
  EXPECT_FALSE(analysisWasCancelled(live, base::wrap("run agent", base::ErrDeadlineExceeded)));
  // The same words in an ordinary error do not count: the error is recognised by what it wraps,
  // not by its text.
  EXPECT_FALSE(analysisWasCancelled(live, base::Error("context canceled")));
  EXPECT_FALSE(analysisWasCancelled(live, std::nullopt));
}

// 32 hexadecimal digits hold 16 bytes, and only lower case is allowed.
TEST(SharedRoutinesTest, NewIDIs32LowerHex) {
  auto id = newID();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(GitProtocolTest, OnlyAnExactSSHAnswerSelectsSSH) {
  testing::TempDir tmp;
  testing::FakeToolbox box(tmp.join("tools"));
  auto& gh = box.tool("gh");
  // The fake tool is set up for these exact arguments; a call with others would show up in the
  // check for unexpected calls at the end.
  const std::vector<testing::FakeArg> query = {"config", "get", "git_protocol", "--host",
                                               "github.com"};
  struct Case {
    testing::FakeAnswer answer;
    std::string want;
  };
  // Blanks and case do not matter, but the word must match whole, so "ssh2" gives https, as do an
  // empty answer and a failing command. The last row would be "ssh" once trimmed, but its length
  // rules it out.
  const Case cases[] = {
      {testing::FakeAnswer::ok("  SSH \n"), "ssh"},
      {testing::FakeAnswer::ok("ssh\n"), "ssh"},
      {testing::FakeAnswer::ok("ssh2\n"), "https"},
      {testing::FakeAnswer::ok(""), "https"},
      {testing::FakeAnswer::ok("https\n"), "https"},
      {testing::FakeAnswer::fail(1, "no such key\n"), "https"},
      {testing::FakeAnswer::ok(std::string(2000, ' ') + "ssh"), "https"},  // over the limit
  };
  for (const Case& c : cases) {
    gh.on(query, c.answer);
    // Every round uses the same folder, which works because the app of the previous round is gone
    // by the end of its loop body.
    AppOptions o = optionsFor(tmp.join("data"));
    o.configureRunner = [&](process::ExecRunner& r) { ASSERT_TRUE(box.installInto(r)); };
    auto app = App::NewApp(o);
    ASSERT_TRUE(app) << app.error().text();
    EXPECT_EQ((*app)->gitProtocolForTest(), c.want);
    // The host and the clone address in this reference differ from the expected result on purpose:
    // the address is built from owner and name alone, always on github.com.
    domain::RepositoryRef ref{"GitHub.example", "Octo", "Repo", "https://x/y.git", "9"};
    EXPECT_EQ((*app)->cloneAddressForTest(ref), c.want == "ssh"
                                                    ? "git@github.com:Octo/Repo.git"
                                                    : "https://github.com/Octo/Repo.git");
  }
  EXPECT_TRUE(gh.unexpectedCalls().empty());
  EXPECT_EQ(githubRemote("https", {"h", "o", "n", "", ""}), "https://github.com/o/n.git");
}

TEST(LifecycleTest, EventsWaitForStartupAndTheContextFollowsTheShell) {
  testing::TempDir tmp;
  auto app = App::NewApp(optionsFor(tmp.join("data")));
  ASSERT_TRUE(app);
  std::vector<std::string> seen;
  (*app)->setEventSink(
      [&](std::string_view name, const base::json::Value*) { seen.emplace_back(name); });
  // The app has a usable context even before the shell has called startup.
  EXPECT_FALSE((*app)->appContext().done());

  auto [shellCtx, cancelShell] = base::withCancel(base::Context::background());
  (*app)->startup(shellCtx);
  (*app)->startup(shellCtx);  // a second start only replaces the context
  // Cancelled after the second startup, so the app must be following the context it was given
  // last.
  cancelShell();
  EXPECT_TRUE((*app)->appContext().done());
  (*app)->shutdown(shellCtx);
  (*app)->shutdown(shellCtx);  // idempotent
  EXPECT_TRUE(seen.empty());   // the hooks themselves send no event
}

}  // namespace
}  // namespace tamberlow::app
