// SHA-256 over OpenSSL's libcrypto.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tamberlow::base {

// The digest of the bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// An incremental digest for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The raw 32-byte digest; the hasher is spent afterwards.
  std::string finish();
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamberlow::base
