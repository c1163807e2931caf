// UTF-8 decoding: what decodes, and every kind of malformed sequence.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::common {
namespace {

// One case serves both tables: the input text, the number of bytes its character takes, and the
// code point expected when that character decodes.
struct Case {
  std::string s;
  size_t want;  // 0: malformed
  char32_t cp;
};

// Covers the smallest and largest code point of each length and the edges around the surrogate
// range. The malformed forms are stray continuation bytes, overlong encodings, surrogates, values
// past U+10FFFF, invalid lead bytes, truncation and a bad continuation byte.
TEST(DecodeRuneTest, FirstCharacter) {
  const Case cases[] = {
      {std::string(1, '\0'), 1, 0},
      {"a", 1, 'a'},
      {"\x7f", 1, 0x7f},
      {"\xc2\x80", 2, 0x80},
      {"\xc2\xa0z", 2, 0xa0},
      {"\xdf\xbf", 2, 0x7ff},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xe2\x82\xac", 3, 0x20ac},
      {"\xed\x9f\xbf", 3, 0xd7ff},
      {"\xee\x80\x80", 3, 0xe000},
      {"\xef\xbf\xbf", 3, 0xffff},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10ffff},
      // Malformed.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xc0\xa0", 0, 0},              // overlong space
      {"\xc1\xbf", 0, 0},              // overlong
      {"\xe0\x80\xa0", 0, 0},          // overlong space
      {"\xe0\x9f\xbf", 0, 0},          // overlong
      {"\xf0\x8f\xbf\xbf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},          // surrogate
      {"\xed\xbf\xbf", 0, 0},          // surrogate
      {"\xf4\x90\x80\x80", 0, 0},      // past U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\xfe", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},                  // cut
      {"\xe2\x82", 0, 0},              // cut
      {"\xf0\x9f\x98", 0, 0},          // cut
      {"\xe2\x28\xa1", 0, 0},          // not a continuation byte
      {"\xc3\xc3\xa9", 0, 0},
  };
  for (const Case& c : cases) {
    // Preset to a value no case expects, so a decoder that reports success without writing the
    // code point fails the compare.
    char32_t cp = 0xdead;
    // Whole-text validity is checked only when the first character is malformed or makes up the
    // whole text, because inputs with trailing characters say nothing about the rest.
    if (c.want == 0 || c.want == c.s.size()) {
      EXPECT_EQ(IsValidUtf8(c.s), c.want != 0) << testing::PrintToString(c.s);
    }
    EXPECT_EQ(DecodeRune(c.s, 0, cp), c.want) << testing::PrintToString(c.s);
    if (c.want != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.s);
    }
  }
}

// Offsets count bytes, not characters. Offset 3 is a continuation byte, and offset 4 starts a
// three-byte character with only two bytes left.
TEST(DecodeRuneTest, AtAnOffset) {
  const std::string s = "ab\xc3\xa9\xe2\x82";
  char32_t cp = 0;
  EXPECT_EQ(DecodeRune(s, 1, cp), 1u);
  EXPECT_EQ(cp, U'b');
  EXPECT_EQ(DecodeRune(s, 2, cp), 2u);
  EXPECT_EQ(cp, 0xe9u);
  EXPECT_EQ(DecodeRune(s, 3, cp), 0u);  // inside a character
  EXPECT_EQ(DecodeRune(s, 4, cp), 0u);  // cut by the end of the text
}

TEST(IsValidUtf8Test, WholeTexts) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("ls -la \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("dd if=/dev/zero\xff of=/dev/sda"));
  EXPECT_FALSE(IsValidUtf8("ends cut \xe2\x82"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80 surrogate"));
}

// DecodeLastRune measures the final character back from the end of the text and judges only that
// character. A stray byte before a valid ending is ignored, while extra continuation bytes, a lone
// lead byte, overlong forms and surrogates at the end all give 0, as does an empty text.
TEST(DecodeLastRuneTest, LastCharacter) {
  const Case cases[] = {
      {"", 0, 0},
      {"a", 1, 'a'},
      {"xyz", 1, 'z'},
      {"x\xc3\xa9", 2, 0xe9},
      {"\xe3\x80\x80", 3, 0x3000},
      {"x\xf0\x9f\x98\x80", 4, 0x1f600},
      {"\x80\xc3\xa9", 2, 0xe9},
      // Malformed endings.
      {"x\xa9", 0, 0},
      {"x\xc3", 0, 0},
      {"\xc3\xa9\x80", 0, 0},
      {"\xe2\x80\x80\x80", 0, 0},
      {"\x80\x80\x80\x80", 0, 0},
      {"\xe0\x80\xa0", 0, 0},
      {"\xed\xa0\x80", 0, 0},
  };
  for (const Case& c : cases) {
    char32_t cp = 0xdead;
    EXPECT_EQ(DecodeLastRune(c.s, cp), c.want) << testing::PrintToString(c.s);
    if (c.want != 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.s);
    }
  }
}

}  // namespace
}  // namespace kavro::common
