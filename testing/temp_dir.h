// A fresh temporary folder per test, removed with everything in it at the end.
#pragma once

#include <string>

namespace tamberlow::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string join(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Removes a tree, making read-only folders writable first; errors are ignored.
void removeTree(const std::string& path);

// Writes a file (creating parent folders), aborting the test binary on failure.
void writeFile(const std::string& path, const std::string& content);

}  // namespace tamberlow::testing
