// A small synchronous HTTP/1.1 client for end-to-end tests (plain or TLS).
#ifndef KAVRO_TESTS_SUPPORT_HTTP_CLIENT_H_
#define KAVRO_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavro::testing {

struct HttpResponse {
  int status = 0;  // 0 when the exchange failed
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string error;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;  // TLS without certificate verification
};

// One request on a fresh connection to host:port.
HttpResponse Http(const std::string& host_port, const HttpRequest& req);
inline HttpResponse Get(const std::string& host_port, const std::string& target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Http(host_port, {"GET", target, std::move(headers), "", false});
}
inline HttpResponse Post(const std::string& host_port, const std::string& target,
                         std::string body,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
  return Http(host_port, {"POST", target, std::move(headers), std::move(body), false});
}

// Writes raw bytes to host:port and returns everything read back until the
// peer closes or `timeout_ms` passes without data.
std::string RawExchange(const std::string& host_port, const std::string& bytes,
                        int timeout_ms = 3000);

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_HTTP_CLIENT_H_
