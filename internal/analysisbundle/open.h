// Opening a bundle: it is accepted only when it lies directly in the private bundle root, its
// manifest matches the digest the caller holds and is well-formed, the folder holds exactly the
// expected entries with safe modes, and every artifact matches its recorded size and SHA-256.
// Every later read of an artifact is verified again.
#pragma once

#include <string>
#include <string_view>

#include "internal/analysisbundle/bundle.h"
#include "internal/base/error.h"

namespace tamberlow::analysisbundle {

// A verified bundle. It holds no open files; every read goes back to the disk.
class Bundle {
 public:
  // Absolute path of the bundle folder.
  const std::string& Path() const { return path_; }
  const analysisbundle::Manifest& Manifest() const { return manifest_; }

  // The artifact's bytes, read once through one descriptor (never following a link) and
  // checked against the recorded size and digest before they are returned.
  base::Expected<std::string> ReadArtifact(const Artifact& artifact) const;

 private:
  Bundle(std::string path, analysisbundle::Manifest manifest)
      : path_(std::move(path)), manifest_(std::move(manifest)) {}
  friend base::Expected<Bundle> Open(std::string_view, std::string_view, std::string_view);

  std::string path_;
  analysisbundle::Manifest manifest_;
};

// Opens and verifies the bundle at `bundlePath` in the bundle root of `dataFolder` against the
// manifest digest (compared without regard to case). Changes nothing on disk.
base::Expected<Bundle> Open(std::string_view dataFolder, std::string_view bundlePath,
                            std::string_view digest);

}  // namespace tamberlow::analysisbundle
