// The configuration rules over arbitrary variable values: the integer rule
// (against a reference parse), the list rule and the address rule.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_support.h"

namespace {

using kavro::fuzz::Printable;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The whole text as a decimal signed 64-bit integer with an optional sign.
std::optional<int64_t> ReferenceParse(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // One leading sign is stripped before the digit check, so a lone "+" or "-" leaves no digits and
  // is refused on the next line.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' but no '+'.
  std::string_view text = s.front() == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // An out-of-range value such as "9223372036854775808" fails here with result_out_of_range, so
  // the expected result is the default rather than a clamped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

void CheckInteger(std::string_view value, int64_t def, int64_t min) {
  // The value as an environment variable holds it: up to the first NUL.
  std::string cvalue(value.substr(0, value.find('\0')));
  int64_t got = kavro::config::ParseIntMin(cvalue.c_str(), def, min);
  std::optional<int64_t> parsed = ReferenceParse(cvalue);
  // With def 500 and min 100: "42" parses below the minimum and gives 100, "700" gives 700, and
  // "x" gives 500. An unparsed value yields def as it stands, even when def is below min.
  int64_t want = !parsed ? def : (*parsed < min ? min : *parsed);
  FUZZ_CHECK(got == want, "value '{}' def {} min {}: got {}, want {}", Printable(cvalue),
             def, min, got, want);
  if (parsed) FUZZ_CHECK(got >= min, "parsed value below the minimum");
  // A null pointer is how an unset variable arrives, and it must give def whatever min is.
  FUZZ_CHECK(kavro::config::ParseIntMin(nullptr, def, min) == def, "unset variable");
}

void CheckList(std::string_view value) {
  kavro::config::List got = kavro::config::ParseList(value);
  size_t non_empty = 0;
  size_t pos = 0;
  for (;;) {
    // Each comma ends an item, and every item is trimmed of the six ASCII white-space characters.
    // Items left empty are skipped without taking an index, so "a, ,b" must give exactly "a" then
    // "b".
    size_t comma = value.find(',', pos);
    std::string_view item = value.substr(pos, comma == std::string_view::npos
                                                  ? std::string_view::npos
                                                  : comma - pos);
    while (!item.empty() && IsSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsSpace(item.back())) item.remove_suffix(1);
    if (!item.empty()) {
      FUZZ_CHECK(got.has_value() && non_empty < got->size() && (*got)[non_empty] == item,
                 "item {} of '{}' should be '{}'", non_empty, Printable(value),
                 Printable(item));
      ++non_empty;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  // Input with no non-empty item, such as "" or " , ,", must give an absent list, not an empty
  // one.
  if (non_empty == 0) {
    FUZZ_CHECK(!got.has_value(), "'{}' must give an absent list, not {} items",
               Printable(value), got->size());
    return;
  }
  FUZZ_CHECK(got->size() == non_empty, "'{}': {} items, want {}", Printable(value),
             got->size(), non_empty);
  std::string joined;
  for (const std::string& item : *got) {
    FUZZ_CHECK(!item.empty(), "empty item");
    FUZZ_CHECK(item.find(',') == std::string::npos, "item holds a comma");
    FUZZ_CHECK(!IsSpace(item.front()) && !IsSpace(item.back()), "item not trimmed: '{}'",
               Printable(item));
    // Bare commas are enough to join, because the checks above prove no item holds a comma or edge
    // space.
    if (!joined.empty()) joined += ',';
    joined += item;
  }
  // The list rule is a fixed point on its own output.
  kavro::config::List again = kavro::config::ParseList(joined);
  FUZZ_CHECK(again && *again == *got, "rejoined list '{}' parses differently",
             Printable(joined));
}

void CheckAddress(std::string_view value) {
  std::string got = kavro::config::ApplyAddressRule(std::string(value));
  std::string want = !value.empty() && value.front() == ':' ? "0.0.0.0" + std::string(value)
                                                            : std::string(value);
  FUZZ_CHECK(got == want, "address '{}' became '{}'", Printable(value), Printable(got));
}

// It copies up to 8 bytes in host byte order and leaves the rest of v zero when fewer remain. It
// advances data and size so that the next call reads the following bytes.
int64_t ReadInt64(const uint8_t*& data, size_t& size) {
  uint64_t v = 0;
  size_t n = size < 8 ? size : 8;
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Mostly small defaults and minimums as the agent uses them; sometimes
  // extreme ones from the input.
  uint8_t mode = size > 0 ? data[0] : 0;
  if (size > 0) ++data, --size;
  int64_t def = 500, min = 100;
  // Bit 0 takes raw 64-bit values from the input. Otherwise bit 1 derives small ones: mode 38
  // gives def 38>>2 = 9 and min (38>>4)-8 = -6.
  if (mode & 1) {
    def = ReadInt64(data, size);
    min = ReadInt64(data, size);
  } else if (mode & 2) {
    def = mode >> 2;
    min = static_cast<int64_t>(mode >> 4) - 8;
  }
  std::string_view value(reinterpret_cast<const char*>(data), size);
  // The same bytes go through all three rules.
  CheckInteger(value, def, min);
  CheckList(value);
  CheckAddress(value);
  return 0;
}
