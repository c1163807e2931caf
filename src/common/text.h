// Small text helpers: white-space trimming, ASCII letter case and the
// backslash escapes that quoted texts share.
//
// Two trims, because the callers need two rules: texts that people or tmux
// write (names, commands, query values, audit lines) lose Unicode white space
// too, while protocol and configuration values (header fields, address
// lists, environment settings) lose only ASCII white space.
#ifndef KAVRO_COMMON_TEXT_H_
#define KAVRO_COMMON_TEXT_H_

#include <string_view>

namespace kavro::common {

// `s` without leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed, carriage return and the Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) in well-formed UTF-8. Bytes that are not
// well-formed UTF-8 (an overlong space among them) are kept.
std::string_view TrimSpace(std::string_view s);

// `s` without leading and trailing ASCII white space (space, tab, line feed,
// vertical tab, form feed, carriage return); other bytes are kept.
std::string_view TrimASCIISpace(std::string_view s);

// `c` with an ASCII capital letter turned into its small one; any other byte
// as it is, whatever the locale.
char LowerASCII(char c);

// Whether `a` and `b` are equal without regard to ASCII letter case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The two-character escape of `c` that JSON strings and quoted error texts
// both use: \" \\ \n \r \t \b \f; "" for any other byte.
std::string_view ShortEscape(char c);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_TEXT_H_
