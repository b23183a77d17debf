// The per-user data folder and its sub-folders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/domain/records.h"

namespace tamberlow::appdata {

// What Resolve reads from the process: the environment and the platform's fallback home.
struct Inputs {
  std::map<std::string, std::string> environment;
  std::string fallbackHome;  // used when HOME is unset
};

// The inputs of the running process (its environment and the password database's home).
Inputs processInputs();
// Inputs from "name=value" entries (the first entry of a name wins) and a fallback home.
Inputs inputsFrom(const std::vector<std::string>& environment, std::string fallbackHome);

// The payload of a failure to create or write a folder of the data folder: the folder.
struct UnusableFolder {
  std::string path;
};

// The name of the default data folder.
inline constexpr std::string_view FolderName = "Tamberlow";

// The data folder: $TAMBERLOW_DATA_DIR when set and not empty, otherwise "Tamberlow" in the
// user's data folder ($XDG_DATA_HOME, else $HOME/.local/share), or the "Tamberlow" folder that
// earlier versions made in the configuration folder ($XDG_CONFIG_HOME, else $HOME/.config)
// while that one exists and the data folder's does not; made absolute. Creates root,
// repositories, worktrees, the database's folder, logs and cache, mode 0700.
base::Expected<domain::AppPaths> Resolve();
base::Expected<domain::AppPaths> Resolve(const Inputs& inputs);

// The paths without creating anything.
base::Expected<domain::AppPaths> Paths(const Inputs& inputs);

}  // namespace tamberlow::appdata
