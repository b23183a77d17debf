// A new version that does not come up: a release of the real build, made by the test's release
// maker and installed by the application's updater from the loopback release host, is started
// as a desktop launcher starts it, through `current`. A version whose startup fails and one that
// crashes before its page loads both end on the previous version, which shows why; a version
// that confirms itself keeps `current`.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/app.h"
#include "app/software_update.h"
#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/update/linux/bridge.h"
#include "internal/update/linux/install.h"
#include "testing/temp_dir.h"
#include "testing/update_fakes.h"
#include "testing/update_native_fakes.h"
#include "testing/update_release.h"

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const base::Context kCtx = base::Context::background();
constexpr std::string_view kRolledBack = "The update to 0.2.0 did not start and was rolled back.";

std::string linkOf(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  return ec ? "" : target.string();
}

// An X display that takes connections and never answers them: a program that opens it waits
// there, before its window and page can come up.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int n = 6000 + ::getpid() % 3000; n < 9999 && number_ < 0; ++n) {
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!fd) break;
      // The abstract name X clients try first, so that no file is made in /tmp.
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) continue;
      if (::listen(fd.get(), 8) != 0) continue;
      listener_ = std::move(fd);
      number_ = n;
    }
  }
  std::string display() const { return ":" + std::to_string(number_); }
  bool ready() const { return number_ >= 0; }
  // The next client's connection, unanswered; none when no client came within `limit`.
  base::UniqueFd nextClient(std::chrono::milliseconds limit = 60s) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    return base::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Waits for the next client and keeps its connection open.
  bool waitForClient(std::chrono::milliseconds limit = 60s) {
    base::UniqueFd client = nextClient(limit);
    if (!client) return false;
    keep(std::move(client));
    return true;
  }
  void keep(base::UniqueFd client) { clients_.push_back(std::move(client)); }
  // The display goes away: no client connects any more, and those it kept lose their connection.
  void shutDown() {
    listener_.reset();
    clients_.clear();
  }

 private:
  base::UniqueFd listener_;
  int number_ = -1;
  std::vector<base::UniqueFd> clients_;
};

