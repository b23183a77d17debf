/*
 * Works out in which folders command-line tools are looked up, picks the first runnable file
 * there, and cuts an environment down to what a tool may see. Position is priority:
 * executableSearchDirs lists inherited PATH folders, then home folders, then system folders, and
 * resolveExecutable stops at the first hit. Node installations come from globVersions, which ranks
 * them with compareVersionPath over versionParts. Variables are read from the "NAME=value" list
 * passed in, not from the process. Nothing found on disk is kept between calls, so a new result
 * needs a new call.
 */
#include "internal/process/search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tamberlow::process {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps the length, so a string shorter than the prefix compares unequal instead of
  // throwing.
  return s.substr(0, prefix.size()) == prefix;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat does not follow a final link, so a dangling link counts as existing here, unlike in
// isDirectory.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The value of a "NAME=value" entry when its name is `name`.
std::optional<std::string_view> valueOf(std::string_view entry, std::string_view name) {
  // The size test must come first: it makes entry[name.size()] a valid read. For the name "HOME",
  // "HOMEX=/x" has 'X' at index 4 and is refused, while "HOME=" passes with an empty value.
  if (entry.size() <= name.size() || entry[name.size()] != '=' || !startsWith(entry, name)) {
    return std::nullopt;
  }
  return entry.substr(name.size() + 1);
}

// A whole decimal number (digits only, fits in 64 bits).
std::optional<long long> wholeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars alone would accept a leading minus sign, so "-1" has to be turned away here.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits that overflow a long long end up here as an error code and give no value.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Names every tool gets.
constexpr std::array kCommonNames = {"HOME",   "USER",          "TMPDIR",      "LANG",
                                     "LC_ALL", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// gh and git reach the user's credential store over the session bus on Linux; without these a
// signed-in user looks signed out.
#if defined(__linux__)
constexpr std::array<const char*, 3> kCredentialStoreNames = {"DBUS_SESSION_BUS_ADDRESS",
                                                              "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"};
#else
constexpr std::array<const char*, 0> kCredentialStoreNames = {};
#endif

// Names match exactly, and a tool unknown to this function still gets the common ones.
bool allowedFor(std::string_view tool, std::string_view name) {
  for (std::string_view n : kCommonNames) {
    if (n == name) return true;
  }
  if (tool == ToolGit || tool == ToolGH) {
    for (std::string_view n : kCredentialStoreNames) {
      if (n == name) return true;
    }
  }
  if (tool == ToolGit) return name == "SSH_AUTH_SOCK";
  if (tool == ToolGH) return name == "GH_HOST" || name == "GH_CONFIG_DIR";
  if (tool == ToolCodex) return name == "CODEX_HOME" || name == "OPENAI_API_KEY";
  if (tool == ToolClaude) return name == "ANTHROPIC_API_KEY" || name == "CLAUDE_CONFIG_DIR";
  return false;
}

}  // namespace

std::string userHomeDir(const EnvList& source, const std::string& fallback) {
  for (const std::string& entry : source) {
    auto value = valueOf(entry, "HOME");
    // An empty or relative value does not end the search; a later HOME entry can still supply the
    // folder.
    if (value && !value->empty() && value->front() == '/') return base::cleanPath(*value);
  }
  return fallback;
}

std::string absoluteEnvironmentPath(const EnvList& source, std::string_view name) {
  for (const std::string& entry : source) {
    auto value = valueOf(entry, name);
    if (value && !value->empty() && value->front() == '/') return base::cleanPath(*value);
  }
  return "";
}

std::vector<long long> versionParts(std::string_view path) {
  std::vector<std::string_view> segments = base::split(path, '/');
  // Scanning from the end lets the innermost version win: "/h/v1.2/v3/bin" gives 3.
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    std::string_view seg = *it;
    if (seg.size() < 2 || seg[0] != 'v' || seg[1] < '0' || seg[1] > '9') continue;
    std::vector<std::string_view> fields = base::split(seg.substr(1), '.');
    // A segment such as "v20abc.1" is passed over and the scan moves on to the segments before it.
    // This check also means the list returned below has at least one part.
    if (!wholeNumber(fields.front())) continue;
    std::vector<long long> parts;
    for (std::string_view f : fields) {
      auto n = wholeNumber(f);
      // Parsing stops at the first field that is not a plain number, so "v18.19.0-rc" gives 18,
      // 19.
      if (!n) break;
      parts.push_back(*n);
    }
    return parts;
  }
  return {};
}

