// The runner's own executable search and the minimal environments of the tools. Besides the
// inherited search path it looks in the folders of common package managers and node version
// managers under the user's home folder and in the system's fixed folders. Nothing here fails:
// unreadable folders, broken links and patterns that match nothing contribute nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/process/runner.h"

namespace tamberlow::process {

using EnvList = std::vector<std::string>;

// The home folder: the first HOME entry of `source` whose value is non-empty and absolute,
// cleaned; otherwise `fallback` as it is (which may be empty or relative).
std::string userHomeDir(const EnvList& source, const std::string& fallback);

// The cleaned value of the first entry named `name` whose value is non-empty and absolute, or
// empty.
std::string absoluteEnvironmentPath(const EnvList& source, std::string_view name);

// The ordered, cleaned, de-duplicated search folders.
std::vector<std::string> executableSearchDirs(const EnvList& source, const std::string& home);

// The first search folder holding an executable file named `tool`, joined with it; empty when
// none does.
std::string resolveExecutable(const std::vector<std::string>& dirs, std::string_view tool);

// The path exists (following links), is not a folder and has an execute bit set.
bool isExecutable(const std::string& path);

// Non-empty, absolute, without NUL, and naming an existing socket (following links).
bool validSocket(std::string_view path);

// The allow-listed entries of `source` for the tool, in order, followed by one
// "PATH=" + pathValue entry.
EnvList minimalEnvironment(const EnvList& source, std::string_view tool,
                           const std::string& pathValue);

// Puts `dir` at the front of the first PATH entry unless it already is one of its elements;
// appends "PATH=" + dir when there is no PATH entry.
void prependPath(EnvList& env, const std::string& dir);

// The numeric parts of the last "v<digits>..." segment of a path ("v20.11.1" gives 20, 11, 1);
// empty when there is none.
std::vector<long long> versionParts(std::string_view path);

// Negative, zero or positive as a orders before, equal to or after b: by version parts (missing
// parts count as 0), then byte by byte.
int compareVersionPath(std::string_view a, std::string_view b);

// The paths matching a pattern whose "*" segment matches any one name (hidden names included),
// newest version first.
std::vector<std::string> globVersions(const std::string& prefix, const std::string& suffix);

}  // namespace tamberlow::process
