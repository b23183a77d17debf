// The desktop start under a (virtual) display: the dialog of each failed start, read from the
// real dialog, with the failing file left byte for byte as it was; a second start over the
// data folder of a running window (the real executable), with and without a session bus; and
// what a start in a fresh home leaves there.
//
// Run under xvfb-run, once inside dbus-run-session and once (the NoSessionBus tests) with the
// session bus address pointing nowhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop.h"
#include "internal/base/files.h"
#include "internal/persistence/store.h"
#include "testing/temp_dir.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool
#undef None

extern char** environ;

namespace tamberlow::app {
namespace {

using namespace std::chrono_literals;

// A private home and data folder for one start, in the process environment (the start reads it
// from there, as the executable does).
class StartEnvironment {
 public:
  StartEnvironment() {
    setenv("HOME", tmp_.join("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", tmp_.join("home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", tmp_.join("home/.local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", tmp_.join("home/.cache").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("TAMBERLOW_DATA_DIR", data().c_str(), 1);
  }
  ~StartEnvironment() { unsetenv("TAMBERLOW_DATA_DIR"); }
  std::string data() const { return tmp_.join("data"); }
  std::string join(const std::string& rel) const { return tmp_.join(rel); }
  void useDataFolder(const std::string& path) { setenv("TAMBERLOW_DATA_DIR", path.c_str(), 1); }

 private:
  testing::TempDir tmp_;
};

struct Start {
  int status = -1;
  std::vector<std::vector<std::string>> dialogs;  // the texts of each dialog shown
  int widestMapped = 0;  // the widest top-level window mapped on the screen meanwhile
};

// Watches the screen from a connection of its own for top-level windows being mapped, and
// notes the widest: the main window is at least 1024 pixels wide, a dialog far less.
class MapWatch {
 public:
  MapWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (XPending(display_) > 0) {
          // Sizes from the events themselves: a request about a window already gone would be
          // an X error.
          XEvent e;
          XNextEvent(display_, &e);
          if (e.type == CreateNotify) widths_[e.xcreatewindow.window] = e.xcreatewindow.width;
          if (e.type == ConfigureNotify) widths_[e.xconfigure.window] = e.xconfigure.width;
          if (e.type == MapNotify && widths_.contains(e.xmap.window)) {
            widest_ = std::max(widest_.load(), widths_[e.xmap.window]);
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~MapWatch() { finish(); }
  bool ready() const { return display_ != nullptr; }
  int finish() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    return widest_;
  }

 private:
  Display* display_;
  std::atomic<bool> stop_{false};
  std::atomic<int> widest_{0};
  std::map<Window, int> widths_;  // the watching thread's
  std::thread thread_;
};

Start startInProcess() {
  Start s;
  LaunchHooks hooks;
  MapWatch watch;
  EXPECT_TRUE(watch.ready());
  hooks.dialogObserver = [&](const std::vector<std::string>& texts) { s.dialogs.push_back(texts); };
  char name[] = "tamberlow";
  char* argv[] = {name, nullptr};
  s.status = launchDesktop(argv, hooks);
  s.widestMapped = watch.finish();
  return s;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + "\n";
  return out;
}

std::string bytesOf(const std::string& path) {
  return base::readFile(path).value_or("<unreadable>");
}

// Each failed start writes its line, shows one dialog that names the file or folder and what
// to do, ends with 1, and changes no byte of the file at fault.
TEST(StartupFailureDialog, NamesTheFileSaysWhatIsWrongAndLeavesItUntouched) {
  struct Case {
    std::string name;
    // Makes the fault; answers the file whose bytes must not change and the path the dialog names.
    std::function<std::pair<std::string, std::string>(StartEnvironment&)> make;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a data folder that cannot be made",
       [](StartEnvironment& env) {
         std::string file = env.join("occupied");
         testing::writeFile(file, "a file where the data folder belongs\n");
         env.useDataFolder(file);
         return std::pair{file, file};
       },
       {"Tamberlow cannot write to its data folder.", "cannot be created or written to",
        "TAMBERLOW_DATA_DIR"}},
      {"a store that is not a database",
       [](StartEnvironment& env) {
         std::string db = env.data() + "/database/tamberlow.db";
         testing::writeFile(db, std::string(2048, 'z') + "\nsomething else entirely\n");
         return std::pair{db, db};
       },
       {"Tamberlow's database file is not a database.", "It was left untouched."}},
      {"a store from a newer version",
       [](StartEnvironment& env) {
         std::string db = env.data() + "/database/tamberlow.db";
         {
           auto store = persistence::Store::Open(db);
           EXPECT_TRUE(store);
         }
         // A later version's migration, as its store would hold it.
         sqlite3* raw = nullptr;
         EXPECT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
         EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO schema_migrations VALUES ('200_later.sql', 'x')",
                                nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(raw);
         return std::pair{db, db};
       },
       {"written by a newer version of Tamberlow", "It was left untouched."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartEnvironment env;
    auto [file, named] = c.make(env);
    std::string before = bytesOf(file);
    Start s = startInProcess();
    EXPECT_EQ(s.status, 1);
    // The window is made while the start is checked, and never shown when it fails.
    EXPECT_LT(s.widestMapped, 1024);
    ASSERT_EQ(s.dialogs.size(), 1u);
    std::string text = joined(s.dialogs[0]);
    EXPECT_NE(text.find("Tamberlow cannot start"), std::string::npos) << text;
    EXPECT_NE(text.find(named), std::string::npos) << text;
    for (const std::string& w : c.want)
      EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    EXPECT_EQ(bytesOf(file), before);
  }
}

// ---- a running window: the real executable --------------------------------------------------

// The executable in the test's environment; its standard error into `errorFile` when one is
// named.
pid_t spawnExecutable(const std::string& errorFile = {}) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(TAMBERLOW_EXECUTABLE), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errorFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  EXPECT_EQ(posix_spawn(&pid, TAMBERLOW_EXECUTABLE, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int endProcess(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Windows come and go while the test lists them (the App's own start, a dialog closing): a
// request about a window destroyed meanwhile fails with BadWindow, which Xlib's default handler
// answers by ending the test process. Such a window simply is not listed.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The top-level windows titled "Tamberlow" that are on screen.
std::vector<Window> viewableWindows(Display* display) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(display), parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) && title != nullptr) {
      XWindowAttributes attrs;
      if (std::strcmp(title, "Tamberlow") == 0 &&
          XGetWindowAttributes(display, children[i], &attrs) && attrs.map_state == IsViewable) {
        out.push_back(children[i]);
      }
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return out;
}

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

class RunningWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    XSetErrorHandler(ignoreXError);
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no display: run under xvfb-run";
    first_ = spawnExecutable();
    ASSERT_TRUE(waitFor([&] { return viewableWindows(display_).size() == 1; }, 60s))
        << "the first window did not open";
  }
  void TearDown() override {
    if (first_ > 0) {
      EXPECT_EQ(endProcess(first_), 0);
    }
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  StartEnvironment env_;
  Display* display_ = nullptr;
  pid_t first_ = -1;
};

// With a session bus, a second start over the same data folder hands over: the running
// window is shown again (here after the test took it off screen) and the second start ends
// with 0, without a second window (a dialog would keep it from ending).
TEST_F(RunningWindow, SecondStartPresentsTheRunningWindowAndEndsWithZero) {
  std::vector<Window> windows = viewableWindows(display_);
  ASSERT_EQ(windows.size(), 1u);
  XUnmapWindow(display_, windows[0]);
  XSync(display_, False);
  ASSERT_TRUE(waitFor([&] { return viewableWindows(display_).empty(); }, 10s));

  // The second start is the real executable too: its own connection to the bus.
  const std::string errors = env_.join("second-start.err");
  pid_t second = spawnExecutable(errors);
  int status = -1;
  ASSERT_TRUE(waitFor(
      [&] {
        int st = 0;
        if (::waitpid(second, &st, WNOHANG) != second) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      30s))
      << "the second start did not end";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(bytesOf(errors), "") << "the hand-over is quiet";
  EXPECT_TRUE(waitFor([&] { return viewableWindows(display_).size() == 1; }, 20s))
      << "the running window was not presented";
  EXPECT_EQ(viewableWindows(display_), windows);
  EXPECT_EQ(::kill(first_, 0), 0) << "the running window ended";
}

// Without a session bus nothing can be handed over: the second start says in a dialog that
// Tamberlow is already running with this data folder and ends with 1; the first keeps running.
TEST_F(RunningWindow, NoSessionBusSecondStartSaysItIsAlreadyRunning) {
  Start second = startInProcess();
  EXPECT_EQ(second.status, 1);
  ASSERT_EQ(second.dialogs.size(), 1u);
  std::string text = joined(second.dialogs[0]);
  EXPECT_NE(text.find("Tamberlow is already running with this data folder."), std::string::npos)
      << text;
  EXPECT_NE(text.find(env_.data()), std::string::npos) << text;
  EXPECT_EQ(viewableWindows(display_).size(), 1u);
  EXPECT_EQ(::kill(first_, 0), 0) << "the running window ended";
}

// Whether the store has the setting `key`, read without taking the store from the process that
// holds it.
bool storeHasSetting(const std::string& db, const std::string& key) {
  sqlite3* raw = nullptr;
  bool found = false;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(raw, 1000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT 1 FROM settings WHERE key = ?1", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(raw);
  return found;
}

// A start in a fresh home over the default data folder: once its page has loaded (the web view's
// disk cache made for it) and the environment check is kept in the store, and the window has
// closed, nothing is left in the home but the data folder. The web view's data and cache are in
// it.
TEST(FreshHome, TheWindowKeepsEverythingInItsDataFolder) {
  StartEnvironment env;
  unsetenv("TAMBERLOW_DATA_DIR");
  const std::string home = env.join("home");
  const std::string data = home + "/.local/share/Tamberlow";
  // A desktop session has a runtime folder; without one GLib keeps its runtime files in the
  // cache folder.
  const char* runtimeBefore = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> savedRuntime =
      runtimeBefore != nullptr ? std::optional<std::string>(runtimeBefore) : std::nullopt;
  const std::string runtime = env.join("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  pid_t pid = spawnExecutable(env.join("fresh-home.err"));
  EXPECT_TRUE(waitFor(
      [&] {
        return storeHasSetting(data + "/database/tamberlow.db", "environment_snapshot_v1") &&
               std::filesystem::is_directory(data + "/cache/webkit/WebKitCache");
      },
      120s))
      << "the page did not load";
  EXPECT_EQ(endProcess(pid), 0);
  if (savedRuntime) {
    setenv("XDG_RUNTIME_DIR", savedRuntime->c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }

  // The caches of the system's own libraries, which every program that draws or lays out text
  // shares (the OpenGL driver's compiled shaders, the font index), are not the App's.
  const std::vector<std::string> shared = {"/.cache/mesa_shader_cache", "/.cache/fontconfig"};
  std::vector<std::string> outside;
  for (auto it = std::filesystem::recursive_directory_iterator(home);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string path = it->path().string();
    std::string rel = path.substr(home.size());
    if (path == data || std::find(shared.begin(), shared.end(), rel) != shared.end()) {
      it.disable_recursion_pending();
      continue;
    }
    // The folders the data folder is in.
    if (data.starts_with(path + "/")) continue;
    outside.push_back(rel);
  }
  // The cache folder itself, when nothing but those is in it.
  if (std::none_of(outside.begin(), outside.end(),
                   [](const std::string& p) { return p.starts_with("/.cache/"); })) {
    std::erase(outside, std::string("/.cache"));
  }
  EXPECT_EQ(outside, std::vector<std::string>{}) << "made outside the data folder";
  EXPECT_TRUE(std::filesystem::is_directory(data + "/webkit"));
  EXPECT_TRUE(std::filesystem::is_directory(data + "/cache/webkit"));
}

}  // namespace
}  // namespace tamberlow::app
