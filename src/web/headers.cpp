/*
 * Checks a Host value before it is copied into the Content-Security-Policy, builds that policy,
 * and matches an If-None-Match list against a tag.
 */
#include "web/headers.h"

#include "common/text.h"

namespace kavro::web {
namespace {

constexpr size_t kMaxHostBytes = 261;  // a 255-byte name, ':' and 5 digits

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool IsPlainHost(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  size_t i = 0;
  // "[]" fails because close is then 1. In "[::1]:8080", close is 4, so i becomes 5 and the port
  // "8080" is checked below.
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (i = 1; i < close; ++i) {
      if (!IsHexDigit(host[i]) && host[i] != ':' && host[i] != '.') return false;
    }
    i = close + 1;
  } else {
    while (i < host.size() && (IsAlnum(host[i]) || host[i] == '.' || host[i] == '-')) ++i;
    if (i == 0) return false;
  }
  if (i == host.size()) return true;
  if (host[i] != ':') return false;
  const std::string_view port = host.substr(i + 1);
  // Only the port's length and its digits are checked, not its numeric value.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

std::string ContentSecurityPolicy(std::string_view host) {
  std::string csp =
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "manifest-src 'self'; connect-src 'self'";
  // A Host that fails the check adds no WebSocket sources, so connect-src stays 'self' alone.
  if (IsPlainHost(host)) {
    csp += " ws://";
    csp += host;
    csp += " wss://";
    csp += host;
  }
  csp += "; frame-ancestors 'none'; base-uri 'none'";
  return csp;
}

bool NoneMatchHits(std::string_view if_none_match, std::string_view etag) {
  if (common::TrimASCIISpace(if_none_match) == "*") return true;
  while (!if_none_match.empty()) {
    const size_t comma = if_none_match.find(',');
    // Each comma-separated piece is trimmed and loses any "W/". For example, `W/"x", "y"` matches
    // the etag "\"y\"" on its second piece.
    std::string_view tag = common::TrimASCIISpace(if_none_match.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (!tag.empty() && tag == etag) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace kavro::web
