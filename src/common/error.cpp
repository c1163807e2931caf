/*
 * Walks the chain of wrapped causes for Is and HasText, builds errno errors whose text comes from
 * strerror, and quotes strings for messages with C-style escapes. It also supplies the hook that
 * boost::system::result calls when value() is taken from a failed result; that hook throws
 * std::runtime_error carrying the message.
 */
#include "common/error.h"

#include <cstring>
#include <stdexcept>

#include "common/text.h"

namespace kavro::common {

bool Error::Is(std::error_code code) const {
  // Each step follows cause() until it reaches nullptr. A default-constructed error has an empty
  // code, so Is with an empty code matches it.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

bool Error::HasText(std::string_view text) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->text_ == text) return true;
  }
  return false;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e(std::move(text), {});
  // The new error has no code of its own. Is still finds the cause's code by walking the chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error ErrnoError(int err, std::string_view context) {
  std::string msg = std::strerror(err);
  if (!context.empty()) msg = fmt::format("{}: {}", context, msg);
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    // ShortEscape is tried first, then \a and \v, then the remaining control bytes, so 0x01
    // becomes \x01. Bytes 0x80 and up are copied as they are.
    if (std::string_view e = ShortEscape(static_cast<char>(c)); !e.empty()) {
      out += e;
    } else if (c == '\a') {
      out += "\\a";
    } else if (c == '\v') {
      out += "\\v";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace kavro::common
