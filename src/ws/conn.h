// WebSocket connections on /ws: admission (address and origin checks, the
// upgrade) and the live channel's protocol (auth, ping, input, resize,
// subscribe).
#ifndef KAVRO_WS_CONN_H_
#define KAVRO_WS_CONN_H_

#include <memory>
#include <string>

#include "http/websocket.h"
#include "http/handler.h"
#include "ws/security.h"

namespace kavro::tmux {
class Tmux;
}
namespace kavro::auth {
class GuessLimiter;
class Store;
}
namespace kavro::actions {
class PaneActions;
}
namespace kavro::audit {
class Recorder;
}
namespace kavro::metrics {
class Collector;
}

namespace kavro::ws {

class Hub;

// What stands between "auth" and guessing (the audit recorder thins out the
// entries of failures). May be null: then nothing is refused.
struct AuthGuards {
  // Counts failed "auth" messages per address; past its limit a failed one
  // is answered "rate_limited". A right one is always let in.
  auth::GuessLimiter* guesses = nullptr;
};

// What a connection works with. Input and resize go through `actions`, the
// pane-action path the HTTP API shares.
struct ConnDeps {
  Hub& hub;
  tmux::Tmux& tmux;
  auth::Store& auth_store;
  actions::PaneActions& actions;
  const audit::Recorder& audit;
  metrics::Collector* metrics;  // may be null
  AuthGuards guards;
};

// The live channel over `conn`: registers with the hub, handles each message
// (auth, ping, input, resize, subscribe) and unregisters when told the
// connection ended. `client_address` keys the guards (http::ClientAddressText).
std::shared_ptr<http::WebSocketHandler> NewConn(std::weak_ptr<http::WebSocket> conn,
                                                const ConnDeps& deps, std::string client_address);

// The handler of GET /ws: admits a client by `security`, then serves the
// connection within `limits`.
http::Handler HandleWS(ConnDeps deps, Security security, http::WebSocketLimits limits = {});

}  // namespace kavro::ws

#endif  // KAVRO_WS_CONN_H_
