/*
 * Checks that Wrap keeps its argument as cause, so Is finds the root errno code through it while
 * the message stays exactly the text given. Also checks that Quote escapes quotes, backslashes and
 * control bytes, and that Result converts to true only when it holds a value.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace kavro::common {
namespace {

TEST(ErrorTest, WrappedCauseIsFoundAndTextIsTheWholeChain) {
  Error root = ErrnoError(ENOENT, "open /x");
  // Wrap takes its text as given and does not append the cause's message again, so the caller
  // builds the whole chain text.
  Error wrapped = Error::Wrap("load config: " + root.message(), root);
  EXPECT_EQ(wrapped.message(), "load config: open /x: No such file or directory");
  EXPECT_TRUE(wrapped.Is(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_FALSE(wrapped.Is(std::make_error_code(std::errc::permission_denied)));
  EXPECT_TRUE(wrapped.HasText("open /x: No such file or directory"));
  ASSERT_NE(wrapped.cause(), nullptr);
}

TEST(ErrorTest, QuoteEscapesLikePercentQ) {
  EXPECT_EQ(Quote("main"), "\"main\"");
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "boom");
}

}  // namespace
}  // namespace kavro::common
