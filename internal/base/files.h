// File-system helpers for the private data folder: owned descriptors, folders made 0700 one
// component at a time, files written 0600 through a temporary file renamed on commit.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::base {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates the folder and every missing parent, one component at a time, each new one with
// `mode`; folders that exist keep their mode.
Status makeDirs(const std::string& path, mode_t mode = 0700);

// The path made absolute against the working folder (lexically cleaned).
Expected<std::string> absolutePath(std::string_view path);

// The folder part of a path ("." when there is none), like Go's filepath.Dir.
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);

// Reads a whole file; fails when it is larger than maxBytes (if given).
Expected<std::string> readFile(const std::string& path,
                               std::optional<size_t> maxBytes = std::nullopt);

// Writes all bytes to fd, retrying short writes and EINTR.
Status writeAll(int fd, std::string_view data);

// A file written under a temporary name next to its final path and renamed into place only by
// commit(); destroyed without commit, the temporary file is removed.
class AtomicFile {
 public:
  static Expected<AtomicFile> create(std::string path, mode_t mode = 0600);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  Status write(std::string_view data);
  // Flushes to disk and renames over the final path.
  Status commit();

 private:
  AtomicFile(std::string path, std::string tempPath, UniqueFd fd)
      : path_(std::move(path)), tempPath_(std::move(tempPath)), fd_(std::move(fd)) {}
  std::string path_;
  std::string tempPath_;
  UniqueFd fd_;
  bool committed_ = false;
};

// Writes the whole file atomically with the given mode (0600 by default).
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

}  // namespace tamberlow::base
