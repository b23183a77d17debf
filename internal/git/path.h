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

// The identity check of a repository the cache serves: the GitHub host (any case); an owner of
// 1 to 39 bytes of ASCII letters, digits and "-", not beginning or ending with "-"; a name of 1
// to 100 bytes of ASCII letters, digits, ".", "_" and "-" that is neither "." nor "..". The
// clone address and the database ID are not looked at. Fails with
// ErrInvalidRepositoryIdentity.
inline const base::Error ErrInvalidRepositoryIdentity =
    base::Error::sentinel("invalid GitHub repository identity");
base::Status ValidateRepository(const domain::RepositoryRef& repository);

// A branch name the cache is willing to put into a refspec: non-empty; not starting with "-"
// or "/"; not ending with "/" or "."; without "..", "@{", control characters, DEL, blank, "~",
// "^", ":", "?", "*", "[" or "\"; every "/"-separated segment non-empty, neither "." nor "..",
// and not ending with ".lock".
bool ValidRef(std::string_view ref);

// Exactly 40 hexadecimal characters (either case), nothing around them.
bool ValidCommitID(std::string_view sha);

// True when `path`, taken relative to `folder`, exists and is neither ".", nor "..", nor begins
// with "../" (both cleaned lexically first): the path lies strictly inside the folder.
bool Contained(std::string_view folder, std::string_view path);

}  // namespace tamberlow::git
