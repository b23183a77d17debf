// Repository context: the changed files, the guidance files beside them and their related tests,
// read at the pinned revisions into one text within a byte budget.
#include <algorithm>
#include <map>

#include "internal/base/text.h"
#include "internal/git/manager.h"
#include "internal/git/path.h"
#include "internal/git/repository_lock.h"

namespace tamberlow::git {

namespace {

constexpr std::string_view kTruncatedNote = "\n[truncated by Tamberlow]\n";

struct Candidate {
  std::string path;
  std::string revision;
  int priority = 0;  // 0 changed file, 1 guidance file, 2 related test
};

std::string_view lastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of a path, "." at the top.
std::string_view folderOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

// The lower-cased last segment without its last extension; empty for a name that is only an
// extension (".gitignore").
std::string fileStem(std::string_view path) {
  std::string name = base::toLowerASCII(lastSegment(path));
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return name;
}

bool isTestPath(std::string_view path) {
  std::string p = base::toLowerASCII(path);
  if (base::contains(p, "/test/") || base::contains(p, "/tests/")) return true;
  std::string_view name = lastSegment(p);
  return base::contains(name, "_test.") || base::contains(name, ".test.") ||
         base::contains(name, ".spec.");
}

struct TreeEntry {
  std::string path;
  std::string_view folder;
  std::string lowerName;
  bool test = false;
};

}  // namespace

base::Expected<std::string> Manager::repositoryContextOf(
    const base::Context& ctx, const ManagedRepository& repo,
    const std::vector<domain::ChangedFile>& files, int64_t budget) {
  if (budget < 1 || budget > kRepositoryContextBudget) budget = kRepositoryContextBudget;

  // The tree is listed under the shared lock, which is given back before the files are read:
  // each read takes the lock itself, and taking it twice could deadlock behind a waiting
  // preparation.
  std::vector<TreeEntry> tree;
  {
    base::Expected<RepositoryHold> hold = RepositoryHold::shared(lock(repo.ID), ctx);
    if (!hold) return base::fail(base::wrap("list repository context", hold.error()));
    process::Outcome out =
        git(ctx, repo.CachePath, {"ls-tree", "-r", "-z", "--name-only", repo.HeadSHA});
    if (!out.ok()) {
      return base::fail(
          base::wrap("list repository context", failure(ctx, out)));
    }
    hold->release();
    for (std::string_view name : base::split(out.result.Stdout, '\0')) {
      if (name.empty() || !ValidatePath(name)) continue;
      TreeEntry& e = tree.emplace_back();
      e.path = std::string(name);
      e.lowerName = base::toLowerASCII(lastSegment(name));
      e.test = isTestPath(name);
    }
    for (TreeEntry& e : tree) e.folder = folderOf(e.path);
  }

  std::map<std::string, Candidate> candidates;  // revision ":" path
  auto add = [&](std::string path, std::string_view revision, int priority) {
    std::string key = std::string(revision) + ":" + path;
    auto it = candidates.find(key);
    if (it != candidates.end()) {
      it->second.priority = std::min(it->second.priority, priority);
      return;
    }
    candidates.emplace(std::move(key), Candidate{std::move(path), std::string(revision), priority});
  };

  for (const domain::ChangedFile& f : files) {
    if (f.Status == domain::FileDeleted) {
      std::string p = f.PreviousPath.empty() ? f.Path : f.PreviousPath;
      if (ValidatePath(p)) add(p, domain::RevisionBase, 0);
    } else if (ValidatePath(f.Path)) {
      add(f.Path, domain::RevisionHead, 0);
    }
    std::string_view folder = folderOf(f.Path);
    std::string stem = fileStem(f.Path);
    for (const TreeEntry& e : tree) {
      bool sameFolder = e.folder == folder;
      if (e.lowerName == "agents.md" && (e.folder == "." || sameFolder)) {
        add(e.path, domain::RevisionHead, 1);
      }
      if (e.test && (sameFolder || base::contains(e.lowerName, stem))) {
        add(e.path, domain::RevisionHead, 2);
      }
    }
  }
  for (const TreeEntry& e : tree) {
    if (e.path == "AGENTS.md" || e.path == "README.md") add(e.path, domain::RevisionHead, 1);
  }

  std::vector<Candidate> ordered;
  ordered.reserve(candidates.size());
  for (auto& [key, c] : candidates) ordered.push_back(std::move(c));
  std::stable_sort(ordered.begin(), ordered.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.path < b.path;
  });

  std::string text;
  for (const Candidate& c : ordered) {
    base::Expected<domain::FileContent> file = ReadFile(ctx, repo, c.revision, c.path);
    if (!file || file->IsBinary) continue;
    std::string_view content = file->Content;
    std::string body;
    if (static_cast<int64_t>(content.size()) > kRepositoryContextFileBytes) {
      // Cut on the code-point boundary at or below the limit, never inside a character.
      body = std::string(base::firstBytes(content, kRepositoryContextFileBytes));
      body += kTruncatedNote;
    } else {
      body = std::string(content);
    }
    std::string section = "\n--- " + c.path + " @ " + c.revision + " ---\n" + body;
    if (static_cast<int64_t>(text.size() + section.size()) > budget) break;
    text += section;
  }
  return text;
}

}  // namespace tamberlow::git
