// The agent's address as the user gives it (http://host:port or
// https://host:port, optionally under a path prefix), and the request targets
// and WebSocket address built from it. Pane and device identifiers go into
// paths as one percent-encoded segment each, query values fully encoded, so
// no identifier can change the route it is sent to.
#ifndef KAVRO_CLIENT_AGENT_URL_H_
#define KAVRO_CLIENT_AGENT_URL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace kavro::client {

struct AgentUrl {
  bool tls = false;        // https
  std::string host;        // name or address, without brackets
  uint16_t port = 0;       // explicit or the scheme's default
  std::string base_path;   // "" or "/prefix" (no trailing slash)

  // "http://host:port" plus the base path, as the user would write it.
  std::string ToString() const;
  // ws:// or wss:// for the /ws endpoint.
  std::string WebSocketUrl() const;
  // The Host header value: host (bracketed when IPv6) and port.
  std::string HostHeader() const;
  // True when the host is an IP address literal rather than a name.
  bool HostIsAddress() const;
};

// Parses the agent's address. Accepts http and https (and, for convenience,
// ws and wss, which mean the same agent); refuses user info, a query or a
// fragment, since nothing of them would reach the agent.
common::Result<AgentUrl> ParseAgentUrl(std::string_view text);

// `s` percent-encoded so that it stays one path segment.
std::string EncodeSegment(std::string_view s);
// `s` percent-encoded for a query value (everything but unreserved
// characters, so "+" reaches the agent as a plus and not as a space).
std::string EncodeQueryValue(std::string_view s);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The request target: the base path, then "/" and `path` (already encoded),
// then the query of the non-empty parameters.
std::string Target(const AgentUrl& url, std::string_view path,
                   const QueryParams& query = {});

// Paths of the agent's endpoints (encoded, without the base path).
std::string PanePath(std::string_view pane, std::string_view action);     // panes/{id}/action
std::string CommandPath(std::string_view pane);                           // sessions/{id}/command
std::string RevokePath(std::string_view device_id);                       // devices/{id}/revoke
std::string RolePath(std::string_view device_id);                         // devices/{id}/role

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_AGENT_URL_H_
