#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tamberlow::base {
namespace {

const Error ErrSample = Error::sentinel("sample: not found");

struct Payload {
  std::string kind;
};

TEST(ErrorTest, IdentitySurvivesSeveralWraps) {
  Error e = wrap("load session", wrap("query", ErrSample));
  e = Error::withCause("outer step failed: " + e.text(), e);
  EXPECT_EQ(e.text(), "outer step failed: load session: query: sample: not found");
  EXPECT_TRUE(is(e, ErrSample));
  // Equal text is not identity.
  EXPECT_FALSE(is(e, Error("sample: not found")));
  EXPECT_FALSE(is(Error("sample: not found"), ErrSample));
}

TEST(ErrorTest, JoinedErrorsReadLineByLineAndKeepEachIdentity) {
  Error joined = join({Error("first"), wrap("second", ErrCanceled)});
  EXPECT_EQ(joined.text(), "first\nsecond: context canceled");
  EXPECT_TRUE(is(joined, ErrCanceled));
  EXPECT_FALSE(is(joined, ErrDeadlineExceeded));
}

TEST(ErrorTest, PayloadIsFoundThroughWrapping) {
  Error inner = Error::withPayload("gh: not signed in", Payload{"authenticationRequired"});
  Error outer = wrap("refresh inbox", join({Error("other"), inner}));
  const Payload* p = as<Payload>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind, "authenticationRequired");
  EXPECT_EQ(as<int>(outer), nullptr);
}

TEST(ErrorTest, SystemErrorsReadAsLowerCasePhrasesAndKeepErrno) {
  Error e = wrap("create app data directory", sysError("mkdir /x", ENOENT));
  EXPECT_EQ(e.text(), "create app data directory: mkdir /x: no such file or directory");
  EXPECT_EQ(errnoOf(e), ENOENT);
  EXPECT_EQ(errnoOf(Error("plain")), 0);
}

}  // namespace
}  // namespace tamberlow::base
