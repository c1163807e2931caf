// Client addresses and address ranges, shared by the address allowlists of
// the API and of the WebSocket admission, and by the per-address limits.
#ifndef KAVRO_HTTP_NETADDR_H_
#define KAVRO_HTTP_NETADDR_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "http/handler.h"

namespace kavro::http {

using IPAddress = boost::asio::ip::address;

// An IP address in text ("10.1.2.3", "::1", "::ffff:10.1.2.3"); IPv4-mapped
// IPv6 addresses come back as IPv4. A zone suffix does not parse.
std::optional<IPAddress> ParseIP(std::string_view text);
bool IsLoopback(const IPAddress& ip);

// Whether `cidr` (trimmed; "10.0.0.0/8", "fd00::/8") parses and contains
// `ip`. IPv4 addresses are compared with IPv4 ranges only, IPv6 with IPv6.
bool CIDRContains(std::string_view cidr, const IPAddress& ip);
// Whether any entry of `cidrs` contains `ip`; entries that do not parse
// never match.
bool AnyCIDRContains(const std::vector<std::string>& cidrs, const IPAddress& ip);

// The peer text of the request: the host of its remote address, or the whole
// remote address when it does not split into a non-empty host and a port.
std::string PeerText(const Request& r);

// The forwarded client a loopback reverse proxy named: the last (rightmost)
// entry of the first "X-Forwarded-For" value, trimmed. The entries before it
// are whatever the client wrote, so only the one the proxy appended counts.
// Empty when the peer is not loopback or there is no such entry.
std::string ForwardedFor(const Request& r);

// The client address for address checks: the forwarded one from a loopback
// peer when it parses as an address, otherwise the peer address, or none.
std::optional<IPAddress> ClientIP(const Request& r);

// The client address that keys per-address limits: ClientIP's address in
// its canonical text, or the peer text when there is none. A forwarded value
// that is not an address never becomes a key, so keys stay short and two
// spellings of one address are one key.
std::string ClientAddressText(const Request& r);

// The address ranges (CIDR texts) a request's client must lie in; empty
// admits everything. Entries that do not parse never match.
struct AddressAllowlist {
  std::vector<std::string> cidrs;
  bool Allows(const Request& r) const;
};

}  // namespace kavro::http

#endif  // KAVRO_HTTP_NETADDR_H_
