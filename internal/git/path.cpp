#include "internal/git/path.h"

#include "internal/base/text.h"

namespace tamberlow::git {

base::Status ValidatePath(std::string_view path) {
  if (path.empty() || !base::validUTF8(path) || path.find('\\') != std::string_view::npos) {
    return base::fail(ErrUnsafeRepositoryPath);
  }
  if (path.front() == '/') return base::fail(ErrUnsafeRepositoryPath);
  if (base::cleanPath(path) != path || path == ".") return base::fail(ErrUnsafeRepositoryPath);
  for (std::string_view segment : base::split(path, '/')) {
    if (segment.empty() || segment == "." || segment == "..") {
      return base::fail(ErrUnsafeRepositoryPath);
    }
    for (char c : segment) {
      auto b = static_cast<unsigned char>(c);
      if (b < 32 || b == 127) return base::fail(ErrUnsafeRepositoryPath);
    }
  }
  return {};
}

bool Contained(std::string_view folder, std::string_view path) {
  std::string base = base::cleanPath(folder);
  std::string target = base::cleanPath(path);
  // Both must be absolute or both relative for a relative path to exist.
  if ((base.front() == '/') != (target.front() == '/')) return false;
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
