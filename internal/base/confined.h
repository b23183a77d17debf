// File access confined to one folder: every entry is reached through a descriptor of the folder
// that holds it, one path component at a time, never following a symbolic link. The analysis
// bundle and the updater's staging use nothing else under their roots, so a link or a renamed
// folder planted by someone else can never steer a read, a mode change or a removal elsewhere.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tamberlow::base::confined {

// Opens a folder by path; a link as the last component is refused (ELOOP or ENOTDIR).
base::Expected<base::UniqueFd> openDir(const std::string& path);
// Opens the folder `name` directly inside the folder `dirFd`, without following a link.
base::Expected<base::UniqueFd> openDirAt(int dirFd, std::string_view name);
// Opens a file for reading below the folder `dirFd` by a relative "/"-separated path whose
// components are all reached without following a link. Pipes and devices open without
// blocking; the caller checks the type with fstat.
base::Expected<base::UniqueFd> openFileAt(int dirFd, std::string_view relativePath);

// Examines an entry of `dirFd` without following a link.
base::Expected<struct stat> statAt(int dirFd, std::string_view name);

// The names in the folder (without "." and ".."), sorted byte-wise.
base::Expected<std::vector<std::string>> listNames(int dirFd);

// Creates `name` in `dirFd` with exactly `mode` (the umask does not apply) and writes the
// bytes; an existing entry is an error.
base::Status writeNewFile(int dirFd, std::string_view name, std::string_view bytes, mode_t mode);

// Reads the whole file from its descriptor, at most `limit` bytes (more is not read).
base::Expected<std::string> readUpTo(int fd, size_t limit);

// Removes the entry `name` of `dirFd` and, when it is a folder, everything below it, through
// descriptors only. An entry that is already gone counts as removed. A link is removed itself,
// never followed.
base::Status removeTreeAt(int dirFd, std::string_view name);

// Sets the folder `name` of `dirFd` and every folder below it to 0700 through descriptors
// opened on those folders, leaving files as they are; stops at the first entry it cannot read
// and ignores every error.
void makeWritableForRemoval(int dirFd, std::string_view name);
void makeWritableForRemoval(int folderFd);

}  // namespace tamberlow::base::confined
