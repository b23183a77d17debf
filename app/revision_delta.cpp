// App's revision delta of a stale session.
#include "app/revision_delta.h"

#include <algorithm>
#include <set>

#include "app/app.h"
#include "internal/base/text.h"

namespace tamberlow::app {

namespace {

using TitleMap = std::map<std::string, std::vector<std::string>>;

// Files the title under the path of each evidence reference, keyed by the exact path string. Two
// references to one path add the title twice; buildRevisionDelta drops the repeats.
void cite(TitleMap& titles, const std::string& title,
          const base::List<domain::EvidenceReference>& evidence) {
  // A blank title would still make the path count as cited, and so sort its file to the front with
  // nothing to show for it.
  if (title.empty()) return;
  for (const domain::EvidenceReference& ref : evidence) {
    if (!ref.Path.empty()) titles[ref.Path].push_back(title);
  }
}

// A claim has no separate title here, so its whole text stands in for one.
void citeRisksAndUnknowns(TitleMap& titles, const base::List<domain::ReviewRisk>& risks,
                          const base::List<domain::Claim>& unknowns) {
  for (const domain::ReviewRisk& r : risks) cite(titles, r.Title, r.Evidence);
  for (const domain::Claim& u : unknowns) cite(titles, u.Text, u.Evidence);
}

// Having no delta to show is an ordinary answer that carries its reason, unlike a failed store or
// git read, which GetRevisionDelta returns as an error.
domain::RevisionDelta unavailable(std::string_view reason) {
  domain::RevisionDelta delta;
  delta.Reason = std::string(reason);
  return delta;
}

}  // namespace

TitleMap findingTitlesByPath(const std::optional<domain::ReviewAnalysis>& analysis) {
  TitleMap titles;
  if (!analysis) return titles;
  // Judgments, when there are any, are the sole source, even if none of their observations cites a
  // path. Risks, unknowns and chapters count only for an analysis without judgments.
  if (!analysis->Judgments.empty()) {
    for (const domain::ReviewJudgment& j : analysis->Judgments) {
      for (const domain::ReviewObservation& o : j.Observations) cite(titles, j.Title, o.Evidence);
    }
    return titles;
  }
  citeRisksAndUnknowns(titles, analysis->Risks, analysis->Unknowns);
  for (const domain::ReviewChapter& c : analysis->Chapters) {
    citeRisksAndUnknowns(titles, c.Risks, c.Unknowns);
  }
  return titles;
}

domain::RevisionDelta buildRevisionDelta(const std::string& fromHead, const std::string& toHead,
                                         const std::vector<domain::ChangedFile>& files,
                                         int64_t commitCount, const domain::ReviewSession& session,
                                         const std::vector<domain::Commit>& commits) {
  TitleMap titles = findingTitlesByPath(session.Analysis);
  std::set<std::string> drafted;
  for (const domain::ReviewComment& c : session.Comments) {
    // Only drafts tied to a file can mark one.
    if (c.Status == domain::CommentDraft && c.Kind == domain::CommentInline && !c.Path.empty()) {
      drafted.insert(c.Path);
    }
  }
  auto titlesOf = [&](const std::string& path) -> const std::vector<std::string>* {
    auto it = titles.find(path);
    return it == titles.end() ? nullptr : &it->second;
  };

  std::vector<domain::RevisionDeltaFile> out;
  out.reserve(files.size());
  for (const domain::ChangedFile& file : files) {
    domain::RevisionDeltaFile entry;
    entry.File = file;
    // These views point into the strings held by titles, which stays unchanged through the loop.
    // Views into CitedByFindings could dangle as that list grows.
    std::set<std::string_view> seen;
    // The analysis or a draft may know a renamed file by its old path, so both are looked up. With
    // "Leak" cited at a.cpp and b.cpp, a rename from a.cpp to b.cpp lists "Leak" once.
    for (const std::string* path : {&file.Path, &file.PreviousPath}) {
      if (path->empty()) continue;
      if (const std::vector<std::string>* cited = titlesOf(*path)) {
        for (const std::string& title : *cited) {
          if (seen.insert(title).second) entry.CitedByFindings.push_back(title);
        }
      }
      if (drafted.contains(*path)) entry.HasDraftComment = true;
    }
    out.push_back(std::move(entry));
  }
  // Cited files come first, then those with a draft, then the rest, each group by path: a cited
  // z.cpp precedes a merely drafted m.cpp, which precedes an untouched a.cpp.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    bool aCited = !a.CitedByFindings.empty();
    bool bCited = !b.CitedByFindings.empty();
    if (aCited != bCited) return aCited;
    if (a.HasDraftComment != b.HasDraftComment) return a.HasDraftComment;
    return a.File.Path < b.File.Path;
  });

  domain::RevisionDelta delta;
  delta.Available = true;
  delta.FromHeadSHA = fromHead;
  delta.ToHeadSHA = toHead;
  if (session.Analysis) {
    const std::string& analysedBase = session.Analysis->BaseSHA;
    // An unknown base on either side does not count as a change, nor does a difference in letter
    // case.
    delta.BaseChanged = !analysedBase.empty() && !session.BaseSHA.empty() &&
                        !base::equalFold(analysedBase, session.BaseSHA);
  }
  // The count is passed apart from the list because the commits are read under a limit.
  delta.CommitCount = commitCount;
  delta.Commits = commits;
  delta.Files = std::move(out);
  return delta;
}

base::Expected<domain::RevisionDelta> App::GetRevisionDelta(const std::string& sessionID) {
  base::Context ctx = appContext();
  TAMBERLOW_TRY_ASSIGN(domain::ReviewSession session, store_->GetSession(ctx, sessionID));
  if (!session.IsStale || !session.Analysis) return unavailable(kDeltaAnalysisCurrent);
  // Lower-casing both heads keeps the equality test below from taking one commit written in two
  // cases for a move.
  std::string fromHead = base::toLowerASCII(session.Analysis->HeadSHA);
  std::string toHead = base::toLowerASCII(session.HeadSHA);
  // Only the base moved, or a head is unknown: there is no delta of heads to show.
  if (fromHead.empty() || toHead.empty() || fromHead == toHead) {
    return unavailable(kDeltaHeadUnknown);
  }
  // Reached only once there are two different heads to compare, since a cache miss here means
  // preparing the repository.
  TAMBERLOW_TRY_ASSIGN(std::shared_ptr<const PreparedState> prepared,
                       sessions_->ensurePrepared(ctx, sessionID));
  base::Expected<std::vector<domain::ChangedFile>> files =
      repos_->DeltaFiles(ctx, prepared->Repository, fromHead, toHead);
  if (!files) return base::fail(base::wrap("revision delta unavailable", files.error()));
  base::Expected<git::DeltaCommitList> commits =
      repos_->DeltaCommits(ctx, prepared->Repository, fromHead, toHead, kDeltaCommitLimit);
  if (!commits) return base::fail(base::wrap("revision delta unavailable", commits.error()));
  return buildRevisionDelta(fromHead, toHead, *files, commits->Total, session, commits->Commits);
}

}  // namespace tamberlow::app
