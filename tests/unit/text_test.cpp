// Unicode text helpers.
#include <gtest/gtest.h>

#include "dwx/platform/env.h"
#include "dwx/text.h"

namespace dwx {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Text, LowerCaseCoversNonAscii) {
  EXPECT_EQ(to_lower("Already EXISTS"), "already exists");
  EXPECT_EQ(to_lower("\xC3\x84"), "\xC3\xA4");  // Ä → ä
}

TEST(Text, CountsAndTakesScalarValues) {
  EXPECT_EQ(count_chars("a\xC3\xA4\xE2\x82\xAC"), 3u);
  EXPECT_EQ(take_chars("\xC3\xA4\xC3\xA4\xC3\xA4", 2), "\xC3\xA4\xC3\xA4");
}

TEST(Text, QuoteEscapesQuotesBackslashesAndControls) { EXPECT_EQ(quote_escaped("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\""); }

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  EXPECT_EQ(platform::utf8_lossy("a\xFF"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(platform::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(platform::utf8_lossy("\xE0\xA0\x41"),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_FALSE(platform::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_TRUE(platform::is_valid_utf8("\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace dwx