// The program started as a desktop launcher starts it (no arguments, nothing open but 0-2, the
// given environment, its standard error into `errorFile` when one is named); killed and reaped
// with the object unless waited for.
class Launched {
 public:
  Launched(const std::string& program, const std::vector<std::string>& env,
           const std::string& errorFile = {}) {
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int devNull = ::open("/dev/null", O_RDWR);
      ::dup2(devNull, STDIN_FILENO);
      if (!errorFile.empty()) {
        ::dup2(::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
      }
      ::close_range(3, ~0U, 0);
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~Launched() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Launches the program, calls `whileRunning` with its process (which may end it), and answers
// how it ended (Launched::wait).
int launch(const std::string& program, const std::vector<std::string>& env,
           const std::function<void(pid_t)>& whileRunning = {}, const std::string& errorFile = {}) {
  Launched launched(program, env, errorFile);
  if (whileRunning) whileRunning(launched.pid());
  return launched.wait();
}

// The running build's install with its next build (the same program, version "0.2.0") installed
// by the application's updater and on trial; made once, and copied for each test.
struct Installed {
  testing::TempDir tmp;
  std::string root = tmp.join("installed");
  std::string running = std::string(currentBuild());
  std::string next = std::to_string(std::stoull(running) + 1);
};

const Installed& installedOnce() {
  static Installed* made = [] {
    auto* in = new Installed();
    testing::UpdateTestWorld& world = testing::updateTestWorld();
    testing::ReleaseServer& server = *world.server;
    fs::copy(TAMBERLOW_INSTALLED_RELEASE, in->root,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const std::string& d : {in->root, in->root + "/versions"}) {
      fs::permissions(d, fs::perms(0755));
    }
    const std::string runningTree = in->root + "/versions/" + in->running;
    ::setenv("XZ_OPT", "-0", 1);
    testing::makeRelease({.tree = runningTree,
                          .site = server.site() + "/api",
                          .baseURL = server.url("/api/"),
                          .key = &world.key,
                          .version = "0.2.0",
                          .build = in->next,
                          .platform = update::native::platformName()});

    AppOptions o;
    o.environment = {"TAMBERLOW_DATA_DIR=" + in->tmp.join("installing"),
                     "HOME=" + in->tmp.join("home")};
    o.releaseUpdates =
        ReleaseUpdates{.settings = {.buildType = "production",
                                    .releaseHost = "127.0.0.1:" + std::to_string(server.port()),
                                    .publicKey = world.key.publicKeyLine},
                       .executable = runningTree + "/bin/tamberlow",
                       .uid = ::getuid(),
                       .https = {.caFile = server.caFile(), .noProxy = true}};
    std::unique_ptr<App> app = std::move(App::NewApp(std::move(o)).value());
    std::atomic<int> quits{0};
    auto mainThread = std::make_shared<testing::TestMainThread>();
    app->setWindowServices(mainThread, [&] { ++quits; });
    app->startup(kCtx);
    app->domReady(kCtx);
    auto waitFor = [&](const std::function<bool(const SoftwareUpdateStatus&)>& pred) {
      for (int i = 0; i < 60000; ++i) {
        if (pred(app->softwareUpdate().GetUpdateStatus())) return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    auto state = [&](std::string_view s) {
      return [s](const SoftwareUpdateStatus& st) { return st.State == s || st.State == "failed"; };
    };
    // The check at start finds the release; its offer waits for the choice.
    EXPECT_TRUE(waitFor(state("available"))) << app->softwareUpdate().GetUpdateStatus().State;
    EXPECT_TRUE(app->softwareUpdate().InstallUpdate());
    EXPECT_TRUE(waitFor(state("ready"))) << app->softwareUpdate().GetUpdateStatus().Error;
    EXPECT_TRUE(app->softwareUpdate().InstallUpdate());
    for (int i = 0; i < 60000 && quits == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quits, 1) << app->softwareUpdate().GetUpdateStatus().Error;
    app->shutdown(kCtx);
    app.reset();
    update::native::configureBridge(nullptr, nullptr);
    // The updater's worker, asked to stop at shutdown, removes its staging folder on its way
    // out; the install is copied only once that is done.
    auto staging = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(in->root + "/versions", ec)) {
        if (e.path().filename().string().starts_with(".staging-")) return true;
      }
      return false;
    };
    for (int i = 0; i < 60000 && staging(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(staging()) << "the updater's staging folder is still there";
    return in;
  }();
  return *made;
}

// A copy of the install as the updater left it, before the new version's first start.
struct Install {
  explicit Install(const std::string& name) {
    const Installed& in = installedOnce();
    running = in.running;
    next = in.next;
    root = tmp.join(name);
    fs::copy(in.root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const std::string& d : {root, root + "/versions"}) fs::permissions(d, fs::perms(0755));
    fs::create_directories(tmp.join("home"));
    testing::writeFile(tmp.join("not-a-folder"), "");
  }
  std::string program(const std::string& build) const {
    return root + "/versions/" + build + "/bin/tamberlow";
  }
  std::string current() const { return root + "/current/bin/tamberlow"; }
  // Its startup fails: the data folder cannot be made.
  std::vector<std::string> failingStartup() const {
    return {"HOME=" + tmp.join("home"), "TAMBERLOW_DATA_DIR=" + tmp.join("not-a-folder"),
            "PATH=/usr/bin:/bin"};
  }
  // Its startup runs over the data folder `data`, and its window cannot start (no display).
  std::vector<std::string> withoutDisplay(const std::string& data) const {
    return {"HOME=" + tmp.join("home"), "TAMBERLOW_DATA_DIR=" + data, "PATH=/usr/bin:/bin"};
  }
  // Its startup runs, and its window waits for a display that never answers.
  std::vector<std::string> silentDisplay(const SilentDisplay& d) const {
    return {"HOME=" + tmp.join("home"), "TAMBERLOW_DATA_DIR=" + tmp.join("data"),
            "PATH=/usr/bin:/bin",       "DISPLAY=" + d.display(),
            "GDK_BACKEND=x11",          "NO_AT_BRIDGE=1"};
  }
  // What the version at `build` shows in Settings once its page has loaded (over the data
  // folder `data`, by default one of its own).
  SoftwareUpdateStatus settingsOf(const std::string& build, std::string data = {}) const {
    if (data.empty()) data = tmp.join("settings");
    AppOptions o;
    o.environment = {"TAMBERLOW_DATA_DIR=" + data, "HOME=" + tmp.join("home")};
    o.updateAdapter = std::make_shared<testing::FakeUpdateAdapter>();
    o.releaseUpdates = ReleaseUpdates{
        .settings = {.buildType = "production"}, .executable = program(build), .uid = ::getuid()};
    std::unique_ptr<App> app = std::move(App::NewApp(std::move(o)).value());
    app->startup(kCtx);
    app->domReady(kCtx);
    SoftwareUpdateStatus s = app->softwareUpdate().GetUpdateStatus();
    app->shutdown(kCtx);
    return s;
  }

  testing::TempDir tmp;
  std::string root, running, next;
};

void expectRolledBack(const Install& in) {
  EXPECT_EQ(linkOf(in.root + "/current"), "versions/" + in.running);
  EXPECT_FALSE(update::native::readTrial(in.root));
  EXPECT_TRUE(fs::exists(in.program(in.next))) << "the version given up stays for the next update";
  SoftwareUpdateStatus s = in.settingsOf(in.running);
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Error, kRolledBack);
  EXPECT_TRUE(s.ErrorVisible);
  // Shown once: the next start checks as usual.
  s = in.settingsOf(in.running);
  EXPECT_NE(s.State, "failed");
  EXPECT_EQ(s.Error, "");
}

TEST(UpdateRollbackTest, AVersionWhoseStartupFailsGivesWayAtItsNextStart) {
  Install in("startup-fails");
  ASSERT_EQ(linkOf(in.root + "/current"), "versions/" + in.next);
  ASSERT_TRUE(update::native::readTrial(in.root));
  // The relaunch into it, which fails; the version stays current for one more start.
  EXPECT_EQ(launch(in.program(in.next), in.failingStartup()), 1);
  EXPECT_TRUE(update::native::readTrial(in.root)->started);
  EXPECT_EQ(linkOf(in.root + "/current"), "versions/" + in.next);
  // The next start through current puts the previous version back and runs it (which fails
  // here too, in the same environment).
  EXPECT_EQ(launch(in.current(), in.failingStartup()), 1);
  expectRolledBack(in);
}

TEST(UpdateRollbackTest, AVersionThatCrashesBeforeItsPageLoadsGivesWayAtItsNextStart) {
  SilentDisplay display;
  ASSERT_TRUE(display.ready());
  Install in("crashes");
  int status = launch(in.program(in.next), in.silentDisplay(display), [&](pid_t pid) {
    EXPECT_TRUE(display.waitForClient());
    ::kill(pid, SIGSEGV);
  });
  EXPECT_EQ(status, 128 + SIGSEGV);
  EXPECT_TRUE(update::native::readTrial(in.root)->started);
  // The next start: the previous version runs in its place, up to its window.
  std::string ran;
  launch(in.current(), in.silentDisplay(display), [&](pid_t pid) {
    EXPECT_TRUE(display.waitForClient());
    ran = linkOf("/proc/" + std::to_string(pid) + "/exe");
    ::kill(pid, SIGKILL);
  });
  EXPECT_EQ(ran, in.program(in.running));
  expectRolledBack(in);
}

// A migration this build does not know, as a newer version's store has.
constexpr std::string_view kNewerMigration = "999_from_a_newer_version.sql";

// Runs the statement on the SQLite file and answers the first column of its rows.
std::vector<std::string> sqliteRows(const std::string& file, const std::string& statement) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  int rc = SQLITE_ROW;
  while (stmt != nullptr && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return rows;
}

// The store as a newer version leaves it: a migration this build does not know.
void migrateAsANewerVersion(const std::string& store) {
  sqliteRows(store, "INSERT INTO schema_migrations (version, applied_at) VALUES ('" +
                        std::string(kNewerMigration) + "', '2026-12-16T00:00:00Z')");
}

bool knowsNewerMigration(const std::string& store) {
  return !sqliteRows(store, "SELECT version FROM schema_migrations WHERE version = '" +
                                std::string(kNewerMigration) + "'")
              .empty();
}

TEST(UpdateRollbackTest, AVersionThatMigratedTheStoreGivesWayWithTheStoreAsItWas) {
  Install in("migrated");
  const std::string data = in.tmp.join("data");
  const std::string store = data + "/database/tamberlow.db";
  const std::string copy = store + ".before-update-0.2.0";
  // No display: the program opens (and migrates) its store, then its window cannot start.
  const std::vector<std::string> env = {"HOME=" + in.tmp.join("home"), "TAMBERLOW_DATA_DIR=" + data,
                                        "PATH=/usr/bin:/bin"};
  // The reviewer's store, as the running version left it.
  in.settingsOf(in.running, data);
  ASSERT_TRUE(fs::exists(store));

  // The new version's first start keeps a copy before it opens the store, opens and migrates it
  // (the test adds the migration a newer version would), and fails before its page loads.
  const std::string firstOutput = in.tmp.join("first-start.err");
  EXPECT_EQ(launch(in.program(in.next), env, {}, firstOutput), 1);
  migrateAsANewerVersion(store);
  std::optional<update::native::Trial> trial = update::native::readTrial(in.root);
  ASSERT_TRUE(trial);
  EXPECT_TRUE(trial->started);
  EXPECT_EQ(trial->dataFolder, data);
  EXPECT_EQ(trial->storeCopy, copy);
  EXPECT_TRUE(fs::exists(copy)) << base::readFile(firstOutput).value_or("");
  EXPECT_FALSE(knowsNewerMigration(copy));

  // The next start: the previous version runs in its place over the store as it was, and gets
  // past opening it (to its window, which cannot start here).
  const std::string output = in.tmp.join("fallback.err");
  EXPECT_EQ(launch(in.current(), env, {}, output), 1);
  std::string said = base::readFile(output).value_or("");
  EXPECT_EQ(said.find("newer version"), std::string::npos) << said;
  EXPECT_NE(said.find("display"), std::string::npos) << said;
  EXPECT_FALSE(knowsNewerMigration(store));
  EXPECT_FALSE(fs::exists(copy));
  const std::string aside = store + ".from-0.2.0";
  ASSERT_TRUE(fs::exists(aside)) << "the newer store is kept";
  EXPECT_TRUE(knowsNewerMigration(aside));
  base::Expected<std::string> record = base::readFile(in.root + "/.update-rollback");
  ASSERT_TRUE(record);
  EXPECT_NE(record->find("kept as " + aside), std::string::npos) << *record;
  expectRolledBack(in);
  // The previous version comes up over it: its page loads.
  EXPECT_NE(in.settingsOf(in.running, data).State, "failed");
  EXPECT_TRUE(fs::exists(aside));
}

TEST(UpdateRollbackTest, AStartWhileTheFirstWindowComesUpLeavesTheTrialAlone) {
  SilentDisplay display;
  ASSERT_TRUE(display.ready());
  Install in("double-start");
  // The first start waits for its window; a second start meanwhile (here one whose startup
  // fails) is not a failed start of the version.
  int status = launch(in.program(in.next), in.silentDisplay(display), [&](pid_t pid) {
    EXPECT_TRUE(display.waitForClient());
    EXPECT_EQ(launch(in.current(), in.failingStartup()), 1);
    EXPECT_EQ(linkOf(in.root + "/current"), "versions/" + in.next);
    EXPECT_TRUE(update::native::readTrial(in.root)->started);
    EXPECT_FALSE(update::native::rolledBackVersion({in.root, in.running}));
    ::kill(pid, SIGSEGV);
  });
  EXPECT_EQ(status, 128 + SIGSEGV);
  // The first start has ended without its page: the next start gives up on the version.
  EXPECT_EQ(launch(in.current(), in.failingStartup()), 1);
  expectRolledBack(in);
}

// Two starts of the new version at once (a double launch), without a session bus: the first is
// past its supervision and waits for its display when the second reaches the data folder; the
// second then waits for its window, and the first finds the folder held and ends. The second is
// the start the trial counts: it keeps the copy of the store, and as it never comes up, the next
// start gives way to the previous version with the store as it was.
TEST(UpdateRollbackTest, OfTwoStartsAtOnceTheOneThatHoldsTheDataFolderCounts) {
  SilentDisplay firstDisplay;
  SilentDisplay secondDisplay;
  ASSERT_TRUE(firstDisplay.ready() && secondDisplay.ready());
  Install in("two-starts");
  const std::string data = in.tmp.join("data");
  const std::string store = data + "/database/tamberlow.db";
  const std::string copy = store + ".before-update-0.2.0";
  in.settingsOf(in.running, data);

  const std::string firstOutput = in.tmp.join("first.err");
  Launched first(in.current(), in.silentDisplay(firstDisplay), firstOutput);
  base::UniqueFd waiting = firstDisplay.nextClient();
  ASSERT_TRUE(waiting) << "the first start did not reach its display";
  firstDisplay.keep(std::move(waiting));
  ASSERT_EQ(update::native::readTrial(in.root)->startedBy, first.pid());

  // The second start's display turns it away until it holds the data folder (the window's
  // instance cannot be claimed, the data folder's lock decides), and then keeps it waiting for
  // its window. While a client waits for its display, neither start moves.
  Launched second(in.current(), in.silentDisplay(secondDisplay), in.tmp.join("second.err"));
  for (bool holds = false; !holds;) {
    base::UniqueFd client = secondDisplay.nextClient();
    ASSERT_TRUE(client) << "the second start did not reach its window";
    base::Expected<base::UniqueFd> probe = lockDataFolder(data);
    ASSERT_TRUE(probe || base::is(probe.error(), ErrDataFolderInUse)) << probe.error().text();
    holds = !probe;
    if (holds) secondDisplay.keep(std::move(client));
  }

  // The first start goes on without a display, and finds the data folder held.
  firstDisplay.shutDown();
  EXPECT_EQ(first.wait(), 1);
  std::string said = base::readFile(firstOutput).value_or("");
  EXPECT_NE(said.find("already using the data folder"), std::string::npos) << said;
  std::optional<update::native::Trial> trial = update::native::readTrial(in.root);
  ASSERT_TRUE(trial);
  EXPECT_TRUE(trial->started);
  EXPECT_EQ(trial->startedBy, second.pid());
  EXPECT_EQ(trial->dataFolder, data);
  EXPECT_EQ(trial->storeCopy, copy);
  EXPECT_TRUE(fs::exists(copy));

  // The second start never comes up, after it migrated the store as a newer version would.
  ::kill(second.pid(), SIGSEGV);
  EXPECT_EQ(second.wait(), 128 + SIGSEGV);
  migrateAsANewerVersion(store);
  EXPECT_EQ(launch(in.current(), in.withoutDisplay(data)), 1);
  EXPECT_FALSE(knowsNewerMigration(store));
  EXPECT_TRUE(fs::exists(store + ".from-0.2.0"));
  expectRolledBack(in);
}

TEST(UpdateRollbackTest, AVersionThatComesUpRemovesTheCopyOfTheStore) {
  Install in("copy-removed");
  const std::string data = in.tmp.join("data");
  const std::string copy = data + "/database/tamberlow.db.before-update-0.2.0";
  in.settingsOf(in.running, data);
  // Its first start keeps the copy (its window cannot start here), and its page then loads.
  EXPECT_EQ(launch(in.program(in.next), {"HOME=" + in.tmp.join("home"),
                                         "TAMBERLOW_DATA_DIR=" + data, "PATH=/usr/bin:/bin"}),
            1);
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_NE(in.settingsOf(in.next, data).State, "failed");
  EXPECT_FALSE(update::native::readTrial(in.root));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(data + "/database/tamberlow.db"));
}

// A start while another process holds the data folder (a window of the previous version that is
// still closing) ends as "already running" and does not count for the trial: the next start,
// with the folder free, is the version's first; it keeps the copy of the store, and the version
// stays current once its page has loaded.
TEST(UpdateRollbackTest, AStartRefusedTheDataFolderLeavesTheTrialAsItWas) {
  Install in("folder-held");
  const std::string data = in.tmp.join("data");
  const std::string copy = data + "/database/tamberlow.db.before-update-0.2.0";
  in.settingsOf(in.running, data);
  const std::vector<std::string> env = in.withoutDisplay(data);
  {
    base::UniqueFd held = lockDataFolder(data).value();
    const std::string output = in.tmp.join("refused.err");
    EXPECT_EQ(launch(in.current(), env, {}, output), 1);
    std::string said = base::readFile(output).value_or("");
    EXPECT_NE(said.find("already using the data folder"), std::string::npos) << said;
    std::optional<update::native::Trial> trial = update::native::readTrial(in.root);
    ASSERT_TRUE(trial);
    EXPECT_FALSE(trial->started);
    EXPECT_EQ(trial->startedBy, 0);
    EXPECT_EQ(trial->storeCopy, "");
    EXPECT_FALSE(fs::exists(copy));
  }
  // The folder is free: this start counts (its window cannot start here), and it is not taken
  // for the second start of a version that did not come up.
  EXPECT_EQ(launch(in.current(), env), 1);
  EXPECT_EQ(linkOf(in.root + "/current"), "versions/" + in.next);
  EXPECT_FALSE(update::native::rolledBackVersion({in.root, in.running}));
  std::optional<update::native::Trial> trial = update::native::readTrial(in.root);
  ASSERT_TRUE(trial);
  EXPECT_TRUE(trial->started);
  EXPECT_EQ(trial->storeCopy, copy);
  EXPECT_TRUE(fs::exists(copy));
  // Its page loads: it stays current and the copy goes.
  EXPECT_NE(in.settingsOf(in.next, data).State, "failed");
  EXPECT_FALSE(update::native::readTrial(in.root));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(linkOf(in.root + "/current"), "versions/" + in.next);
}

// A trial that ends without a confirmation and without a rollback takes its copy of the store
// with it: the version given up by hand (current pointed back at the previous version) or its
// fallback gone.
TEST(UpdateRollbackTest, ATrialThatEndsOtherwiseTakesItsCopyOfTheStore) {
  struct Row {
    std::string name;
    // Ends the trial as the row says; answers the program started next.
    std::function<std::string(Install&)> end;
    bool fallbackCurrent;  // current names the previous version afterwards
  };
  const std::vector<Row> rows = {
      {"given up by hand",
       [](Install& in) {
         fs::remove(in.root + "/current");
         fs::create_directory_symlink("versions/" + in.running, in.root + "/current");
         return in.current();
       },
       true},
      {"its fallback is gone",
       [](Install& in) {
         fs::remove_all(in.root + "/versions/" + in.running);
         return in.current();
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Install in("ended-" + std::to_string(&row - rows.data()));
    const std::string data = in.tmp.join("data");
    const std::string store = data + "/database/tamberlow.db";
    const std::string copy = store + ".before-update-0.2.0";
    in.settingsOf(in.running, data);
    // The version's first start keeps the copy (its window cannot start here).
    EXPECT_EQ(launch(in.program(in.next), in.withoutDisplay(data)), 1);
    ASSERT_TRUE(fs::exists(copy));
    ASSERT_EQ(update::native::readTrial(in.root)->storeCopy, copy);

    EXPECT_EQ(launch(row.end(in), in.withoutDisplay(data)), 1);
    EXPECT_FALSE(update::native::readTrial(in.root));
    EXPECT_FALSE(fs::exists(copy)) << "the copy stays behind";
    EXPECT_TRUE(fs::exists(store));
    EXPECT_EQ(linkOf(in.root + "/current"),
              "versions/" + (row.fallbackCurrent ? in.running : in.next));
    EXPECT_FALSE(update::native::rolledBackVersion({in.root, in.running}));
  }
}

// A copy of the store cut short (a crash while it was written) is removed by the next start
// over that data folder; files that only look like one stay.
TEST(UpdateRollbackTest, AStartRemovesACopyOfTheStoreCutShort) {
  Install in("cut-short");
  const std::string data = in.tmp.join("data");
  const std::string folder = data + "/database/";
  in.settingsOf(in.running, data);
  const std::string partial = folder + "tamberlow.db.before-update-0.2.0.tmp-0123456789abcdef";
  testing::writeFile(partial, "the first pages of a copy");
  const std::vector<std::string> others = {
      folder + "tamberlow.db.from-0.2.0",
      folder + "tamberlow.db.before-update-0.2.0",
      folder + "tamberlow.db.before-update-0.2.0.tmp-not-an-id",
      folder + "notes.db.before-update-0.2.0.tmp-0123456789abcdef",
  };
  for (const std::string& other : others) testing::writeFile(other, "not a partial copy");
  // Any start that holds the folder: here the version that is not on trial, by its own path.
  EXPECT_EQ(launch(in.program(in.running), in.withoutDisplay(data)), 1);
  EXPECT_FALSE(fs::exists(partial));
  for (const std::string& other : others) EXPECT_TRUE(fs::exists(other)) << other;
}

// A data folder of the test's, resolved as the application resolves it.
domain::AppPaths dataFolderAt(const std::string& root) {
  return appdata::Resolve(appdata::inputsFrom({"TAMBERLOW_DATA_DIR=" + root}, "")).value();
}

// A store of this build's schema, with one setting to tell it from others.
void makeStore(const domain::AppPaths& paths, const std::string& channel) {
  std::unique_ptr<persistence::Store> store = persistence::Store::Open(paths.Database).value();
  ASSERT_TRUE(
      store->SetSettingJSON(kCtx, persistence::SettingUpdateChannel, base::json::Value(channel)));
  ASSERT_TRUE(store->Close());
}

std::string channelIn(const std::string& file) {
  std::vector<std::string> rows =
      sqliteRows(file, "SELECT CAST(value_json AS TEXT) FROM settings WHERE key = '" +
                           std::string(persistence::SettingUpdateChannel) + "'");
  return rows.empty() ? "" : rows.front();
}

// The copy as the start that holds the data folder makes it.
base::Expected<std::string> keepHolding(const domain::AppPaths& paths) {
  base::Expected<base::UniqueFd> held = lockDataFolder(paths.Root);
  if (!held) return base::fail(held.error());
  return keepStoreBeforeUpdate(paths, "0.2.0", *held);
}

TEST(StoreBeforeUpdate, TheCopyIsTheStoreAsItWasAndGoesBackInItsPlace) {
  testing::TempDir tmp;
  const domain::AppPaths paths = dataFolderAt(tmp.join("data"));
  const std::string copy = paths.Database + ".before-update-0.2.0";
  makeStore(paths, "stable");

  base::Expected<std::string> kept = keepHolding(paths);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, copy);
  EXPECT_EQ(channelIn(copy), "\"stable\"");
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base::dirName(paths.Database))) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"tamberlow.db", "tamberlow.db.before-update-0.2.0"}))
      << "no temporary file is left";

  // The version on trial changes the store and leaves its journal beside it.
  makeStore(paths, "beta");
  migrateAsANewerVersion(paths.Database);
  testing::writeFile(paths.Database + "-wal", "the newer store's journal");
  testing::writeFile(paths.Database + "-shm", "the newer store's index");

  base::Expected<std::string> restored = restoreStoreBeforeUpdate(paths.Root, copy, "0.2.0");
  ASSERT_TRUE(restored) << restored.error().text();
  const std::string aside = paths.Database + ".from-0.2.0";
  EXPECT_NE(restored->find("kept as " + aside), std::string::npos) << *restored;
  EXPECT_EQ(names(), (std::vector<std::string>{"tamberlow.db", "tamberlow.db.from-0.2.0",
                                               "tamberlow.db.from-0.2.0-shm",
                                               "tamberlow.db.from-0.2.0-wal"}));
  EXPECT_EQ(base::readFile(aside + "-wal").value(), "the newer store's journal");
  EXPECT_EQ(base::readFile(aside + "-shm").value(), "the newer store's index");
  EXPECT_EQ(channelIn(paths.Database), "\"stable\"");
  EXPECT_TRUE(persistence::Store::Open(paths.Database)) << "this build reads the store again";
  // Nothing left to put back.
  EXPECT_EQ(restoreStoreBeforeUpdate(paths.Root, copy, "0.2.0").value(), "");

  // A second rollback of the same version keeps the first one's store too.
  ASSERT_TRUE(keepHolding(paths));
  restored = restoreStoreBeforeUpdate(paths.Root, copy, "0.2.0");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_TRUE(fs::exists(aside + "-2"));
  EXPECT_TRUE(fs::exists(aside));
}

