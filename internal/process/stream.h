// A long-lived child that the caller talks to: requests written to its standard input, answers
// read from its standard output, one exchange after another, each wait under the caller's
// context. The runner starts it with the same checks, path table, minimal environment, own
// session and process group as a run; standard error is kept within the command's output limit.
//
// A call whose context ends, before or while it waits, kills the child's whole group (what the
// child had half answered could no longer be told apart from its next answer): the call returns
// the context's error and every later call fails. Destroying the object ends the child on every
// path: its standard input closes, and a child that has not exited within a short delay has its
// group killed; then it is reaped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/process/runner.h"

namespace tamberlow::process {

// One caller at a time; Kill, Usable, Group and Stderr may be called from any thread.
class StreamedChild {
 public:
  ~StreamedChild();
  StreamedChild(const StreamedChild&) = delete;
  StreamedChild& operator=(const StreamedChild&) = delete;

  // Writes all of `bytes` to the child's standard input, waiting for room.
  base::Status Write(const base::Context& ctx, std::string_view bytes);
  // The next line of standard output, without its line feed. Fails, and finishes the child,
  // when `maxBytes` bytes come without a line feed.
  base::Expected<std::string> ReadLine(const base::Context& ctx, size_t maxBytes);
  // The next `n` bytes of standard output.
  base::Expected<std::string> Read(const base::Context& ctx, size_t n);

  // Kills the child's group now; every later call fails.
  void Kill();
  // False once the child was killed, a call failed, or the child ended.
  bool Usable() const;
  // The child's process group (its process ID).
  int64_t Group() const;
  // What the child wrote to standard error so far, at most the command's output limit.
  std::string Stderr() const;

  struct State;

 private:
  explicit StreamedChild(std::unique_ptr<State> state);
  friend base::Expected<std::unique_ptr<StreamedChild>> startStreamedChild(
      const std::string& path, const Command& cmd, std::vector<std::string> env);

  std::unique_ptr<State> state_;
};

// Starts the executable at `path` (found by the runner) with the tool's environment.
base::Expected<std::unique_ptr<StreamedChild>> startStreamedChild(const std::string& path,
                                                                  const Command& cmd,
                                                                  std::vector<std::string> env);

}  // namespace tamberlow::process
