// The repository cache as the bundle builder's patch source.
#pragma once

#include <memory>

#include "internal/analysisbundle/bundle.h"
#include "internal/git/manager.h"

namespace tamberlow::analysisbundle {

// Reads the changed files' patches through the manager.
class ManagerPatchSource final : public PatchSource {
 public:
  explicit ManagerPatchSource(std::shared_ptr<git::Manager> manager)
      : manager_(std::move(manager)) {}
  base::Expected<domain::DiffFile> DiffFile(const base::Context& ctx,
                                            const git::ManagedRepository& repository,
                                            const domain::ChangedFile& file,
                                            int contextLines) override {
    return manager_->DiffFile(ctx, repository, file, contextLines);
  }
  // All the patches from one diff of the range (see Manager::EachDiffFile).
  base::Status EachDiffFile(const base::Context& ctx, const git::ManagedRepository& repository,
                            const std::vector<domain::ChangedFile>& files, int contextLines,
                            const Visitor& visit) override {
    return manager_->EachDiffFile(ctx, repository, files, contextLines, visit);
  }

 private:
  std::shared_ptr<git::Manager> manager_;
};

}  // namespace tamberlow::analysisbundle
