// A small file system that a test mounts over a folder and fills to the last byte: the full
// disk of whatever keeps its files there (a tmpfs, which needs root, as CI has). Mounting keeps
// the files the folder held; the folder goes back to what it held before when the disk goes.
// A test that cannot mount fails: the fault is built for real or not at all.
//
//   env.app.reset();                             // the store closed
//   testing::SmallDisk disk(databaseFolder);     // its file now on the small disk
//   env.restart();
//   disk.fill();   ...   disk.empty();
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/files.h"

namespace tamberlow::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::string folder, size_t bytes = size_t{8} << 20)
      : folder_(std::move(folder)) {
    std::vector<std::pair<std::string, std::string>> kept;
    if (DIR* d = ::opendir(folder_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        base::Expected<std::string> content = base::readFile(folder_ + "/" + name);
        if (!content) {
          ADD_FAILURE() << "small disk: read " << name << ": " << content.error().text();
          continue;
        }
        kept.emplace_back(name, std::move(*content));
      }
      ::closedir(d);
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      ADD_FAILURE() << "small disk: mount a tmpfs over " << folder_
                    << " (root is needed): " << std::strerror(errno);
      return;
    }
    mounted_ = true;
    for (const auto& [name, content] : kept) {
      if (!base::writeFileAtomic(folder_ + "/" + name, content, 0600)) {
        ADD_FAILURE() << "small disk: write " << name << " back";
      }
    }
  }
  ~SmallDisk() {
    // Lazily, so that a file still open on it does not keep it mounted.
    if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

  // Writes a filler file until the disk has no byte left.
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << "small disk: create the filler: " << std::strerror(errno);
    const std::string chunk(64 * 1024, 'f');
    for (size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) > 0) {
      }
    }
    int err = errno;
    ::close(fd);
    ASSERT_EQ(err, ENOSPC) << "small disk: fill: " << std::strerror(err);
  }
  // Removes the filler: room again.
  void empty() { ASSERT_EQ(::unlink(filler().c_str()), 0) << std::strerror(errno); }

 private:
  std::string filler() const { return folder_ + "/filler"; }

  std::string folder_;
  bool mounted_ = false;
};

}  // namespace tamberlow::testing
