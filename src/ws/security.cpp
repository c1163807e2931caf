#include "ws/security.h"

#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "common/text.h"

namespace kavro::ws {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

// A Sec-WebSocket-Key must be the base64 text of 16 bytes: 22 characters of
// the alphabet and two padding characters.
bool ValidChallengeKey(std::string_view key) {
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
  for (size_t i = 0; i < 22; ++i) {
    if (!IsBase64Char(key[i])) return false;
  }
  return true;
}

}  // namespace

bool Security::OriginAllowed(const http::Request& r) const {
  std::string_view origin = common::TrimASCIISpace(r.Header("Origin"));
  if (origin.empty() || allowed_origins.empty()) return true;
  for (const auto& allowed : allowed_origins) {
    if (origin == allowed) return true;
  }
  return false;
}

int UpgradeRefusal(const Security& sec, const http::Request& r) {
  // The order of the checks decides which refusal a request with several
  // faults gets: the handshake's shape, then the origin, then the key.
  if (!boost::beast::websocket::is_upgrade(r.msg) || r.msg.version() != 11 ||
      r.msg.find(boost::beast::http::field::host) == r.msg.end()) {
    return 400;
  }
  if (r.Header("Sec-WebSocket-Version") != "13") return 400;
  if (!sec.OriginAllowed(r)) return 403;
  if (!ValidChallengeKey(r.Header("Sec-WebSocket-Key"))) return 400;
  return 0;
}

}  // namespace kavro::ws
