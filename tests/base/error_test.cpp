/*
 * Checks the Error value and the Result that holds either a value or an Error. The tests build
 * chains with Wrapf and look along them: Message joins the texts of the links, Is and Find search
 * inward, and Kind speaks for the outermost link alone.
 */
#include "internal/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vardel {
namespace {

TEST(Error, EmptyValueIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(none.Is(ErrorKind::kCancelled));
  EXPECT_FALSE(none.Cause());
}

TEST(Error, IdentitySurvivesWrapping) {
  Error wrapped = Wrapf("connecting to agent stream: ", Wrapf("reading: ", Error::Cancelled()));
  EXPECT_EQ(wrapped.Message(), "connecting to agent stream: reading: operation cancelled");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kCancelled));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kNotFound));
  // The wrapper has a kind of its own, so a wrapped cancellation must be recognised with Is, not
  // by comparing Kind.
  EXPECT_EQ(wrapped.Kind(), ErrorKind::kOther);
  // Two Cause steps undo the two Wrapf calls.
  EXPECT_EQ(wrapped.Cause().Cause().Kind(), ErrorKind::kCancelled);
}

TEST(Error, WrapWithSuffix) {
  Error e = Wrapf("connecting to the session bus: ", Error::New("No medium found"),
                  " (is this a desktop session?)");
  EXPECT_EQ(e.Message(), "connecting to the session bus: No medium found (is this a desktop session?)");
  // The prefix and suffix belong to the wrapper; the cause keeps its own text.
  EXPECT_EQ(e.Cause().Message(), "No medium found");
}

TEST(Error, FromErrnoCarriesIdentityAndCode) {
  Error missing = Error::FromErrno("open /x/agent.env", ENOENT);
  EXPECT_EQ(missing.Message(), "open /x/agent.env: No such file or directory");
  EXPECT_TRUE(missing.Is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.Code(), ENOENT);
  Error denied = Error::FromErrno("open /x", EACCES);
  // EACCES is not turned into kNotFound, yet its number is kept, so callers can still tell it
  // apart by Code.
  EXPECT_FALSE(denied.Is(ErrorKind::kNotFound));
  EXPECT_EQ(denied.Code(), EACCES);
}

TEST(Error, FindReturnsTheMatchingLink) {
  Error status = Error::New("server returned 404: 404 Not Found", ErrorKind::kStatus, 404);
  Error outer = Wrapf("answer: ", status);
  const Error* found = outer.Find(ErrorKind::kStatus);
  ASSERT_NE(found, nullptr);
  // The 404 is read from the inner link that Find points to, not from the wrapper.
  EXPECT_EQ(found->Code(), 404);
  EXPECT_EQ(outer.Find(ErrorKind::kNotFound), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // A Result with a value gives an empty Error, which tests as false.
  EXPECT_FALSE(good.error());
  Result<int> bad = Error::Cancelled();
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kCancelled));
}

}  // namespace
}  // namespace vardel
