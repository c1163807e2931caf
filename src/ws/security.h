// Admission to /ws: the WebSocket address allowlist, the origin allowlist and
// the checks a request must pass before its connection is upgraded. Used by
// HandleWS (conn.h); the settings come from the configuration and are never
// changed after start-up, so any number of requests read them at once.
#ifndef KAVRO_WS_SECURITY_H_
#define KAVRO_WS_SECURITY_H_

#include <string>
#include <vector>

#include "http/handler.h"
#include "http/netaddr.h"

namespace kavro::ws {

// Admission settings for /ws; an empty list allows everything.
struct Security {
  // Origins as a browser sends them ("https://app.example:8443"), compared
  // byte for byte.
  std::vector<std::string> allowed_origins;
  // The client address ranges admitted.
  http::AddressAllowlist addresses;

  // Whether the request's Origin (trimmed) may connect. No Origin, or an
  // empty list, allows.
  bool OriginAllowed(const http::Request& r) const;
};

// Why a request that passed the address check may not be upgraded: 0 when it
// is a well-formed WebSocket handshake from an allowed origin, otherwise the
// status of the refusal (400 malformed handshake, 403 origin refused).
int UpgradeRefusal(const Security& sec, const http::Request& r);

}  // namespace kavro::ws

#endif  // KAVRO_WS_SECURITY_H_
