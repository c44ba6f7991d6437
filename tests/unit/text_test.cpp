// Unicode text helpers. (The UTF-8 checks and lossy decoding of platform/env.h: env_test.)
#include <gtest/gtest.h>

#include "dwx/text.h"

namespace dwx {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim(""), "");
  // trim_end leaves the blanks at the start alone.
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Text, LowerCaseCoversNonAscii) {
  EXPECT_EQ(to_lower("Already EXISTS"), "already exists");
  EXPECT_EQ(to_lower("\xC3\x84"), "\xC3\xA4");  // Ä → ä
}

TEST(Text, CountsAndTakesScalarValues) {
  // One, two and three bytes make three characters: the count is of scalar values, not of the six
  // bytes.
  EXPECT_EQ(count_chars("a\xC3\xA4\xE2\x82\xAC"), 3u);
  EXPECT_EQ(take_chars("\xC3\xA4\xC3\xA4\xC3\xA4", 2), "\xC3\xA4\xC3\xA4");
}

TEST(Text, QuoteEscapesQuotesBackslashesAndControls) { EXPECT_EQ(quote_escaped("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\""); }

}  // namespace
}  // namespace dwx
