/*
 * Works out where the program keeps its per-user files and creates those folders when asked.
 * Environment variables and the fallback home are gathered into an Inputs value, and the later
 * steps read them only from there, so a test can supply its own. An explicit data folder wins;
 * otherwise the default is looked up, the result is made absolute and the sub-folders are named
 * below it. Paths stops at that point, while Resolve calls it first and then creates the folders.
 */
#include "internal/appdata/appdata.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"

extern char** environ;

namespace tamberlow::appdata {
namespace {

// Unset and empty both come back as an empty string, so every caller treats an empty variable as
// not set.
std::string lookup(const Inputs& in, const std::string& key) {
  auto it = in.environment.find(key);
  return it == in.environment.end() ? std::string() : it->second;
}

// A base folder as XDG defines it: $<variable> when set (it must be absolute), else `fallback`
// inside the home folder.
base::Expected<std::string> xdgBaseDir(const Inputs& in, const std::string& variable,
                                       const std::string& fallback) {
  std::string xdg = lookup(in, variable);
  if (!xdg.empty()) {
    if (xdg[0] != '/') return base::fail("path in $" + variable + " is relative");
    return xdg;
  }
  std::string home = lookup(in, "HOME");
  if (home.empty()) home = in.fallbackHome;
  if (home.empty()) return base::fail("neither $" + variable + " nor $HOME are defined");
  return home + "/" + fallback;
}

// stat follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// counts as no folder.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The default data folder: "Tamberlow" in the user's data folder. Earlier versions kept it in
// the configuration folder; a folder left there is used for as long as the new one does not
// exist, so nothing an existing user has is lost or copied behind their back.
base::Expected<std::string> defaultRoot(const Inputs& in) {
  base::Expected<std::string> data = xdgBaseDir(in, "XDG_DATA_HOME", ".local/share");
  if (!data) return base::fail(base::wrap("resolve user data directory", data.error()));
  std::string root = *data + "/" + std::string(FolderName);
  if (isDirectory(root)) return root;
  // An error here is dropped on purpose of the lookup: a relative $XDG_CONFIG_HOME only means
  // there is no earlier folder to find, and the new location is still returned.
  if (base::Expected<std::string> config = xdgBaseDir(in, "XDG_CONFIG_HOME", ".config")) {
    std::string earlier = *config + "/" + std::string(FolderName);
    if (isDirectory(earlier)) return earlier;
  }
  return root;
}

}  // namespace

Inputs inputsFrom(const std::vector<std::string>& environment, std::string fallbackHome) {
  Inputs in;
  for (const std::string& entry : environment) {
    // Splits at the first equals sign, so "A=b=c" gives the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    in.environment.emplace(entry.substr(0, eq), entry.substr(eq + 1));  // first one wins
  }
  in.fallbackHome = std::move(fallbackHome);
  return in;
}

Inputs processInputs() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  std::string home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      pw.pw_dir != nullptr) {
    // pw_dir points into buf, so the text is copied before buf goes away.
    home = pw.pw_dir;
  }
  return inputsFrom(env, std::move(home));
}

base::Expected<domain::AppPaths> Paths(const Inputs& in) {
  std::string root = lookup(in, "TAMBERLOW_DATA_DIR");
  if (root.empty()) {
    TAMBERLOW_TRY_ASSIGN(std::string fallback, defaultRoot(in));
    root = fallback;
  }
  base::Expected<std::string> abs = base::absolutePath(root);
  if (!abs) return base::fail(base::wrap("resolve app data directory", abs.error()));
  domain::AppPaths p;
  p.Root = *abs;
  p.Repositories = p.Root + "/repositories";
  p.Worktrees = p.Root + "/worktrees";
  p.Database = p.Root + "/database/tamberlow.db";
  p.Logs = p.Root + "/logs";
  p.Cache = p.Root + "/cache";
  return p;
}

base::Expected<domain::AppPaths> Resolve(const Inputs& in) {
  base::Expected<domain::AppPaths> p = Paths(in);
  if (!p) return p;
  // The database path names a file, so its parent folder is created instead. Folders already made
  // stay in place when a later one fails.
  for (const std::string& dir : {p->Root, p->Repositories, p->Worktrees,
                                 base::dirName(p->Database), p->Logs, p->Cache}) {
    base::Status s = base::makeDirs(dir, 0700);
    if (!s) {
      // The payload carries the folder, so a caller can name it without taking the message apart.
      return base::fail(base::Error::withPayload("create app data directory: " + s.error().text(),
                                                 UnusableFolder{dir}, s.error()));
    }
  }
  return p;
}

base::Expected<domain::AppPaths> Resolve() { return Resolve(processInputs()); }

}  // namespace tamberlow::appdata
