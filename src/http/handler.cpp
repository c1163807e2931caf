/*
 * Gives ServerErrc a single error category for its code and text, lets Request look up headers and
 * router variables as views into its own storage, and parses host:port strings.
 */
#include "http/handler.h"

namespace kavro::http {
namespace {

class ServerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http server"; }
  std::string message(int ev) const override {
    return ev == static_cast<int>(ServerErrc::kClosed) ? "http: Server closed"
                                                       : "unknown http server error";
  }
};

}  // namespace

std::error_code make_error_code(ServerErrc e) {
  // A function-local static gives every code the same category object, which error_code comparison
  // relies on.
  static const ServerCategory category;
  return {static_cast<int>(e), category};
}

std::string_view Request::Header(std::string_view name) const {
  auto it = msg.find(name);
  if (it == msg.end()) return {};
  return it->value();
}

std::string_view Request::Var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string_view{} : std::string_view(it->second);
}

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  if (hostport.empty()) return false;
  if (hostport.front() == '[') {
    size_t close = hostport.find(']');
    // For "[::1]:80" close is 4, so host is substr(1, 3) = "::1" and port starts at 6, giving
    // "80".
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':') {
      return false;
    }
    host = std::string(hostport.substr(1, close - 1));
    port = std::string(hostport.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  // Unbracketed input splits at the last colon; "::1:80" leaves host "::1", which is refused.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // too many colons
  host = std::string(h);
  port = std::string(hostport.substr(colon + 1));
  return true;
}

}  // namespace kavro::http