TEST(StoreBeforeUpdate, WhatIsLeftAlone) {
  testing::TempDir tmp;
  {
    // The first start ever: there is no store to copy, and nothing is made.
    const domain::AppPaths paths =
        appdata::Paths(appdata::inputsFrom({"TAMBERLOW_DATA_DIR=" + tmp.join("new")}, "")).value();
    EXPECT_EQ(keepStoreBeforeUpdate(paths, "0.2.0", base::UniqueFd()).value(), "");
    EXPECT_FALSE(fs::exists(tmp.join("new")));
  }
  const domain::AppPaths paths = dataFolderAt(tmp.join("data"));
  const std::string copy = paths.Database + ".before-update-0.2.0";
  makeStore(paths, "stable");
  {
    // Another process holds the data folder: neither a copy nor a restore. A descriptor of the
    // lock file that does not hold the lock, or none, makes no copy either.
    base::UniqueFd held = lockDataFolder(paths.Root).value();
    const std::string lockFile = paths.Root + "/" + std::string(DataFolderLockName);
    base::UniqueFd unheld(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(unheld);
    EXPECT_FALSE(keepStoreBeforeUpdate(paths, "0.2.0", unheld));
    EXPECT_FALSE(keepStoreBeforeUpdate(paths, "0.2.0", base::UniqueFd()));
    EXPECT_FALSE(fs::exists(copy));
  }
  {
    // The lock of another data folder is not this one's.
    const domain::AppPaths other = dataFolderAt(tmp.join("other"));
    base::UniqueFd held = lockDataFolder(other.Root).value();
    EXPECT_FALSE(keepStoreBeforeUpdate(paths, "0.2.0", held));
    EXPECT_FALSE(fs::exists(copy));
  }
  ASSERT_TRUE(keepHolding(paths));
  makeStore(paths, "beta");
  {
    base::UniqueFd held = lockDataFolder(paths.Root).value();
    EXPECT_FALSE(restoreStoreBeforeUpdate(paths.Root, copy, "0.2.0"));
    EXPECT_EQ(channelIn(paths.Database), "\"beta\"");
    EXPECT_TRUE(fs::exists(copy));
  }
  // A record naming a file that is not a copy of this data folder's store moves nothing, and
  // its discard removes nothing.
  testing::writeFile(tmp.join("elsewhere"), "not the store");
  for (const std::string& other :
       {tmp.join("elsewhere"), paths.Database + ".before-update-x/y", paths.Database}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(restoreStoreBeforeUpdate(paths.Root, other, "0.2.0"));
    discardStoreBeforeUpdate(paths.Root, other);
  }
  EXPECT_TRUE(fs::exists(tmp.join("elsewhere")));
  EXPECT_EQ(channelIn(paths.Database), "\"beta\"");
  // The confirmation's discard removes the copy.
  discardStoreBeforeUpdate(paths.Root, copy);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(paths.Database));
}

TEST(UpdateRollbackTest, AVersionThatConfirmsItselfStaysCurrent) {
  Install in("confirms");
  // Its first start, up to its page: it confirms itself.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string arg0 = in.program(in.next);
    char* argv[] = {arg0.data(), nullptr};
    ::_exit(update::native::superviseTrialAtStart(arg0, ::getuid(), argv, in.tmp.join("settings"))
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(update::native::readTrial(in.root)->started);
  SoftwareUpdateStatus s = in.settingsOf(in.next);
  EXPECT_NE(s.State, "failed");
  EXPECT_FALSE(update::native::readTrial(in.root));
  // Later starts that fail are its own: it stays current.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(launch(in.current(), in.failingStartup()), 1);
  EXPECT_EQ(linkOf(in.root + "/current"), "versions/" + in.next);
  EXPECT_FALSE(update::native::rolledBackVersion({in.root, in.running}));
}

}  // namespace
}  // namespace tamberlow::app
