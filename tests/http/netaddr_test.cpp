/*
 * Checks how requests are matched to addresses: ParseIP and CIDRContains, ClientIP's choice
 * between the peer and X-Forwarded-For, the AddressAllowlist built on them, and SplitHostPort. Req
 * builds each Request from a peer address and an optional forwarded header.
 */
#include "http/netaddr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::http {
namespace {

// An empty xff leaves the header unset, so no case sends an empty header.
Request Req(std::string remote, std::string xff = "") {
  Request r;
  r.remote_addr = std::move(remote);
  if (!xff.empty()) r.msg.set("X-Forwarded-For", xff);
  return r;
}

// Entries are trimmed, and an IPv4-mapped IPv6 address matches an IPv4 range. However, ::/0 does
// not contain a plain IPv4 address and an IPv4 range does not contain IPv6, and a missing, empty
// or out-of-range prefix never matches.
TEST(NetAddrTest, CidrContainment) {
  struct Case {
    const char* cidr;
    const char* ip;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "192.168.1.5", false},
      {" 192.168.1.0/24 ", "192.168.1.77", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1", false},
      {"::/0", "10.1.2.3", false},
      {"10.0.0.0/8", "fd00::1", false},
      {"10.0.0.1", "10.0.0.1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"10.0.0.0/", "10.0.0.1", false},
      {"garbage", "10.0.0.1", false},
      {"::1/128", "::1", true},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(CIDRContains(c.cidr, *ip), c.want) << c.cidr << " " << c.ip;
  }
  // Addresses with a zone suffix do not parse, and neither does empty text.
  EXPECT_FALSE(ParseIP("fe80::1%eth0"));
  EXPECT_FALSE(ParseIP(""));
}

TEST(NetAddrTest, ClientAddressFromPeerAndForwardedFor) {
  struct Case {
    const char* remote;
    const char* xff;
    const char* want;  // "" = none
  } cases[] = {
      {"192.168.1.5:4000", "10.1.2.3", "192.168.1.5"},
      // From a loopback proxy, the entry the proxy appended counts, not the
      // one the client wrote in front of it.
      {"127.0.0.1:4000", "203.0.113.9, 10.0.0.1", "10.0.0.1"},
      {"127.0.0.1:4000", "10.1.2.3", "10.1.2.3"},
      {"[::1]:4000", " 10.1.2.3 ", "10.1.2.3"},
      {"127.0.0.1:4000", "10.1.2.3, not-an-ip", "127.0.0.1"},
      {"127.0.0.1:4000", "", "127.0.0.1"},
      {"10.9.9.9", "", "10.9.9.9"},
      {"not an address", "", ""},
      {"[::1]:5000", "", "::1"},
      {"[::ffff:10.1.2.3]:5000", "", "10.1.2.3"},  // mapped form counts as IPv4
      {"[fe80::1%eth0]:5000", "", ""},               // zone does not parse
      {"127.0.0.1:5000", "unknown", "127.0.0.1"},    // not an address: the peer stands
  };
  for (const auto& c : cases) {
    auto got = ClientIP(Req(c.remote, c.xff));
    // An empty want means ClientIP returns no address.
    if (*c.want == '\0') {
      EXPECT_FALSE(got) << c.remote;
    } else {
      ASSERT_TRUE(got) << c.remote;
      EXPECT_EQ(got->to_string(), c.want) << c.remote << " / " << c.xff;
    }
  }
  // ForwardedFor gives the trimmed last entry for a loopback peer and empty text for any other
  // peer. PeerText drops the port and brackets, or returns text it cannot split unchanged.
  EXPECT_EQ(ForwardedFor(Req("127.0.0.1:1", "a, b-proxy-added ")), "b-proxy-added");
  EXPECT_EQ(ForwardedFor(Req("10.0.0.1:1", "1.2.3.4")), "");
  EXPECT_EQ(PeerText(Req("[::1]:80")), "::1");
  EXPECT_EQ(PeerText(Req("weird")), "weird");
}

TEST(NetAddrTest, AddressAllowlistTable) {
  struct Case {
    std::vector<std::string> cidrs;
    std::string remote;
    std::string xff;
    bool want;
  };
  const Case cases[] = {
      {{}, "garbage", "", true},  // empty list needs no address
      {{"10.0.0.0/8"}, "10.1.2.3:1", "", true},
      {{"10.0.0.0/8"}, "192.168.1.5:1", "", false},
      {{" 10.0.0.0/8 "}, "10.1.2.3:1", "", true},                 // entries trimmed
      {{"10.1.2.3", "nonsense"}, "10.1.2.3:1", "", false},         // all unparsable
      {{"bad", "192.168.0.0/16"}, "192.168.1.5:1", "", true},      // bad entry skipped
      {{"10.0.0.0/8"}, "[::ffff:10.9.9.9]:1", "", true},          // mapped IPv4
      {{"fd00::/8"}, "[fd00::5]:1", "", true},
      {{"fd00::/8"}, "10.1.2.3:1", "", false},
      {{"10.0.0.0/8"}, "garbage", "", false},                      // no client address
      {{"10.0.0.0/8"}, "127.0.0.1:1", "192.168.1.1, 10.1.2.3", true},
      {{"10.0.0.0/8"}, "127.0.0.1:1", "10.1.2.3, 127.0.0.1", false},
      {{"10.0.0.0/8"}, "192.168.1.5:1", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    AddressAllowlist allow{c.cidrs};
    EXPECT_EQ(allow.Allows(Req(c.remote, c.xff)), c.want) << c.remote << " xff=" << c.xff;
  }
}

// IPv6 hosts must be bracketed, so ::1:80 fails. An empty host is allowed, and text without a port
// fails.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:8787", true, "::1", "8787"},
      {":8787", true, "", "8787"},
      {"localhost:0", true, "localhost", "0"},
      {"::1:80", false, "", ""},
      {"nohost", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace kavro::http
