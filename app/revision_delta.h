// What changed in a stale session since its analysed head: which files and commits, and which
// of the files the analysis's findings or the reviewer's inline drafts point at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/review.h"

namespace tamberlow::app {

inline constexpr std::string_view kDeltaAnalysisCurrent =
    "The analysis matches the current revision.";
inline constexpr std::string_view kDeltaHeadUnknown =
    "The previously analyzed revision is not recorded.";
inline constexpr int kDeltaCommitLimit = 20;

// Path -> the titles of the findings whose evidence cites it, in walk order (repeats kept).
// With judgments only they are walked; without, the risks and unknowns of the analysis and of
// each chapter.
std::map<std::string, std::vector<std::string>> findingTitlesByPath(
    const std::optional<domain::ReviewAnalysis>& analysis);

// An available delta between the two (lower-cased) heads: each file with the titles citing its
// path or previous path (once each) and whether an inline draft sits on it, cited files first,
// then files with drafts, then by path.
domain::RevisionDelta buildRevisionDelta(const std::string& fromHead, const std::string& toHead,
                                         const std::vector<domain::ChangedFile>& files,
                                         int64_t commitCount, const domain::ReviewSession& session,
                                         const std::vector<domain::Commit>& commits);

}  // namespace tamberlow::app
