/*
 * Checks how a failure travels through the result macros and how an error carries a typed cause
 * beside its message. Small halving functions supply the success and failure paths.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace {

struct CodeError {
  int code;
  std::string Text() const { return "code " + std::to_string(code); }
};

base::Result<int> Half(int x) {
  if (x % 2 != 0) return base::Error("odd");
  return x / 2;
}

base::Result<int> Quarter(int x) {
  // For 8 the steps give 4, then 2. For 6 the first gives 3 and the second fails with "odd", which
  // is returned unchanged.
  ASSIGN_OR_RETURN(int h, Half(x));
  ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

base::Status CheckEven(int x) {
  RETURN_IF_ERROR(Half(x));
  return base::Status::Ok();
}

TEST(ResultTest, PropagatesFirstError) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_EQ(CheckEven(3).error().message(), "odd");
}

TEST(ResultTest, TypedErrorKeepsItsKind) {
  base::Error e = base::Error::Of(CodeError{7});
  EXPECT_EQ(e.message(), "code 7");
  ASSERT_NE(e.As<CodeError>(), nullptr);
  EXPECT_EQ(e.As<CodeError>()->code, 7);
  base::Error prefixed = e.WithPrefix("while testing: ");
  EXPECT_EQ(prefixed.message(), "while testing: code 7");
  // The prefixed error keeps the text but no longer gives access to the typed cause.
  EXPECT_EQ(prefixed.As<CodeError>(), nullptr);
  EXPECT_EQ(base::Error("plain").As<CodeError>(), nullptr);
}

}  // namespace
