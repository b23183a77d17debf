/*
 * Opening runs from the cheapest refusal to the dearest: the path's place and the digest's form,
 * then the folder, the manifest's hash, its decoded contents, the folder's layout, and last the
 * hash of each artifact. Every step relies on the ones before it, since the manifest supplies both
 * the list of allowed files and the sizes and hashes they are held to. The first failure ends the
 * work and its message is returned. Reading one artifact later reopens the folder by its stored
 * path and goes through the same artifact check, this time keeping the bytes.
 */
#include "internal/analysisbundle/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "internal/analysisbundle/bundle_internal.h"
#include "internal/base/confined.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/git/path.h"

namespace tamberlow::analysisbundle {

namespace {

// The owner's write bit is left out on purpose: 0700 passes, while 0720 (bit 020) and 0502 (bit
// 002) are refused.
constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

base::Error unavailableFile() {
  return base::Error("file is unavailable, unsafe, or exceeds its limit");
}

// Reads the regular file `name` of the folder when it is smaller than `limit` bytes.
base::Expected<std::string> readRegularFile(int dirFd, std::string_view name, size_t limit) {
  // Type and size are then taken from this descriptor, so they describe the very file that is
  // read, even if the name is given to another file meanwhile.
  base::Expected<base::UniqueFd> fd = base::confined::openFileAt(dirFd, name);
  if (!fd) return base::fail(unavailableFile());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) >= limit) {
    return base::fail(unavailableFile());
  }
  base::Expected<std::string> bytes = base::confined::readUpTo(fd->get(), limit);
  if (!bytes) return bytes;
  if (bytes->size() >= limit) return base::fail(unavailableFile());  // grew while read
  return bytes;
}

// The page count is derived again from the byte count, so a record cannot disagree with itself.
// With pages of 65536 bytes, 67108865 bytes need 1025 pages. validateManifest calls this only
// after the limits were accepted, because the page size comes from them.
base::Status checkCounters(const Artifact& a, int64_t pageBytes) {
  if (a.Bytes < 0 || a.Lines < 0 || a.Pages < 0) {
    return base::fail("invalid analysis artifact counters");
  }
  if (a.Pages != detail::pageCount(a.Bytes, pageBytes)) {
    return base::fail("invalid analysis artifact page count");
  }
  return {};
}

// Looks at the decoded values alone and touches no file. Open must run it before the layout and
// artifact checks, which build on the paths it has confirmed.
base::Status validateManifest(const Manifest& m) {
  if (m.Version != 1 || m.BundleID.size() != 32 || !base::isHex(m.BundleID) ||
      m.CreatedAt.isZero()) {
    return base::fail("unsupported or invalid analysis bundle manifest");
  }
  if (!detail::validRepositoryIdentity(m.Repository.Host, m.Repository.Owner, m.Repository.Name,
                                       m.Repository.PullRequest)) {
    return base::fail("invalid analysis bundle repository identity");
  }
  if (!detail::validObjectID(m.Revisions.Base) || !detail::validObjectID(m.Revisions.Head) ||
      !detail::validObjectID(m.Revisions.MergeBase) ||
      base::equalFold(m.Revisions.Base, m.Revisions.Head)) {
    return base::fail("invalid analysis bundle revisions");
  }
  if (!m.Limits.valid()) return base::fail("invalid analysis bundle limits");
  // These two names are also fixed in LayoutCheck's list of allowed entries, so both places must
  // change together.
  if (m.Metadata.Path != "pr.json" || m.Discussion.Path != "discussion.json") {
    return base::fail("invalid analysis bundle metadata paths");
  }
  if (base::Status s = checkCounters(m.Metadata, m.Limits.PageBytes); !s) return s;
  if (base::Status s = checkCounters(m.Discussion, m.Limits.PageBytes); !s) return s;
  // Both sets hold views into the strings of m.Changes, which stay unmodified while the loop runs.
  std::set<std::string_view> ids;
  std::set<std::string_view> paths;
  int64_t n = 0;
  for (const Change& c : m.Changes) {
    ++n;
    // An ID is fixed by its position, counted from 1, and the diff path by the ID: the second
    // change must be f000002 with diffs/f000002.patch. Among the file paths only `Path` has to be
    // unique; a previous path may repeat.
    bool ok = c.ID == detail::changeID(n) && c.Diff.Path == "diffs/" + c.ID + ".patch" &&
              !ids.contains(c.ID) && !paths.contains(c.Path) &&
              git::ValidatePath(c.Path).has_value() &&
              (c.PreviousPath.empty() || git::ValidatePath(c.PreviousPath).has_value()) &&
              c.Additions >= 0 && c.Deletions >= 0 && detail::validFileStatus(c.Status);
    if (!ok) return base::fail("invalid analysis bundle change entry");
    ids.insert(c.ID);
    paths.insert(c.Path);
    // A binary change must have no preview, and a text change whose diff has at least one byte
    // must have one. A text change with an empty diff passes either way, within the size limit.
    bool previewOK = c.Preview.size() <= kPreviewBytes && (!c.Binary || c.Preview.empty()) &&
                     (c.Binary || c.Diff.Bytes < 1 || !c.Preview.empty());
    if (!previewOK) return base::fail("invalid analysis bundle diff preview");
    if (base::Status s = checkCounters(c.Diff, m.Limits.PageBytes); !s) return s;
  }
  return {};
}

