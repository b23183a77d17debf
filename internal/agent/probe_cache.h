// What the probes of an installed agent tool learn that changes only with the program itself
// (its version, its help text, its model catalogue), kept per program for the process's life,
// so that resolving a profile or starting a run does not start the tool again to ask what it
// already answered. A program is told apart by its identity: the executable the runner starts,
// its device, inode, size and modification time; a changed or reinstalled program is asked
// again. Commands whose answer may change while the program stays the same (the sign-in state)
// are never kept.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/process/runner.h"

namespace tamberlow::agent {

// The file an executable path names, followed through symbolic links.
struct ProgramIdentity {
  std::string Path;  // as resolved by the runner
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNs = 0;  // modification time, nanoseconds since the epoch
  auto operator<=>(const ProgramIdentity&) const = default;
};

// The identity of the file at `path`; an error when it cannot be read.
base::Expected<ProgramIdentity> IdentifyProgram(const std::string& path);

// Safe for any number of tasks at once.
class ProbeCache {
 public:
  // The outcome of `cmd` through `runner`: the kept one when the same command (tool and
  // arguments) of the same program succeeded before, else a live run, kept when it succeeded.
  // Nothing is kept, and every run is live, when the runner cannot say which executable it
  // starts (it is not a process::PathResolver), the executable cannot be identified, or the
  // command carries standard input, a working folder or line callbacks. An answer is kept under
  // the identity the program had when the command started; keeping it drops the answers of the
  // tool's other programs.
  process::Outcome Run(process::Runner& runner, const base::Context& ctx,
                       const process::Command& cmd);

  // Drops every kept outcome (a new search for the installed tools).
  void Clear();

  // How many outcomes are kept.
  size_t Size() const;

 private:
  using Key = std::tuple<process::Tool, std::vector<std::string>>;
  struct Kept {
    ProgramIdentity Program;
    process::Outcome Outcome;
  };
  mutable std::mutex mu_;
  std::map<Key, Kept> kept_;  // guarded by mu_
};

// A runner that answers the listed commands (exact argument lists, any allowed tool) through a
// shared cache and runs every other command live through the inner runner.
class ProbeCachingRunner final : public process::Runner {
 public:
  ProbeCachingRunner(std::shared_ptr<process::Runner> inner, std::shared_ptr<ProbeCache> cache,
                     std::vector<std::vector<std::string>> keptCommands);

  process::Outcome Run(const base::Context& ctx, const process::Command& cmd) override;

 private:
  std::shared_ptr<process::Runner> inner_;
  std::shared_ptr<ProbeCache> cache_;
  std::vector<std::vector<std::string>> keptCommands_;
};

}  // namespace tamberlow::agent
