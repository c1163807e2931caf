// Admission to /ws: the WebSocket address allowlist, the origin allowlist and
// the checks a request must pass before its connection is upgraded. Used by
// HandleWS (conn.h); the settings come from the configuration and are never
// changed after start-up, so any number of requests read them at once.
#ifndef KAVRO_WS_SECURITY_H_
#define KAVRO_WS_SECURITY_H_

#include <optional>
#include <string>
#include <vector>

#include "server/httpcore.h"
#include "server/netaddr.h"

namespace kavro::ws {

// Admission settings for /ws; an empty list allows everything.
struct Security {
  // Origins as a browser sends them ("https://app.example:8443"), compared
  // byte for byte.
  std::vector<std::string> AllowedOrigins;
  // Address ranges in CIDR notation; entries that do not parse never match.
  std::vector<std::string> AllowedCIDRs;

  // Whether the request's Origin (trimmed) may connect. No Origin, or an
  // empty list, allows.
  bool originAllowed(const server::Request& r) const;
  // Whether the request's client address lies in an allowed range.
  bool ipAllowed(const server::Request& r) const;
};

// The client address of a request: the entry a loopback reverse proxy
// appended to X-Forwarded-For when it parses, otherwise the peer, or none.
std::optional<server::IPAddress> clientIP(const server::Request& r);

// Why a request that passed the address check may not be upgraded: 0 when it
// is a well-formed WebSocket handshake from an allowed origin, otherwise the
// status of the refusal (400 malformed handshake, 403 origin refused).
int upgradeRefusal(const Security& sec, const server::Request& r);

}  // namespace kavro::ws

#endif  // KAVRO_WS_SECURITY_H_
