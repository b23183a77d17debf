// The release feed's detached signature, in the format minisign writes (`minisign -S`): an
// Ed25519 signature over the document's BLAKE2b-512 digest, and a global signature over that
// signature and the trusted comment, whose "timestamp:" says when the document was signed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tamberlow::update::native {

// A minisign public key: its 8-byte key ID and its Ed25519 key.
struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// The key from minisign's public key line: base64 of "Ed", the key ID and the key (42 bytes);
// white space around it is ignored. Anything else fails.
base::Expected<PublicKey> parsePublicKey(std::string_view line);

// The most a signature file may hold.
inline constexpr size_t kMaxSignatureBytes = 4096;

// A document whose signature held. Only verifyDocument makes one, so whatever takes it was
// verified; its bytes are the ones the signature covers.
class VerifiedDocument {
 public:
  std::string_view bytes() const { return bytes_; }
  // The signing time from the trusted comment, in seconds since the epoch.
  uint64_t timestamp() const { return timestamp_; }

 private:
  VerifiedDocument(std::string bytes, uint64_t timestamp)
      : bytes_(std::move(bytes)), timestamp_(timestamp) {}
  friend base::Expected<VerifiedDocument> verifyDocument(std::string document,
                                                         std::string_view signature,
                                                         const PublicKey& key,
                                                         uint64_t newestTimestamp);
  std::string bytes_;
  uint64_t timestamp_ = 0;
};

// Checks the signature file's text against the document and the key: the pre-hashed form only
// ("ED"; the legacy "Ed" over the raw document is refused), the key's ID, the signature over the
// document's BLAKE2b-512 digest, the global signature over the signature and the trusted
// comment, and a "timestamp:" in that comment not older than `newestTimestamp` (the newest one
// accepted before), so that an old signed feed cannot be served again to hide newer releases.
base::Expected<VerifiedDocument> verifyDocument(std::string document, std::string_view signature,
                                                const PublicKey& key, uint64_t newestTimestamp);

}  // namespace tamberlow::update::native
