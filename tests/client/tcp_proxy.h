// A TCP relay on 127.0.0.1 in front of the agent, so that a test can cut
// a client's connection in the middle of a stream, and keep refusing new
// ones for a while, without touching the agent.
#ifndef KAVRO_TESTS_CLIENT_TCP_PROXY_H_
#define KAVRO_TESTS_CLIENT_TCP_PROXY_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavro::testing {

class TcpProxy {
 public:
  // Relays every connection to 127.0.0.1:`upstream_port`.
  explicit TcpProxy(int upstream_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Breaks every relayed connection at once (both sides see it end).
  void Cut();
  // While refusing, new connections are accepted and closed at once.
  void SetRefusing(bool refusing) { refusing_ = refusing; }
  // Connections accepted so far (refused ones included).
  int accepted() const { return accepted_; }

 private:
  void AcceptLoop();
  void Relay(int client, int upstream);

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::set<int> live_;  // sockets of relayed connections
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_CLIENT_TCP_PROXY_H_
