// What every harness adapter does before and around a run: the input check that AnalyzeChange
// makes before anything starts, the context server's command line, and the private temporary
// files a run writes for its agent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/registry.h"
#include "internal/analysisbundle/open.h"
#include "internal/base/error.h"

namespace tamberlow::agent {

// How an adapter names itself in its input-check messages.
struct HarnessNames {
  std::string_view ID;       // "claude": the messages' prefix, and the profile's harness
  std::string_view Product;  // "Claude Code": in "complete Claude Code profile is required"
};

// What the input check hands to the run.
struct CheckedInput {
  analysisbundle::Bundle Bundle;  // the opened, verified bundle
  std::string ContextServer;      // absolute path of the executable to start as context server
};

// The input check, in this order; the first failure is returned ("<id>: " prefixed):
// 1. the profile names this harness, a model (not blank) and a reasoning level (not empty):
//    "complete <Product> profile is required";
// 2. the transport is exactly "tamberlowTools": "Tamberlow controlled context tools are required";
// 3. the bundle opens and verifies within the data root: "open analysis bundle: <cause>";
// 4. the snapshot's SHAs equal the manifest's base and head byte for byte and it has a file
//    reader: "validation snapshot does not match the analysis bundle";
// 5. the context server executable (`configuredExecutable`, else the running executable) is
//    an absolute path: "context server executable is unavailable".
base::Expected<CheckedInput> CheckInput(const HarnessNames& names, const AnalyzeInput& input,
                                        std::string_view configuredExecutable);

// The context server's command line after the program: "context-server", "--data-root", the
// data folder, "--bundle", the bundle's path, "--digest", its digest.
std::vector<std::string> ContextServerArgs(const AnalyzeInput& input);

// The user's temporary folder: TMPDIR when set, else "/tmp".
std::string TemporaryFolder();

// A private file (mode 0600) with a unique name in the user's temporary folder, removed when
// the object is destroyed.
class PrivateTempFile {
 public:
  // Creates a new file whose name is `pattern` with its last "*" replaced by a random number
  // (appended when there is none), sets mode 0600 and writes the bytes. Any failure removes
  // the file again.
  static base::Expected<PrivateTempFile> Create(std::string_view pattern, std::string_view bytes,
                                                std::string_view folder = {});
  PrivateTempFile(PrivateTempFile&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  PrivateTempFile(const PrivateTempFile&) = delete;
  ~PrivateTempFile();

  const std::string& Path() const { return path_; }

 private:
  explicit PrivateTempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace tamberlow::agent
