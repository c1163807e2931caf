/*
 * Loopback TCP relay for tests: the constructor listens on a kernel-chosen port and starts an
 * accept thread. For each client, that thread opens a matching upstream connection and hands the
 * pair to a relay thread of its own. Each relay thread copies bytes both ways until either side
 * ends, then closes both sockets. live_ and relays_ are shared under mu_, so Cut can shut down
 * every open pair while the relays still own and close the descriptors.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kavro::testing {

TcpProxy::TcpProxy(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port stays zero, so the kernel picks a free port; getsockname reads it back into port_.
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(listen_fd_, 16);
  socklen_t len = sizeof sa;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  // After the acceptor has joined, no relay can be added. The list is swapped out under mu_ and
  // joined outside it, since each relay takes mu_ as it ends.
  Cut();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> lock(mu_);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
}

void TcpProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms timeout lets the loop see stopping_ even when no connection arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    if (refusing_ || stopping_) {
      close(client);
      continue;
    }
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(upstream);
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    live_.insert(client);
    live_.insert(upstream);
    relays_.emplace_back([this, client, upstream] { Relay(client, upstream); });
  }
}

void TcpProxy::Relay(int client, int upstream) {
  char buf[16384];
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      int to = fds[1 - i].fd;
      // send may write less than asked, so the rest is retried; MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of SIGPIPE.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  // The descriptors leave live_ under mu_ before they are closed, so Cut never shuts down a number
  // that has already been closed and reused.
  std::lock_guard<std::mutex> lock(mu_);
  live_.erase(client);
  live_.erase(upstream);
  shutdown(client, SHUT_RDWR);
  shutdown(upstream, SHUT_RDWR);
  close(client);
  close(upstream);
}

void TcpProxy::Cut() {
  std::lock_guard<std::mutex> lock(mu_);
  // shutdown, not close: the relay thread still owns the descriptors.
  for (int fd : live_) shutdown(fd, SHUT_RDWR);
}

}  // namespace kavro::testing
