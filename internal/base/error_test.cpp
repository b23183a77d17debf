/*
 * Checks that errors keep their text, identity, payload and errno while they are wrapped, joined
 * and passed through the TRY macros. Text reads from the outermost step inwards, while is, as and
 * errnoOf look through the causes beneath. The functions half, quarter and checkEven give the
 * macros real call sites to return from.
 */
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
  // The message already holds the cause's text, and the expected result shows that withCause does
  // not append it a second time.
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
  // A payload of another type is present, yet asking for int gives null.
  EXPECT_EQ(as<int>(outer), nullptr);
}

TEST(ErrorTest, SystemErrorsReadAsLowerCasePhrasesAndKeepErrno) {
  Error e = wrap("create app data directory", sysError("mkdir /x", ENOENT));
  EXPECT_EQ(e.text(), "create app data directory: mkdir /x: no such file or directory");
  EXPECT_EQ(errnoOf(e), ENOENT);
  EXPECT_EQ(errnoOf(Error("plain")), 0);
}

Expected<int> half(int v) {
  if (v % 2 != 0) return fail(Error::sentinel("odd"));
  return v / 2;
}

Expected<int> quarter(int v) {
  // quarter(12) binds h = 6 and then q = 3; quarter(6) binds h = 3, and the second half returns
  // "odd".
  TAMBERLOW_TRY_ASSIGN(int h, half(v));
  TAMBERLOW_TRY_ASSIGN(auto q, half(h));
  return q;
}

Status checkEven(int v) {
  TAMBERLOW_TRY(half(v));
  return {};
}

TEST(ErrorTest, TryMacrosReturnTheErrorUnchangedAndOtherwiseBindTheValue) {
  EXPECT_EQ(quarter(12).value(), 3);
  Expected<int> odd = quarter(6);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().text(), "odd");
  Error sentinel = Error::sentinel("fixed");
  auto failing = [&]() -> Status { return fail(sentinel); };
  auto outer = [&]() -> Expected<std::string> {
    TAMBERLOW_TRY(failing());
    return std::string("unreached");
  };
  Expected<std::string> r = outer();
  ASSERT_FALSE(r.has_value());
  // sameAs on the sentinel shows that the macro added no wrapper, although the error crossed from
  // a Status to an Expected<std::string>.
  EXPECT_TRUE(r.error().sameAs(sentinel));
  EXPECT_TRUE(checkEven(4).has_value());
  EXPECT_FALSE(checkEven(3).has_value());
}

}  // namespace
}  // namespace tamberlow::base
