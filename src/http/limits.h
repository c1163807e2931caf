// The bounds of the HTTP layer: how many connections it serves, for how long
// it waits on a client, how many threads run handlers. The agent fills them
// from its settings; the descriptor limit of the process caps the
// connection count.
#ifndef KAVRO_HTTP_LIMITS_H_
#define KAVRO_HTTP_LIMITS_H_

#include <chrono>
#include <cstdint>

#include "http/websocket.h"

namespace kavro::http {

struct Limits {
  // Connections served at once; a new one beyond it is closed after accept.
  int64_t max_connections = 1024;
  // Connections from one peer address (loopback exempt: a local reverse
  // proxy carries many clients).
  int64_t max_per_address = 64;
  // The wait for the first byte of a request, and between keep-alive
  // requests; also bounds the write of an answer.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds header{std::chrono::seconds(5)};
  // For a request's body once its header is read.
  std::chrono::milliseconds body{std::chrono::seconds(30)};
  // Threads that run handlers (which may block on tmux or files).
  int64_t workers = 8;
  // Threads that run all connections' I/O.
  int64_t io_threads = 2;
};

// Raises the soft RLIMIT_NOFILE to the hard one. Returns the soft limit in
// force afterwards (0 when it cannot be read).
uint64_t RaiseDescriptorLimit();

// The soft RLIMIT_NOFILE now (0 when it cannot be read, or unlimited).
uint64_t DescriptorLimit();

// The connection count that fits `descriptors` (0: unknown), keeping room
// for the agent's own files, pipes to tmux and connections handed over.
int64_t ConnectionCapFor(int64_t wanted, uint64_t descriptors);

}  // namespace kavro::http

#endif  // KAVRO_HTTP_LIMITS_H_