int compareVersionPath(std::string_view a, std::string_view b) {
  std::vector<long long> pa = versionParts(a);
  std::vector<long long> pb = versionParts(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < pa.size() ? pa[i] : 0;
    long long y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Paths with equal versions are told apart by their bytes, so zero means the two strings are
  // identical.
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::vector<std::string> globVersions(const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> matches;
  DIR* dir = ::opendir(prefix.c_str());
  if (dir == nullptr) return matches;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string candidate = base::joinPath({prefix, name, suffix});
    // A plain file among the version folders drops out here, because nothing can exist beneath it.
    if (exists(candidate)) matches.push_back(std::move(candidate));
  }
  ::closedir(dir);
  // readdir returns names in no particular order, so the result is repeatable only because it is
  // sorted.
  std::sort(matches.begin(), matches.end());
  std::stable_sort(matches.begin(), matches.end(), [](const std::string& a, const std::string& b) {
    return compareVersionPath(a, b) > 0;
  });
  return matches;
}

std::vector<std::string> executableSearchDirs(const EnvList& source, const std::string& home) {
  std::vector<std::string> dirs;

  // The inherited search path: only its first PATH entry, only existing absolute folders.
  for (const std::string& entry : source) {
    if (!startsWith(entry, "PATH=")) continue;
    for (std::string_view element : base::split(std::string_view(entry).substr(5), ':')) {
      std::string dir(element);
      // Empty and relative elements would make the lookup depend on the working directory.
      if (!dir.empty() && dir.front() == '/' && isDirectory(dir)) dirs.push_back(std::move(dir));
    }
    break;
  }

  // Without an absolute home the fnm roots from the environment are skipped too, even absolute
  // ones.
  if (!home.empty() && home.front() == '/') {
    std::vector<std::string> fnmRoots;
    if (std::string xdg = absoluteEnvironmentPath(source, "XDG_DATA_HOME"); !xdg.empty()) {
      fnmRoots.push_back(base::joinPath({xdg, "fnm"}));
    }
    if (std::string fnm = absoluteEnvironmentPath(source, "FNM_DIR"); !fnm.empty()) {
      fnmRoots.push_back(fnm);
    }
    fnmRoots.push_back(base::joinPath({home, "Library", "Application Support", "fnm"}));
    fnmRoots.push_back(base::joinPath({home, ".local", "share", "fnm"}));
    fnmRoots.push_back(base::joinPath({home, ".fnm"}));

    // These folders are added without checking that they exist; the lookup simply finds nothing in
    // a missing one. Coming before the version folders below, an fnm default alias wins over a
    // newer installed version.
    for (const std::string& root : fnmRoots) {
      dirs.push_back(base::joinPath({root, "aliases", "default", "bin"}));
    }

    static const std::vector<std::vector<std::string_view>> kHomeFolders = {
        {".local", "bin"},      {".nix-profile", "bin"},
        {".asdf", "shims"},     {".local", "share", "mise", "shims"},
        {".volta", "bin"},      {".bun", "bin"},
        {".npm-global", "bin"}, {".local", "share", "pnpm"},
        {"Library", "pnpm"},
    };
    for (const auto& segments : kHomeFolders) {
      std::string dir = home;
      for (std::string_view s : segments) dir = base::joinPath({dir, s});
      dirs.push_back(std::move(dir));
    }

    auto appendMatches = [&](const std::string& prefix, const std::string& suffix) {
      for (std::string& m : globVersions(prefix, suffix)) dirs.push_back(std::move(m));
    };
    appendMatches(base::joinPath({home, ".config", "nvm", "versions", "node"}), "bin");
    appendMatches(base::joinPath({home, ".nvm", "versions", "node"}), "bin");
    for (const std::string& root : fnmRoots) {
      // fnm keeps its bin folder one level deeper than nvm, hence the longer suffix.
      appendMatches(base::joinPath({root, "node-versions"}), "installation/bin");
    }
  }

  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin",
                          "/bin", "/usr/sbin", "/sbin"}) {
    dirs.emplace_back(dir);
  }

  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& dir : dirs) {
    // Cleaning must precede the duplicate check so that "/usr/bin/" and "/usr/bin" count as one.
    // The first occurrence stays, so an inherited folder keeps its early place.
    std::string clean = base::cleanPath(dir);
    if (clean.empty() || clean.front() != '/') continue;
    if (seen.insert(clean).second) result.push_back(std::move(clean));
  }
  return result;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool validSocket(std::string_view path) {
  // c_str() ends at the first NUL, so without this test stat would examine a shorter path than the
  // one given.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string resolveExecutable(const std::vector<std::string>& dirs, std::string_view tool) {
  for (const std::string& dir : dirs) {
    std::string candidate = base::joinPath({dir, tool});
    if (isExecutable(candidate)) return candidate;
  }
  return "";
}

EnvList minimalEnvironment(const EnvList& source, std::string_view tool,
                           const std::string& pathValue) {
  EnvList env;
  for (const std::string& entry : source) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    // The inherited PATH is left out by name, so the entry appended at the end is the sole one.
    if (name == "PATH" || !allowedFor(tool, name)) continue;
    if (name == "SSH_AUTH_SOCK" && !validSocket(std::string_view(entry).substr(eq + 1))) continue;
    env.push_back(entry);
  }
  env.push_back("PATH=" + pathValue);
  return env;
}

void prependPath(EnvList& env, const std::string& dir) {
  for (std::string& entry : env) {
    if (!startsWith(entry, "PATH=")) continue;
    std::string_view value = std::string_view(entry).substr(5);
    for (std::string_view element : base::split(value, ':')) {
      if (element == dir) return;
    }
    // `value` points into `entry`; the new string is complete before the assignment replaces that
    // storage. Adding "/c" to "PATH=/a:/b" gives "PATH=/c:/a:/b".
    entry = "PATH=" + dir + ":" + std::string(value);
    return;
  }
  env.push_back("PATH=" + dir);
}

}  // namespace tamberlow::process