// Walks the folder below the bundle, refusing anything that is not one of its expected
// entries, a link, writable by group or others, or of the wrong type.
class LayoutCheck {
 public:
  // Patches are allowed one by one from the manifest, while "run" is listed without any children,
  // so whatever lies inside it is refused.
  explicit LayoutCheck(const Manifest& m) {
    allowed_ = {".", "manifest.json", "pr.json", "discussion.json", "diffs", "run"};
    for (const Change& c : m.Changes) allowed_.insert(c.Diff.Path);
  }

  // The bundle folder is checked here under the name ".", because walk() checks only the entries
  // inside a folder. The walk looks for entries that should not be there; a missing artifact comes
  // to light when verifyArtifact tries to open it.
  base::Status run(int bundleFd) {
    struct stat st {};
    if (::fstat(bundleFd, &st) != 0) return base::fail(unavailable("."));
    if (base::Status s = check(".", st); !s) return s;
    return walk(bundleFd, "");
  }

 private:
  static base::Error unexpected(std::string_view rel) {
    return base::Error(
        fmt::format("unexpected or unsafe analysis bundle entry {}", base::quote(rel)));
  }
  static base::Error unavailable(std::string_view rel) {
    return base::Error(fmt::format(
        "analysis bundle entry {} is unavailable or writable by other users", base::quote(rel)));
  }

  static bool folderPath(std::string_view rel) {
    return rel == "." || rel == "diffs" || rel == "run";
  }

  // Links are tested first because on Linux their mode reads 0777, which would otherwise produce
  // the message about other users.
  base::Status check(const std::string& rel, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return base::fail(unexpected(rel));
    if ((st.st_mode & kOthersWrite) != 0) return base::fail(unavailable(rel));
    // A path that should be a file is only required not to be a folder here. That it is a regular
    // file is settled on the open descriptor, in readRegularFile or verifyArtifact.
    if (S_ISDIR(st.st_mode) != folderPath(rel)) {
      return base::fail(
          fmt::format("analysis bundle entry {} has the wrong type", base::quote(rel)));
    }
    return {};
  }

