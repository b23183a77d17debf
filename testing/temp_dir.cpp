#include "testing/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/files.h"

namespace tamberlow::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/tamberlow-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() { removeTree(path_); }

namespace {
int makeWritable(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_D || type == FTW_DNR) ::chmod(path, (st->st_mode & 07777) | 0700);
  return 0;
}
int removeOne(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}
}  // namespace

void removeTree(const std::string& path) {
  ::chmod(path.c_str(), 0700);
  ::nftw(path.c_str(), makeWritable, 32, FTW_PHYS);
  ::nftw(path.c_str(), removeOne, 32, FTW_PHYS | FTW_DEPTH);
}

void writeFile(const std::string& path, const std::string& content) {
  std::string dir = base::dirName(path);
  if (!base::makeDirs(dir)) std::abort();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

}  // namespace tamberlow::testing
