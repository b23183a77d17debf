// The one rule for a path inside a repository, and the repository layer's fixed errors.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/domain/records.h"

namespace tamberlow::git {

inline const base::Error ErrUnsafeRepositoryPath = base::Error::sentinel("unsafe repository path");
inline const base::Error ErrFileTooLarge =
    base::Error::sentinel("file is too large to display safely");

// The GitHub host every repository of the system lives on.
inline constexpr std::string_view GitHubHost = domain::GitHubHost;

// Accepts a repository path only when it is non-empty valid UTF-8 without "\", not absolute,
// already in its lexical clean form, not ".", and made of non-empty segments that are neither
// "." nor ".." and hold no control character (below 32, or 127). Otherwise
// ErrUnsafeRepositoryPath.
base::Status ValidatePath(std::string_view path);

// True when `path`, taken relative to `folder`, exists and is neither ".", nor "..", nor begins
// with "../" (both cleaned lexically first): the path lies strictly inside the folder.
bool Contained(std::string_view folder, std::string_view path);

}  // namespace tamberlow::git
