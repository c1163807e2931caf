// WebSocket sessions on /ws: admission (address and origin checks, the
// upgrade) and the session protocol (auth, ping, input, resize, subscribe).
#ifndef KAVRO_WS_CONN_H_
#define KAVRO_WS_CONN_H_

#include <string>
#include <vector>

#include "server/httpcore.h"

namespace kavro::auth {
class Store;
}
namespace kavro::policy {
class Engine;
}
namespace kavro::audit {
class Logger;
}
namespace kavro::metrics {
class Collector;
}

namespace kavro::ws {

class Hub;

// Admission settings for /ws; an empty list allows everything.
struct Security {
  std::vector<std::string> AllowedOrigins;
  std::vector<std::string> AllowedCIDRs;
};

// The handler of GET /ws. `audit` and `metrics` may be null.
server::Handler HandleWS(Hub& hub, auth::Store& authStore, const policy::Engine& policy,
                         audit::Logger* audit, metrics::Collector* metrics, Security security);

}  // namespace kavro::ws

#endif  // KAVRO_WS_CONN_H_
