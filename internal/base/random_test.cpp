/*
 * Checks the shape and uniqueness of new identifiers, and SHA-256 against known digests.
 */
#include "internal/base/random.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/sha256.h"
#include "internal/base/text.h"

namespace tamberlow::base {
namespace {

TEST(RandomTest, NewIDIs32LowerHexAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = newID();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_TRUE(isHex(*id));
    // isHex also accepts upper-case digits, so lower case needs its own check.
    EXPECT_EQ(*id, toLowerASCII(*id));
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(randomHex(8)->size(), 16u);
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Feeding the text in two pieces must give the same digest as in one.
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finishHex(), sha256Hex("abc"));
}

}  // namespace
}  // namespace tamberlow::base