  // Recursion stays shallow: a folder is entered only after check() accepted it, which below the
  // bundle leaves just "diffs" and "run".
  base::Status walk(int folderFd, const std::string& prefix) {
    TAMBERLOW_TRY_ASSIGN(std::vector<std::string> names, base::confined::listNames(folderFd));
    for (const std::string& name : names) {
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      // The name is judged before the entry is examined, so a stray entry gets the same message
      // whatever its type or mode.
      if (!allowed_.contains(rel)) return base::fail(unexpected(rel));
      base::Expected<struct stat> st = base::confined::statAt(folderFd, name);
      if (!st) return base::fail(unavailable(rel));
      if (base::Status s = check(rel, *st); !s) return s;
      if (S_ISDIR(st->st_mode)) {
        TAMBERLOW_TRY_ASSIGN(base::UniqueFd sub, base::confined::openDirAt(folderFd, name));
        if (base::Status s = walk(sub.get(), rel); !s) return s;
      }
    }
    return {};
  }

  std::set<std::string> allowed_;
};

// Checks one artifact against its record through a single descriptor: the bytes hashed are
// the bytes kept (when `keep` is given) and nothing is opened twice.
base::Status verifyArtifact(const std::string& bundlePath, int bundleFd, const Artifact& a,
                            std::string* keep) {
  // The hash may pass here in upper case, yet the comparison at the end is exact. A path must
  // already be in its cleaned form, so "./pr.json" and "diffs/../pr.json" are refused rather than
  // tidied up.
  if (a.Bytes < 0 || a.Bytes > kMaxArtifactBytes || a.SHA256.size() != 64 ||
      !base::isHex(a.SHA256) || base::cleanPath(a.Path) != a.Path) {
    return base::fail("invalid analysis artifact metadata");
  }
  // A clean path can still lead out, as "../bundle-other/pr.json" does, so the joined result is
  // tested as well. For the bundle "/r/bundle-1" and "pr.json", the joined path is cut after 11 +
  // 1 characters, leaving "pr.json" to open relative to the folder.
  std::string joined = base::cleanPath(bundlePath + "/" + a.Path);
  if (!git::Contained(bundlePath, joined)) return base::fail("analysis artifact escapes bundle");
  std::string_view rel = std::string_view(joined).substr(bundlePath.size() + 1);
  auto changed = [&] {
    return base::Error(
        fmt::format("analysis artifact {} is unavailable or changed", base::quote(a.Path)));
  };
  base::Expected<base::UniqueFd> fd = base::confined::openFileAt(bundleFd, rel);
  if (!fd) return base::fail(changed());
  struct stat st {};
  // Modes are tested here as well as in LayoutCheck, because ReadArtifact comes this way without
  // walking the folder.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & kOthersWrite) != 0 ||
      st.st_size != a.Bytes) {
    return base::fail(changed());
  }
  // One byte more than recorded is asked for, so growth after fstat shows: a 6-byte record that
  // yields 7 bytes fails the count below.
  const auto limit = static_cast<size_t>(a.Bytes) + 1;
  std::string digest;
  size_t got = 0;
  if (keep != nullptr) {
    TAMBERLOW_TRY_ASSIGN(std::string bytes, base::confined::readUpTo(fd->get(), limit));
    got = bytes.size();
    digest = base::sha256Hex(bytes);
    *keep = std::move(bytes);
  } else {
    // Without `keep` the file is hashed in pieces of at most 64 KiB, so opening a bundle never
    // holds a whole artifact in memory.
    base::Sha256 hash;
    char buf[65536];
    while (got < limit) {
      ssize_t n = ::read(fd->get(), buf, std::min(sizeof buf, limit - got));
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (errno == EINTR) continue;
        return base::fail(base::sysError("read " + a.Path, errno));
      }
      if (n == 0) break;
      hash.update(std::string_view(buf, static_cast<size_t>(n)));
      got += static_cast<size_t>(n);
    }
    digest = hash.finishHex();
  }
  if (got != static_cast<size_t>(a.Bytes)) {
    // The caller's string is emptied on both failures below the read, so it never holds bytes that
    // did not pass.
    if (keep != nullptr) keep->clear();
    return base::fail(changed());
  }
  if (digest != a.SHA256) {
    if (keep != nullptr) keep->clear();
    return base::fail(
        fmt::format("analysis artifact {} digest does not match", base::quote(a.Path)));
  }
  return {};
}

}  // namespace

