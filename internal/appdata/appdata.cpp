#include "internal/appdata/appdata.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"

extern char** environ;

namespace tamberlow::appdata {
namespace {

std::string lookup(const Inputs& in, const std::string& key) {
  auto it = in.environment.find(key);
  return it == in.environment.end() ? std::string() : it->second;
}

// The user's configuration folder, as XDG defines it.
base::Expected<std::string> userConfigDir(const Inputs& in) {
  std::string xdg = lookup(in, "XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    if (xdg[0] != '/') return base::fail("path in $XDG_CONFIG_HOME is relative");
    return xdg;
  }
  std::string home = lookup(in, "HOME");
  if (home.empty()) home = in.fallbackHome;
  if (home.empty()) return base::fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config";
}

}  // namespace

Inputs inputsFrom(const std::vector<std::string>& environment, std::string fallbackHome) {
  Inputs in;
  for (const std::string& entry : environment) {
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
    home = pw.pw_dir;
  }
  return inputsFrom(env, std::move(home));
}

base::Expected<domain::AppPaths> Paths(const Inputs& in) {
  std::string root = lookup(in, "TAMBERLOW_DATA_DIR");
  if (root.empty()) {
    base::Expected<std::string> config = userConfigDir(in);
    if (!config) return base::fail(base::wrap("resolve user config directory", config.error()));
    root = *config + "/Tamberlow";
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
  for (const std::string& dir : {p->Root, p->Repositories, p->Worktrees,
                                 base::dirName(p->Database), p->Logs, p->Cache}) {
    base::Status s = base::makeDirs(dir, 0700);
    if (!s) return base::fail(base::wrap("create app data directory", s.error()));
  }
  return p;
}

base::Expected<domain::AppPaths> Resolve() { return Resolve(processInputs()); }

}  // namespace tamberlow::appdata
