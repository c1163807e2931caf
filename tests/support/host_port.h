// The "host:port" the test clients dial ("127.0.0.1:8787", "[::1]:8787").
#ifndef KAVRO_TESTS_SUPPORT_HOST_PORT_H_
#define KAVRO_TESTS_SUPPORT_HOST_PORT_H_

#include <string>

namespace kavro::testing {

// Splits at the last colon and drops the brackets of an IPv6 host.
inline void SplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  size_t colon = hp.rfind(':');
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
}

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_HOST_PORT_H_
