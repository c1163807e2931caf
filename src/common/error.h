// The error value every subsystem returns beside its results.
//
// An Error carries the full text a caller or client sees and may wrap the
// error that caused it (whose text is already part of its own), so callers
// can ask whether a given cause is somewhere in the chain. Results are
// boost::system::result<T, Error>; nothing is thrown across module boundaries.
#ifndef KAVRO_COMMON_ERROR_H_
#define KAVRO_COMMON_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

namespace kavro::common {

class Error {
 public:
  // A plain error with this text and no cause. (A factory rather than a
  // one-argument constructor, so that Result<std::string> can be made from a
  // string without ambiguity.)
  static Error New(std::string text) { return Error(std::move(text), {}); }
  // An empty error (boost::system::result requires one).
  Error() = default;
  // An error from the operating system or a library: `text` is the full
  // message; `code` is what callers test for with Is().
  Error(std::string text, std::error_code code)
      : text_(std::move(text)), code_(code) {}

  // The full message, with the texts of wrapped causes already inside it.
  const std::string& message() const { return text_; }
  // The code of this error itself (empty when it has none).
  std::error_code code() const { return code_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries `code`.
  bool Is(std::error_code code) const;
  // True when this error or any error it wraps has exactly this text.
  bool HasText(std::string_view text) const;

  // Wrap `cause` in a new error whose text is `text` (which already includes
  // the cause's text wherever the message puts it).
  static Error Wrap(std::string text, Error cause);

 private:
  std::string text_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// An error from errno: "<context>: <strerror>" when context is non-empty.
Error ErrnoError(int err, std::string_view context);

// fmt-formatted error without a cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// `s` between double quotes for a message: quotes and backslashes get a
// backslash, control characters a C escape (\n, \t, ...) or \xNN when they
// have none; all other bytes are kept as they are.
std::string Quote(std::string_view s);

// boost::system::result needs this to report an error from value(); the
// project never calls value() on a failed result, but the hook must exist.
[[noreturn]] void throw_exception_from_error(const Error& e,
                                             const boost::source_location& loc);

template <typename T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

}  // namespace kavro::common

template <>
struct fmt::formatter<kavro::common::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kavro::common::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#endif  // KAVRO_COMMON_ERROR_H_
