/*
 * Turns the user's agent address into an AgentUrl and builds from it the strings requests need:
 * the base URL, the WebSocket URL, the Host header and the request targets. ParseAgentUrl checks
 * the scheme, host, port and path and fills every field. ToString, WebSocketUrl and HostHeader all
 * go through WithPort, so host bracketing and port formatting are identical in each. The path
 * helpers percent-encode each identifier as one segment and return paths without the base path;
 * Target then puts the base path in front and adds the encoded query.
 */
#include "client/agent_url.h"

#include <boost/url/encode.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

namespace kavro::client {

namespace urls = boost::urls;

namespace {

// A colon in the stored host can only be an IPv6 literal, and it needs brackets before the port:
// host "::1" with port 8787 gives "[::1]:8787". The port is always written, even when it is the
// scheme's default.
std::string WithPort(const AgentUrl& u) {
  std::string out = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  out += ':';
  out += std::to_string(u.port);
  return out;
}

}  // namespace

std::string AgentUrl::ToString() const {
  return std::string(tls ? "https://" : "http://") + WithPort(*this) + base_path;
}

std::string AgentUrl::WebSocketUrl() const {
  return std::string(tls ? "wss://" : "ws://") + WithPort(*this) + base_path + "/ws";
}

std::string AgentUrl::HostHeader() const { return WithPort(*this); }

bool AgentUrl::HostIsAddress() const {
  if (host.find(':') != std::string::npos) return true;
  auto v4 = urls::parse_ipv4_address(host);
  return v4.has_value();
}

common::Result<AgentUrl> ParseAgentUrl(std::string_view text) {
  // Text that is not a URI fails here. A URI with some other scheme is refused by the switch
  // below.
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    return common::Errorf("invalid agent URL {}: expected http://HOST:PORT or https://HOST:PORT",
                          common::Quote(text));
  }
  const urls::url_view& u = *parsed;
  AgentUrl out;
  switch (u.scheme_id()) {
    case urls::scheme::http:
    case urls::scheme::ws:
      out.tls = false;
      break;
    case urls::scheme::https:
    case urls::scheme::wss:
      out.tls = true;
      break;
    default:
      return common::Errorf("invalid agent URL {}: the scheme must be http or https",
                            common::Quote(text));
  }
  if (u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return common::Errorf("invalid agent URL {}: give only scheme, host, port and path",
                          common::Quote(text));
  }
  switch (u.host_type()) {
    case urls::host_type::name:
      out.host = u.host_name();
      break;
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      out.host = u.host_address();
      break;
    default:
      out.host.clear();
  }
  if (out.host.empty()) {
    return common::Errorf("invalid agent URL {}: no host", common::Quote(text));
  }
  if (u.has_port()) {
    // port_number() wraps values above 65535; judge the digits themselves.
    std::string_view digits = u.port();
    unsigned long value = 0;
    // The five-digit cap also keeps `value` from overflowing. "65536" passes the length test but
    // fails the range test, "123456" fails the length test, and "08080" is accepted as 8080. Port
    // 0 is refused.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value == 0 || value > 65535) {
      return common::Errorf("invalid agent URL {}: bad port", common::Quote(text));
    }
    out.port = static_cast<uint16_t>(value);
  } else {
    out.port = out.tls ? 443 : 80;
  }
  // The encoded path keeps its percent-escapes, so Target can prepend base_path unchanged.
  // Stripping trailing slashes makes "/p/" and "/p" the same prefix, turns a bare "/" into "", and
  // stops Target's "/" from doubling.
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // A URL that names the WebSocket endpoint itself means the agent under it.
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, "/ws") == 0 &&
      (u.scheme_id() == urls::scheme::ws || u.scheme_id() == urls::scheme::wss)) {
    path.resize(path.size() - 3);
  }
  out.base_path = path;
  return out;
}

std::string EncodeSegment(std::string_view s) {
  // pchars leaves ":" and "@" as they are (pane identifiers keep their
  // colon) and encodes "/", "?", "#" and "%".
  return urls::encode(s, urls::pchars);
}

std::string EncodeQueryValue(std::string_view s) {
  return urls::encode(s, urls::unreserved_chars);
}

// `path` is appended as it is, so callers pass an already encoded path. An empty base path gives
// "/api/...". Parameters with empty values are skipped, and with none left no "?" is written:
// [("page",""),("sort","id")] gives "?sort=id".
std::string Target(const AgentUrl& url, std::string_view path, const QueryParams& query) {
  std::string out = url.base_path;
  out += '/';
  out += path;
  char sep = '?';
  for (const auto& [name, value] : query) {
    if (value.empty()) continue;
    out += sep;
    out += EncodeQueryValue(name);
    out += '=';
    out += EncodeQueryValue(value);
    sep = '&';
  }
  return out;
}

std::string PanePath(std::string_view pane, std::string_view action) {
  // `action` is not encoded; callers pass fixed action names.
  return "api/v1/panes/" + EncodeSegment(pane) + "/" + std::string(action);
}

std::string CommandPath(std::string_view pane) {
  return "api/v1/sessions/" + EncodeSegment(pane) + "/command";
}

std::string RevokePath(std::string_view device_id) {
  return "api/v1/devices/" + EncodeSegment(device_id) + "/revoke";
}

std::string RolePath(std::string_view device_id) {
  return "api/v1/devices/" + EncodeSegment(device_id) + "/role";
}

}  // namespace kavro::client
