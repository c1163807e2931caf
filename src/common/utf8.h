// UTF-8 decoding for the places that read text byte by byte: JSON output,
// white-space trimming, the policy's view of a command. Only well-formed
// sequences decode; everything else is left to the caller to keep or replace.
#ifndef KAVRO_COMMON_UTF8_H_
#define KAVRO_COMMON_UTF8_H_

#include <cstddef>
#include <string_view>

namespace kavro::common {

// Length of the character that starts at s[i] (1 for an ASCII byte), with its
// code point in `cp`; 0 when the bytes there are no well-formed UTF-8: a
// stray continuation byte, a cut sequence, an overlong form, a surrogate or
// a value past U+10FFFF. `i` must be inside `s`.
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp);

// Length of the well-formed character that ends `s`, with its code point in
// `cp`; 0 when `s` is empty or does not end in one.
size_t DecodeLastRune(std::string_view s, char32_t& cp);

// Whether all of `s` is well-formed UTF-8.
bool IsValidUtf8(std::string_view s);

}  // namespace kavro::common

#endif  // KAVRO_COMMON_UTF8_H_
