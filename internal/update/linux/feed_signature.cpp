/*
 * Checks a document against a detached minisign signature and returns it as a VerifiedDocument
 * only when every step holds. verifyDocument splits the signature file into lines, decodes them
 * and verifies two Ed25519 signatures: one over the document's BLAKE2b-512 digest, one over the
 * first signature joined with the trusted comment. The timestamp is read from that comment after
 * the second check, as nothing vouches for it earlier, and is then held against the newest one
 * accepted. parsePublicKey prepares the key and shares the strict base64 decoder.
 */
#include "internal/update/linux/feed_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/text.h"

namespace tamberlow::update::native {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kTimestampKey = "timestamp:";
constexpr size_t kEd25519SignatureBytes = 64;

// Strict base64: the standard alphabet, whole quanta, padding only at the end.
base::Expected<std::string> decodeBase64(std::string_view text) {
  // Line ends and spaces are refused as well, so callers must strip them first.
  if (text.empty() || text.size() % 4 != 0) return base::fail("not base64");
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and the branch below refuses a letter after
      // it: "AB=C" fails there.
      if (i + 2 < text.size()) return base::fail("not base64");
      ++padding;
    } else if (!alphabet || padding > 0) {
      return base::fail("not base64");
    }
  }
  // EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero bytes,
  // so the buffer needs the full size and is cut afterwards. The 74-byte signature line has 100
  // characters with one "=": 75 bytes are decoded, then 74 kept.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return base::fail("not base64");
  out.resize(out.size() - padding);
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A wrong signature and a failure inside the library both give false, so neither can pass as
// verified.
bool ed25519Verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != kEd25519SignatureBytes) return false;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      EVP_PKEY_free);
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; OpenSSL then takes the message in a
  // single EVP_DigestVerify call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // The call can return 0 or a negative value on failure, so the result is compared with 1 and not
  // used as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

base::Expected<std::string> blake2b512(std::string_view bytes) {
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Starts at the largest size OpenSSL may write and is cut to the length it reports, 64 bytes for
  // this hash.
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(digest.data()), &len) != 1) {
    return base::fail("release feed signature: BLAKE2b-512 is unavailable");
  }
  digest.resize(len);
  return digest;
}

// The signature file's four lines, each without its line end.
struct SignatureLines {
  // All three are views into the text given to splitSignature, which must outlive them.
  std::string_view signature;  // base64
  std::string_view trustedComment;
  std::string_view globalSignature;  // base64
};

base::Expected<SignatureLines> splitSignature(std::string_view text) {
  auto malformed = [](std::string_view why) {
    return base::fail("release feed signature is malformed: " + std::string(why));
  };
  std::vector<std::string_view> lines;
  // Reading ends after four lines, and whatever follows is ignored. An empty line in the middle
  // still counts, but a line end after the last line starts no new one: "a\nb\nc\n" has three
  // lines and is refused.
  while (lines.size() < 4 && !text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // One carriage return is dropped, so a file with CRLF line ends gives the same comment text as
    // the one that was signed.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (lines.size() < 4) return malformed("it has fewer than four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return malformed("the first line is not an untrusted comment");
  }
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return malformed("the third line is not a trusted comment");
  }
  // The prefix is cut off here because the global signature covers only the text after it.
  return SignatureLines{lines[1], lines[2].substr(kTrustedPrefix.size()), lines[3]};
}

// The value of the trusted comment's "timestamp:" field (fields are separated by tabs).
std::optional<uint64_t> timestampOf(std::string_view comment) {
  // Each round drops one field and its tab, so the loop ends. "file:a\ttimestamp:1700000000" skips
  // the first field and gives 1700000000.
  while (true) {
    size_t tab = comment.find('\t');
    std::string_view fieldText = comment.substr(0, tab);
    if (fieldText.starts_with(kTimestampKey)) {
      std::string_view digits = fieldText.substr(kTimestampKey.size());
      uint64_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The first timestamp field decides: when it is empty, overflows or has other characters
      // after the digits, the result is nothing, and later fields are not tried.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
      }
      return value;
    }
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace

// The line is trimmed first because decodeBase64 refuses a trailing line end.
base::Expected<PublicKey> parsePublicKey(std::string_view line) {
  base::Expected<std::string> raw = decodeBase64(base::trimSpace(line));
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return base::fail("the update public key is not a minisign public key");
  }
  PublicKey key;
  // The 42 bytes are the letters "Ed", an 8-byte key id and the 32-byte key, hence the offsets 2
  // and 10. The size test above keeps both copies inside the decoded text.
  std::copy_n(raw->begin() + 2, key.id.size(), key.id.begin());
  std::copy_n(raw->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

// The document is taken by value and moved into the result, so the bytes that were verified are
// the bytes handed on. `newestTimestamp` is the lowest timestamp still accepted; 0 lets any
// through.
base::Expected<VerifiedDocument> verifyDocument(std::string document, std::string_view signature,
                                                const PublicKey& key, uint64_t newestTimestamp) {
  if (signature.size() > kMaxSignatureBytes) {
    return base::fail("release feed signature is larger than 4 KiB");
  }
  TAMBERLOW_TRY_ASSIGN(SignatureLines lines, splitSignature(signature));
  base::Expected<std::string> sig = decodeBase64(lines.signature);
  // The exact size, 2 + 8 + 64 = 74, makes the fixed offsets used below valid.
  if (!sig || sig->size() != 2 + 8 + kEd25519SignatureBytes) {
    return base::fail("release feed signature is malformed: the signature line is not valid");
  }
  std::string_view algorithm(sig->data(), 2);
  // Case matters: "Ed" marks a signature over the file itself, "ED" one over its digest. The
  // public key carries "Ed" in either case.
  if (algorithm == "Ed") {
    return base::fail(
        "release feed signature uses the legacy format over the whole file; sign "
        "it pre-hashed (minisign 0.11 does by default)");
  }
  if (algorithm != "ED") return base::fail("release feed signature has an unknown algorithm");
  // The key id is only a label that allows a clearer message; the signature check below is what
  // decides.
  if (std::memcmp(key.id.data(), sig->data() + 2, key.id.size()) != 0) {
    return base::fail("release feed is signed by another key");
  }
  std::string_view ed25519(sig->data() + 10, kEd25519SignatureBytes);
  // The signature covers the raw digest, so this and not the document is passed to ed25519Verify.
  TAMBERLOW_TRY_ASSIGN(std::string digest, blake2b512(document));
  if (!ed25519Verify(key, digest, ed25519)) {
    return base::fail("release feed signature does not match the feed");
  }
  base::Expected<std::string> global = decodeBase64(lines.globalSignature);
  if (!global || global->size() != kEd25519SignatureBytes) {
    return base::fail("release feed signature is malformed: the global signature is not valid");
  }
  // The comment is signed together with the 64 raw bytes of the first signature, so a comment
  // taken from another feed's signature does not verify here.
  std::string signedComment = std::string(ed25519) + std::string(lines.trustedComment);
  if (!ed25519Verify(key, signedComment, *global)) {
    return base::fail("release feed signature's trusted comment was changed");
  }
  std::optional<uint64_t> timestamp = timestampOf(lines.trustedComment);
  if (!timestamp) return base::fail("release feed signature's trusted comment has no timestamp");
  // An equal timestamp passes, so the feed accepted last can be verified again. With 1700000000 as
  // the newest, 1699999999 is refused.
  if (*timestamp < newestTimestamp) {
    return base::fail(
        "release feed was signed before the newest feed already accepted; an old "
        "feed is being served");
  }
  return VerifiedDocument(std::move(document), *timestamp);
}

}  // namespace tamberlow::update::native
