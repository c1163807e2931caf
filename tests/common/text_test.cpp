// White-space trimming (Unicode and ASCII-only) and ASCII letter case.
#include "common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::common {
namespace {

struct TrimCase {
  std::string in, unicode, ascii;
};

// Each text through both trims: the rows where the two columns differ are
// the characters only the Unicode trim removes.
TEST(TrimTest, UnicodeAndASCIIWhiteSpace) {
  const TrimCase cases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\t\fx\v\r\n", "x", "x"},
      {"\xc2\xa0x\xe3\x80\x80", "x", "\xc2\xa0x\xe3\x80\x80"},      // U+00A0, U+3000
      {"\xe2\x80\xa8x\xe2\x80\x89", "x", "\xe2\x80\xa8x\xe2\x80\x89"},  // U+2028, U+2009
      {"\xc2\x85x\xe1\x9a\x80", "x", "\xc2\x85x\xe1\x9a\x80"},      // U+0085, U+1680
      {"\xe2\x80\x80x\xe2\x80\x8a", "x", "\xe2\x80\x80x\xe2\x80\x8a"},  // U+2000, U+200A
      {"\xe2\x80\xafx\xe2\x81\x9f", "x", "\xe2\x80\xafx\xe2\x81\x9f"},  // U+202F, U+205F
      {" \xe2\x80\xa9 x \xc2\xa0 ", "x", "\xe2\x80\xa9 x \xc2\xa0"},  // mixed runs
      // No white space: U+200B, U+FEFF, a letter, an emoji.
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"\xc3\xa9x\xc3\xa9", "\xc3\xa9x\xc3\xa9", "\xc3\xa9x\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Bytes that are no well-formed UTF-8 stay, an overlong space among
      // them, and so does what they shield.
      {"x\xc2", "x\xc2", "x\xc2"},
      {"\xe2\x80 x", "\xe2\x80 x", "\xe2\x80 x"},
      {"x\x80", "x\x80", "x\x80"},
      {"\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"},
      {"\xe0\x80\xa0x\xe0\x80\xa0", "\xe0\x80\xa0x\xe0\x80\xa0", "\xe0\x80\xa0x\xe0\x80\xa0"},
      {"\xf0\x80\x80\xa0x", "\xf0\x80\x80\xa0x", "\xf0\x80\x80\xa0x"},
      {"x\xe2\x80\x80\x80", "x\xe2\x80\x80\x80", "x\xe2\x80\x80\x80"},
      {" \xff ", "\xff", "\xff"},
      // Inner white space is kept.
      {"a\xc2\xa0\tb", "a\xc2\xa0\tb", "a\xc2\xa0\tb"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << "in: " << testing::PrintToString(c.in);
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii) << "in: " << testing::PrintToString(c.in);
  }
}

TEST(TrimTest, ResultIsAPartOfTheInput) {
  const std::string s = " \xc2\xa0 value \t";
  const std::string_view got = TrimSpace(s);
  EXPECT_EQ(got.data(), s.data() + 4);
  EXPECT_EQ(TrimASCIISpace(s).data(), s.data() + 1);
}

TEST(LowerASCIITest, OnlyCapitalLettersChange) {
  const struct {
    char in, want;
  } cases[] = {
      {'A', 'a'}, {'Z', 'z'}, {'m', 'm'}, {'@', '@'}, {'[', '['},
      {'`', '`'}, {'{', '{'}, {'0', '0'}, {'\xc3', '\xc3'}, {'\xc9', '\xc9'},
  };
  for (const auto& c : cases) EXPECT_EQ(LowerASCII(c.in), c.want) << "in: " << int(c.in);
}

TEST(EqualFoldASCIITest, Table) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"command", "command", true},
      {"Require_Confirm", "require_confirm", true},
      {"SESSION_ID", "session_id", true},
      {"type", "types", false},
      {"abc", "abd", false},
      // Only ASCII letters fold: not É/é, not the punctuation 32 apart.
      {"\xc3\x89", "\xc3\xa9", false},
      {"[", "{", false},
      {"@", "`", false},
      {"_", "\x7f", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kavro::common
