/*
 * Checks paths, repository identities, branch names and commit IDs by their text alone, without
 * asking git or the file system. ValidatePath and ValidateRepository report a shared sentinel
 * error, while the other checks return a plain bool. Nothing is repaired on the way: input that is
 * not already in the accepted form is refused.
 */
#include "internal/git/path.h"

#include "internal/base/text.h"

namespace tamberlow::git {

base::Status ValidatePath(std::string_view path) {
  if (path.empty() || !base::validUTF8(path) || path.find('\\') != std::string_view::npos) {
    return base::fail(ErrUnsafeRepositoryPath);
  }
  if (path.front() == '/') return base::fail(ErrUnsafeRepositoryPath);
  // Comparing with the cleaned form refuses "a//b", "a/", "./a" and "a/../b". A lone "." is its
  // own clean form and needs its own test, while "../x" is also clean and is left to the segment
  // loop.
  if (base::cleanPath(path) != path || path == ".") return base::fail(ErrUnsafeRepositoryPath);
  for (std::string_view segment : base::split(path, '/')) {
    if (segment.empty() || segment == "." || segment == "..") {
      return base::fail(ErrUnsafeRepositoryPath);
    }
    for (char c : segment) {
      // Where char is signed, the bytes of "é" are negative and would count as below 32 without
      // this cast.
      auto b = static_cast<unsigned char>(c);
      if (b < 32 || b == 127) return base::fail(ErrUnsafeRepositoryPath);
    }
  }
  return {};
}

namespace {
bool asciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
}  // namespace

base::Status ValidateRepository(const domain::RepositoryRef& repository) {
  const std::string& owner = repository.Owner;
  const std::string& name = repository.Name;
  // The emptiness tests must stay ahead of front() and back(), which are undefined on an empty
  // string.
  bool ok = base::equalFold(repository.Host, GitHubHost) && !owner.empty() && owner.size() <= 39 &&
            owner.front() != '-' && owner.back() != '-' && !name.empty() && name.size() <= 100 &&
            name != "." && name != "..";
  if (ok) {
    // Keeping the old value of ok in the expression stops a later good character from hiding an
    // earlier bad one.
    for (char c : owner) ok = ok && (asciiAlnum(c) || c == '-');
    for (char c : name) ok = ok && (asciiAlnum(c) || c == '.' || c == '_' || c == '-');
  }
  if (!ok) return base::fail(ErrInvalidRepositoryIdentity);
  return {};
}

bool ValidRef(std::string_view ref) {
  if (ref.empty() || ref.front() == '-' || ref.front() == '/' || ref.back() == '/' ||
      ref.back() == '.') {
    return false;
  }
  if (ref.find("..") != std::string_view::npos || ref.find("@{") != std::string_view::npos) {
    return false;
  }
  for (char c : ref) {
    auto b = static_cast<unsigned char>(c);
    if (b < 32 || b == 127) return false;
    switch (c) {
      case ' ':
      case '~':
      case '^':
      case ':':
      case '?':
      case '*':
      case '[':
      case '\\':
        return false;
      default:
        break;
    }
  }
  // Splitting applies the rules to folders too: "a//b" yields an empty segment, and "x.lock/y"
  // fails on its first one.
  for (std::string_view segment : base::split(ref, '/')) {
    if (segment.empty() || segment == "." || segment == ".." || segment.ends_with(".lock")) {
      return false;
    }
  }
  return true;
}

bool ValidCommitID(std::string_view sha) {
  if (sha.size() != 40) return false;
  for (char c : sha) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool Contained(std::string_view folder, std::string_view path) {
  std::string base = base::cleanPath(folder);
  std::string target = base::cleanPath(path);
  // Both must be absolute or both relative for a relative path to exist.
  if ((base.front() == '/') != (target.front() == '/')) return false;
  // The closing slash keeps "/data/repositoriesX/y" out of "/data/repositories". The root already
  // ends in one, and a second would give "//", which no cleaned child path starts with.
  std::string prefix = base == "/" ? "/" : base + "/";
  if (base == ".") {
    // Relative to the current folder: any relative path that does not climb out.
    return target != "." && target != ".." && !target.starts_with("../");
  }
  if (!target.starts_with(prefix)) return false;
  std::string_view rel = std::string_view(target).substr(prefix.size());
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

}  // namespace tamberlow::git
