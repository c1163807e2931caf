/*
 * Finds a request's client address and tests it against CIDR ranges. ClientIP reads
 * X-Forwarded-For through ForwardedFor only when the peer host from PeerText parses as loopback;
 * otherwise it parses the peer itself. ClientAddressText and AddressAllowlist::Allows both build
 * on ClientIP. CIDRContains parses each range text afresh on every call, so a malformed entry
 * simply fails to match.
 */
#include "http/netaddr.h"

#include <charconv>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "common/text.h"

namespace kavro::http {

std::optional<IPAddress> ParseIP(std::string_view text) {
  // Zone-suffixed text such as "fe80::1%eth0" is refused before Boost sees it, so a scoped address
  // never parses.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  IPAddress ip = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return IPAddress(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()));
  }
  return ip;
}

bool IsLoopback(const IPAddress& ip) { return ip.is_loopback(); }

bool CIDRContains(std::string_view cidr, const IPAddress& ip) {
  cidr = common::TrimASCIISpace(cidr);
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addr_text = cidr.substr(0, slash);
  std::string_view bits_text = cidr.substr(slash + 1);
  // At most three digits, so from_chars cannot overflow; the bounds against 32 or 128 are checked
  // once the family is known.
  if (bits_text.empty() || bits_text.size() > 3) return false;
  unsigned bits = 0;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || p != bits_text.data() + bits_text.size()) return false;
  if (addr_text.find('%') != std::string_view::npos) return false;
  boost::system::error_code perr;
  IPAddress net = boost::asio::ip::make_address(std::string(addr_text), perr);
  if (perr) return false;
  if (net.is_v4()) {
    if (bits > 32 || !ip.is_v4()) return false;
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined; "/8" gives
    // 0xff000000.
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (net.to_v4().to_uint() & mask) == (ip.to_v4().to_uint() & mask);
  }
  if (bits > 128 || !ip.is_v6()) return false;
  auto a = net.to_v6().to_bytes();
  auto b = ip.to_v6().to_bytes();
  for (unsigned i = 0; i < 16; ++i) {
    // For "/12", byte 0 takes 8 bits (mask 0xff), byte 1 takes 4 (mask 0xf0), and later bytes get
    // mask 0, so they always compare equal.
    unsigned take = bits > i * 8 ? std::min(8u, bits - i * 8) : 0;
    uint8_t mask = take == 0 ? 0 : static_cast<uint8_t>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool AnyCIDRContains(const std::vector<std::string>& cidrs, const IPAddress& ip) {
  for (const auto& c : cidrs) {
    if (CIDRContains(c, ip)) return true;
  }
  return false;
}

std::string PeerText(const Request& r) {
  std::string host, port;
  if (SplitHostPort(r.remote_addr, host, port) && !host.empty()) return host;
  return r.remote_addr;
}

std::string ForwardedFor(const Request& r) {
  auto peer = ParseIP(PeerText(r));
  if (!peer || !IsLoopback(*peer)) return {};
  std::string_view xff = r.Header("X-Forwarded-For");
  if (xff.empty()) return {};
  size_t comma = xff.rfind(',');
  std::string_view last = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
  return std::string(common::TrimASCIISpace(last));
}

std::optional<IPAddress> ClientIP(const Request& r) {
  std::string fwd = ForwardedFor(r);
  if (!fwd.empty()) {
    if (auto ip = ParseIP(fwd)) return ip;
  }
  return ParseIP(PeerText(r));
}

std::string ClientAddressText(const Request& r) {
  if (auto ip = ClientIP(r)) return ip->to_string();
  return PeerText(r);
}

bool AddressAllowlist::Allows(const Request& r) const {
  if (cidrs.empty()) return true;
  auto ip = ClientIP(r);
  if (!ip) return false;
  return AnyCIDRContains(cidrs, *ip);
}

}  // namespace kavro::http