base::Expected<Bundle> Open(std::string_view dataFolder, std::string_view bundlePath,
                            std::string_view digest) {
  base::Expected<std::string> root = base::absolutePath(BundleRoot(dataFolder));
  if (!root) return base::fail("resolve analysis bundle root");
  base::Expected<std::string> path = base::absolutePath(bundlePath);
  const base::Error outside("analysis bundle is outside the private bundle root");
  // Both paths are absolute by now, so comparing text is enough. Requiring the parent to equal the
  // root refuses deeper folders and the root itself.
  if (!path || base::dirName(*path) != *root) return base::fail(outside);
  const std::string name = base::baseName(*path);
  if (!name.starts_with(detail::kBundlePrefix)) return base::fail(outside);
  if (digest.size() != 64 || !base::isHex(digest)) {
    return base::fail("analysis bundle digest is invalid");
  }

  const base::Error unsafeFolder(
      "analysis bundle directory is unavailable or writable by other users");
  base::Expected<base::UniqueFd> rootFd = base::confined::openDir(*root);
  if (!rootFd) return base::fail(unsafeFolder);
  // The rest of the checks work from this descriptor, so renaming the folder during the call does
  // not move them to another one.
  base::Expected<base::UniqueFd> bundleFd = base::confined::openDirAt(rootFd->get(), name);
  if (!bundleFd) return base::fail(unsafeFolder);
  struct stat st {};
  if (::fstat(bundleFd->get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & kOthersWrite) != 0) {
    return base::fail(unsafeFolder);
  }

  base::Expected<std::string> bytes =
      readRegularFile(bundleFd->get(), "manifest.json", kMaxManifestBytes + 1);
  if (!bytes) return base::fail(base::wrap("read analysis bundle manifest", bytes.error()));
  // The hash is compared before decoding, so the decoder only sees bytes that match the digest the
  // caller holds.
  if (base::sha256Hex(*bytes) != base::toLowerASCII(digest)) {
    return base::fail("analysis bundle manifest digest does not match");
  }
  Manifest manifest;
  base::Status decoded;
  // An exception from the decoder becomes an ordinary failure, so callers get one kind of error
  // with the same prefix.
  try {
    decoded = base::json::decodeInto(*bytes, manifest, {.strict = true});
  } catch (const std::exception& e) {
    decoded = base::fail(e.what());
  }
  if (!decoded) return base::fail(base::wrap("decode analysis bundle manifest", decoded.error()));
  TAMBERLOW_TRY(validateManifest(manifest));
  if (base::Status s = LayoutCheck(manifest).run(bundleFd->get()); !s) {
    return base::fail(s.error());
  }
  if (base::Status s = verifyArtifact(*path, bundleFd->get(), manifest.Metadata, nullptr); !s) {
    return base::fail(s.error());
  }
  if (base::Status s = verifyArtifact(*path, bundleFd->get(), manifest.Discussion, nullptr); !s) {
    return base::fail(s.error());
  }
  for (const Change& c : manifest.Changes) {
    if (base::Status s = verifyArtifact(*path, bundleFd->get(), c.Diff, nullptr); !s) {
      return base::fail(s.error());
    }
  }
  // The path is moved out only now because the artifact checks above still read it.
  return Bundle(std::move(*path), std::move(manifest));
}

// The record is taken as the caller gives it and not looked up in the manifest, which is why its
// path, size and hash form are checked anew on each call.
base::Expected<std::string> Bundle::ReadArtifact(const Artifact& artifact) const {
  base::Expected<base::UniqueFd> fd = base::confined::openDir(path_);
  if (!fd) {
    return base::fail(
        fmt::format("analysis artifact {} is unavailable or changed", base::quote(artifact.Path)));
  }
  std::string bytes;
  if (base::Status s = verifyArtifact(path_, fd->get(), artifact, &bytes); !s) {
    return base::fail(s.error());
  }
  return bytes;
}

}  // namespace tamberlow::analysisbundle
