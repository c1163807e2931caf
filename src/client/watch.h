// `kavroctl watch`: follows one pane over the agent's WebSocket. It
// authenticates, subscribes from the last change it has seen, hands every
// new change to the display, keeps the connection alive, and after a dropped
// connection reconnects with growing pauses and resumes where it stopped.
#ifndef KAVRO_CLIENT_WATCH_H_
#define KAVRO_CLIENT_WATCH_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "client/agent_url.h"
#include "client/display.h"
#include "client/transport.h"

namespace kavro::client {

struct WatchOptions {
  AgentUrl url;
  TlsOptions tls;
  std::string device_id;
  std::string device_token;
  std::string pane;
  // Forward the lines read from `input_fd` as "input" messages.
  bool input = false;
  // Keys mode: `input_fd` is a terminal, put in raw mode while watch runs,
  // and every key read from it goes to the pane at once as a "keys"
  // message. Ctrl-] ends the watch.
  bool keys = false;
  int input_fd = 0;
  // Follow the pane's styled text (its colours and attributes as SGR
  // escapes) rather than its plain text.
  bool styled = false;
  // Pause before the first reconnect; doubled after each failed attempt up
  // to backoff_max, and back to the start after a successful one.
  std::chrono::milliseconds backoff_initial = std::chrono::milliseconds(500);
  std::chrono::milliseconds backoff_max = std::chrono::seconds(30);
  WsOptions ws;  // should_stop and on_tick are set by RunWatch
};

// Runs until `stop` becomes true (0), or until a failure that retrying
// cannot mend (1): the first connection fails, the agent refuses the
// credentials ("auth failed"), the certificate does not verify, the upgrade
// is refused. An authentication refused as rate limited is retried like a
// dropped connection. Failures are written to `err` as one line.
int RunWatch(const WatchOptions& opts, Display& display, std::atomic<bool>& stop,
             std::FILE* err);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_WATCH_H_
