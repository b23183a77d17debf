/*
 * Turns a data folder, a bundle folder and a digest into one ready Service, stopping at the first
 * step that fails. The bundle's manifest drives the later steps: its repository gives the cache
 * path and its revisions fix what the git reader is opened on. The Service takes ownership of both
 * bundle and reader.
 */
#include "internal/analysiscontext/open.h"

#include <sys/stat.h>

#include "internal/analysisbundle/open.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/git/path.h"

namespace tamberlow::analysiscontext {

base::Expected<std::string> RepositoryCachePath(std::string_view dataFolder,
                                                const analysisbundle::Manifest& manifest) {
  const std::string data(dataFolder);
  const std::string repositories = data + "/repositories";
  // Lower-casing makes spellings that differ only in case share one cache: with data "/d", owner
  // "Acme" and name "Tool" end in "/acme/tool.git".
  const std::string path = repositories + "/" + base::toLowerASCII(git::GitHubHost) + "/" +
                           base::toLowerASCII(manifest.Repository.Owner) + "/" +
                           base::toLowerASCII(manifest.Repository.Name) + ".git";
  // Owner and name are manifest text, so a ".." part could otherwise lead the joined path out of
  // the repositories folder.
  if (!git::Contained(repositories, path)) {
    return base::fail("derived repository cache path is unsafe");
  }
  return path;
}

base::Expected<std::shared_ptr<Service>> Open(std::string_view dataFolder,
                                              std::string_view bundleFolder,
                                              std::string_view digest,
                                              std::shared_ptr<process::Runner> runner) {
  base::Expected<std::string> data = base::absolutePath(dataFolder);
  if (!data || *data == "/") return base::fail("data root must be an absolute private directory");

  struct stat st {};
  // Mode 0755 passes and 0775 fails on the group write bit. stat follows links, so a linked data
  // folder is judged by its target.
  if (::stat(data->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::fail("data root is unavailable or writable by other users");
  }

  TAMBERLOW_TRY_ASSIGN(analysisbundle::Bundle bundle,
                       analysisbundle::Open(*data, bundleFolder, digest));
  const analysisbundle::Manifest& manifest = bundle.Manifest();

  base::Expected<std::string> cache = RepositoryCachePath(*data, manifest);
  if (!cache) return base::fail(cache.error());
  struct stat cst {};
  // Unlike stat above, lstat reports a link itself, so a cache path ending in a link fails S_ISDIR
  // even when it points to a folder.
  if (::lstat(cache->c_str(), &cst) != 0 || !S_ISDIR(cst.st_mode)) {
    return base::fail("pinned repository cache is unavailable or unsafe");
  }

  TAMBERLOW_TRY_ASSIGN(std::shared_ptr<GitObjectReader> reader,
                       NewGitObjectReader(std::move(runner), *cache, manifest.Revisions.Base,
                                          manifest.Revisions.Head));
  // The bundle is moved only here, after the last use of manifest, which may refer into it.
  return std::make_shared<Service>(std::move(bundle), std::move(reader));
}

}  // namespace tamberlow::analysiscontext
