// Shared pieces of the fuzz targets: property checks that stop the run with a
// readable message, a scratch directory per fuzzing process, and reference
// versions of small text rules that the targets compare the agent's code with.
#ifndef KAVRO_FUZZ_FUZZ_SUPPORT_H_
#define KAVRO_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>
#include <fmt/format.h>

namespace kavro::fuzz {

// Prints the broken property and aborts, which libFuzzer reports as a crash
// and saves the input.
[[noreturn]] void Fail(std::string_view what);

#define FUZZ_CHECK(cond, ...)                                                   \
  do {                                                                          \
    if (!(cond)) {                                                              \
      ::kavro::fuzz::Fail(fmt::format("{}:{}: {} :: {}", __FILE__, __LINE__,   \
                                      #cond, fmt::format(__VA_ARGS__)));        \
    }                                                                           \
  } while (0)

// Bytes shown with escapes, for failure messages.
std::string Printable(std::string_view s, size_t max = 400);

// A private directory for this process, removed at exit.
const std::string& ScratchDir();
// Replaces the whole content of `path`.
void WriteWholeFile(const std::string& path, std::string_view data);
std::string ReadWholeFile(const std::string& path);

// `s` with every byte that does not start a well-formed UTF-8 sequence
// replaced by U+FFFD, one replacement per such byte. Written apart from
// the agent's own helpers on purpose: the targets check the agent against
// it.
std::string ReplaceInvalidUtf8(std::string_view s);

// `s` without leading and trailing Unicode white space (ASCII space, tab,
// line feed, carriage return, vertical tab, form feed, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimUnicodeSpace(std::string_view s);

// Splits the fuzzer's input into a few parts at the separator byte sequence
// "\n#--\n" (a seed corpus stays readable). Missing parts are empty.
struct Parts {
  std::string_view part[4];
};
Parts SplitInput(const uint8_t* data, size_t size);

// A handler for boost::json::basic_parser that accepts every event and
// looks at none: the targets' handlers derive from it and declare only the
// events they record, which hide these.
struct IgnoringJsonHandler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t, string_view, error_code&) { return true; }
  bool on_uint64(uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Records the members of the outermost object of a JSON text, in order: each
// key with its value's kind and, for a text or a flag, the value. The kind of
// the outermost value itself is kept too (the elements of an outermost array
// are no members).
class JsonTopMembers : public IgnoringJsonHandler {
 public:
  enum Kind { kNone, kNull, kBool, kNumber, kString, kObject, kArray };
  struct Member {
    std::string key;
    Kind kind = kNone;
    std::string text;
    bool flag = false;
  };
  std::vector<Member> members;
  Kind top = kNone;  // kNone until the outermost value starts

  bool on_object_begin(error_code&) { return Open(kObject); }
  bool on_object_end(std::size_t, error_code&) { return --depth_, true; }
  bool on_array_begin(error_code&) { return Open(kArray); }
  bool on_array_end(std::size_t, error_code&) { return --depth_, true; }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (InTopObject()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (InTopObject()) {
      key_.append(s.data(), s.size());
      members.push_back(Member{std::move(key_), kNone, {}, false});
      key_.clear();
    }
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (InTopObject()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    if (InTopObject()) {
      text_.append(s.data(), s.size());
      members.back().text = std::move(text_);
      text_.clear();
    }
    return Value(kString);
  }
  bool on_int64(int64_t, string_view, error_code&) { return Value(kNumber); }
  bool on_uint64(uint64_t, string_view, error_code&) { return Value(kNumber); }
  bool on_double(double, string_view, error_code&) { return Value(kNumber); }
  bool on_bool(bool b, error_code&) {
    if (InTopObject()) members.back().flag = b;
    return Value(kBool);
  }
  bool on_null(error_code&) { return Value(kNull); }

 private:
  bool InTopObject() const { return depth_ == 1 && top == kObject; }
  // A value starts: the outermost one, a member's, or one further in.
  bool Value(Kind k) {
    if (depth_ == 0) top = k;
    else if (InTopObject()) members.back().kind = k;
    return true;
  }
  bool Open(Kind k) {
    Value(k);
    ++depth_;
    return true;
  }

  int depth_ = 0;
  std::string key_, text_;
};

}  // namespace kavro::fuzz

#endif  // KAVRO_FUZZ_FUZZ_SUPPORT_H_
