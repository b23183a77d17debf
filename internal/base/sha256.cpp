/*
 * Wraps an OpenSSL digest context that is created ready in the constructor, fed by update, read
 * out once by finish and freed in the destructor.
 */
#include "internal/base/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "internal/base/text.h"

namespace tamberlow::base {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  // Out of memory or a broken libcrypto: nothing sensible can continue.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  // The buffer fits the largest digest; len cuts it to SHA-256's 32 bytes.
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Sha256::finishHex() { return hexEncode(finish()); }

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finishHex();
}

}  // namespace tamberlow::base
