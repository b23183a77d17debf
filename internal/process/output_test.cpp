/*
 * Checks the output limit and the line splitting on in-memory strings, without starting a child.
 * The table cases feed their writes through a LineWriter into a LimitedBuffer and compare both the
 * delivered lines and the stored bytes.
 */
#include "internal/process/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tamberlow::process {
namespace {

TEST(LimitedBufferTest, KeepsWhatFitsAndSignalsOnce) {
  int signals = 0;
  LimitedBuffer buf(4, [&] { ++signals; });
  EXPECT_EQ(buf.write("ab"), "ab");
  EXPECT_FALSE(buf.truncated());
  EXPECT_EQ(buf.write("cd"), "cd");  // exactly full is not over the limit
  EXPECT_FALSE(buf.truncated());
  EXPECT_EQ(signals, 0);
  // The first byte over the limit signals; the next write is dropped too but must not signal
  // again.
  EXPECT_EQ(buf.write("e"), "");
  EXPECT_TRUE(buf.truncated());
  EXPECT_EQ(buf.write("fgh"), "");
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(buf.data(), "abcd");
}

TEST(LimitedBufferTest, StoresThePartOfAWriteThatFits) {
  int signals = 0;
  LimitedBuffer buf(4, [&] { ++signals; });
  EXPECT_EQ(buf.write("0123456789"), "0123");
  EXPECT_TRUE(buf.truncated());
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(buf.data(), "0123");
}

struct LineCase {
  const char* name;
  std::vector<std::string> writes;
  int64_t limit;
  std::vector<std::string> lines;
};

class LineWriterTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineWriterTest, DeliversCompleteStoredLines) {
  const LineCase& c = GetParam();
  std::vector<std::string> got;
  LimitedBuffer buf(c.limit, [] {});
  LineWriter writer(buf, [&](std::string line) { got.push_back(std::move(line)); });
  std::string all;
  for (const std::string& w : c.writes) {
    writer.write(w);
    all += w;
  }
  EXPECT_EQ(got, c.lines);
  // substr clamps its count, so a limit beyond the input compares all of it.
  EXPECT_EQ(buf.data(), all.substr(0, static_cast<size_t>(c.limit)));
}

// At limit 7, "abc\nde\n" fits with its last newline, so "de" is delivered; at limit 6,
// "abc\ndef\n" is cut to "abc\nde" and "de" stays pending.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineWriterTest,
    ::testing::Values(
        LineCase{"LastLineWithoutNewlineIsKept", {"a\nb"}, 100, {"a"}},
        LineCase{"CarriageReturnStays", {"x\r\n"}, 100, {"x\r"}},
        LineCase{"EmptyLines", {"\n\n"}, 100, {"", ""}},
        LineCase{"LineSplitAcrossWrites", {"hel", "lo\nwo", "rld\n"}, 100, {"hello", "world"}},
        LineCase{"NewlineAloneCompletesPending", {"abc", "\n"}, 100, {"abc"}},
        LineCase{"NewlineBeyondLimitNeverArrives", {"abc\ndef\n"}, 6, {"abc"}},
        LineCase{"NewlineExactlyAtLimit", {"abc\nde\n"}, 7, {"abc", "de"}},
        LineCase{"NothingAfterLimit", {"abc", "\n"}, 3, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineWriterTest, WithoutCallbackOnlyStores) {
  LimitedBuffer buf(100, [] {});
  // With a null callback, write returns before collecting pending text, but only after the buffer
  // has stored the data.
  LineWriter writer(buf, nullptr);
  writer.write("a\nb\n");
  EXPECT_EQ(buf.data(), "a\nb\n");
}

}  // namespace
}  // namespace tamberlow::process
