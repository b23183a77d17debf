/*
 * Spares repeated runs of chosen commands by keeping their successful outcomes for as long as the
 * program file behind them stays the same. ProbeCachingRunner picks the commands by their
 * arguments and passes them to ProbeCache, which resolves the tool's path, takes the file's
 * identity and answers from the map only when that identity still matches. Whatever cannot be
 * identified or kept goes straight to the inner runner. The map is shared between threads under
 * one mutex.
 */
#include "internal/agent/probe_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace tamberlow::agent {

base::Expected<ProgramIdentity> IdentifyProgram(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link pointed at another file gives another identity under
  // the same path.
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::sysError("stat " + path, errno));
  ProgramIdentity id;
  id.Path = path;
  id.Device = static_cast<uint64_t>(st.st_dev);
  id.Inode = static_cast<uint64_t>(st.st_ino);
  id.Size = static_cast<int64_t>(st.st_size);
  // Widened before multiplying; 2 s and 5 ns give 2000000005.
  id.ModifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return id;
}

namespace {

bool keepable(const process::Command& cmd) {
  // The key holds only the tool and its arguments, so input or a folder would go unnoticed, and a
  // kept answer would not call the line callbacks.
  return cmd.Stdin.empty() && cmd.Dir.empty() && !cmd.OnStdoutLine && !cmd.OnStderrLine;
}

}  // namespace

process::Outcome ProbeCache::Run(process::Runner& runner, const base::Context& ctx,
                                 const process::Command& cmd) {
  const auto* resolver = dynamic_cast<const process::PathResolver*>(&runner);
  if (resolver == nullptr || !keepable(cmd)) return runner.Run(ctx, cmd);
  base::Expected<std::string> path = resolver->ResolvedPath(cmd.Tool);
  if (!path) return runner.Run(ctx, cmd);
  base::Expected<ProgramIdentity> before = IdentifyProgram(*path);
  if (!before) return runner.Run(ctx, cmd);

  Key key{cmd.Tool, cmd.Args};
  {
    // Held only for the lookup, not during the run. Two callers that miss together both run the
    // command, and the later one overwrites the entry.
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(key); it != kept_.end() && it->second.Program == *before) {
      return it->second.Outcome;
    }
  }
  process::Outcome out = runner.Run(ctx, cmd);
  // Failures are not kept, so the next call tries again.
  if (!out.ok()) return out;
  // Kept under the identity seen before the start: an answer of a program replaced while it ran
  // is never given for the new one.
  std::lock_guard lock(mu_);
  // The tool's answers from another program are of no further use.
  std::erase_if(kept_, [&](const auto& entry) {
    return std::get<0>(entry.first) == cmd.Tool && entry.second.Program != *before;
  });
  kept_.insert_or_assign(std::move(key), Kept{*before, out});
  return out;
}

void ProbeCache::Clear() {
  // A run already under way can still store its answer after this.
  std::lock_guard lock(mu_);
  kept_.clear();
}

size_t ProbeCache::Size() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

ProbeCachingRunner::ProbeCachingRunner(std::shared_ptr<process::Runner> inner,
                                       std::shared_ptr<ProbeCache> cache,
                                       std::vector<std::vector<std::string>> keptCommands)
    : inner_(std::move(inner)), cache_(std::move(cache)), keptCommands_(std::move(keptCommands)) {}

process::Outcome ProbeCachingRunner::Run(const base::Context& ctx, const process::Command& cmd) {
  // The whole argument list must match, in order; the tool's name is not compared.
  if (cache_ && std::find(keptCommands_.begin(), keptCommands_.end(), cmd.Args) !=
                    keptCommands_.end()) {
    return cache_->Run(*inner_, ctx, cmd);
  }
  return inner_->Run(ctx, cmd);
}

}  // namespace tamberlow::agent
