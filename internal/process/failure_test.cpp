#include "internal/process/failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/base/text.h"
#include "testing/temp_dir.h"

namespace tamberlow::process {
namespace {

using namespace std::chrono_literals;

// Runs a shell script as git through the real runner.
class FailureTest : public ::testing::Test {
 protected:
  FailureTest() : runner_(NewExecRunner({"PATH=/usr/bin:/bin", "HOME=" + dir_.path()}, "")) {}

  Outcome run(const std::string& body, Duration timeout = Duration::zero()) {
    std::string path = dir_.join("git.sh");
    testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    EXPECT_TRUE(runner_->SetPath("git", path));
    return runner_->Run(base::Context::background(),
                        {.Tool = std::string(ToolGit), .Timeout = timeout});
  }

  testing::TempDir dir_;
  std::shared_ptr<ExecRunner> runner_;
};

// The runner's own text stays as it is, and what the tool said at the end follows it.
TEST_F(FailureTest, TheToolsLastWordsFollowTheRunnersText) {
  std::string manyLines;
  for (int i = 0; i < 40; ++i) manyLines += "printf 'hint: line %02d of advice\\n' " +
                                             std::to_string(i) + " >&2\n";
  struct Case {
    std::string name;
    std::string script;
    std::string text;  // the failure's text
    std::string words;  // the ToolWords carried, empty for none
  };
  const std::string runner = "git exited with code 128: exit status 128";
  const Case cases[] = {
      {"one line", "echo 'fatal: No space left on device' >&2; exit 128",
       runner + ": fatal: No space left on device", "fatal: No space left on device"},
      {"several lines, blank ones trimmed",
       "printf '\\n  error: unable to write file\\nfatal: No space left on device\\n\\n' >&2; "
       "exit 128",
       runner + ": error: unable to write file\nfatal: No space left on device",
       "error: unable to write file\nfatal: No space left on device"},
      // The end is kept, from the first whole line within the bound.
      {"a long error keeps its last whole lines",
       manyLines + "echo 'fatal: the remote end hung up unexpectedly' >&2; exit 128", "", ""},
      {"silent", "exit 128", runner, ""},
      {"control characters and bytes that are no text",
       "printf 'fatal: bad \\377 object\\033[0m\\n' >&2; exit 128",
       runner + ": fatal: bad \uFFFD object\uFFFD[0m", "fatal: bad \uFFFD object\uFFFD[0m"},
  };
  for (const Case& c : cases) {
    Outcome out = run(c.script);
    ASSERT_FALSE(out.ok()) << c.name;
    base::Error err = Failure(out);
    const ToolWords* words = base::as<ToolWords>(err);
    if (c.name == "a long error keeps its last whole lines") {
      ASSERT_NE(words, nullptr);
      EXPECT_LE(words->Text.size(), kToolWordsBytes);
      EXPECT_TRUE(words->Text.starts_with("hint: line ")) << words->Text;
      EXPECT_TRUE(words->Text.ends_with("fatal: the remote end hung up unexpectedly"));
      EXPECT_EQ(err.text(), runner + ": " + words->Text);
    } else {
      EXPECT_EQ(err.text(), c.text) << c.name;
      EXPECT_EQ(words ? words->Text : "", c.words) << c.name;
    }
    // The runner's error is the cause, so what it wraps is still found.
    EXPECT_TRUE(base::is(err, *out.err)) << c.name;
  }
}

// One line longer than the bound keeps its end, cut on a character.
TEST(LastWordsTest, ALongLineKeepsItsEnd) {
  std::string line = "fatal: ";
  for (int i = 0; i < 200; ++i) line += "\xC3\xA9";
  std::string words = LastWords(line + "\n");
  EXPECT_EQ(words, std::string(base::lastBytes(line, kToolWordsBytes)));
  EXPECT_EQ(words.size(), kToolWordsBytes);
  EXPECT_EQ(LastWords(" \n\t "), "");
}

// A run that was cancelled or ran out of time gives the context's own error, unchanged.
TEST_F(FailureTest, ATimedOutRunIsTheContextsError) {
  Outcome out = run("echo 'waiting for the remote' >&2; exec sleep 30", 100ms);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Failure(out).sameAs(base::ErrDeadlineExceeded)) << Failure(out).text();
  EXPECT_EQ(Failure(Outcome{}).text(), "tool run failed");
}

}  // namespace
}  // namespace tamberlow::process
