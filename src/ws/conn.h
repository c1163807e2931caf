// WebSocket sessions on /ws: admission (address and origin checks, the
// upgrade) and the session protocol (auth, ping, input, resize, subscribe).
#ifndef KAVRO_WS_CONN_H_
#define KAVRO_WS_CONN_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "server/httpcore.h"
#include "ws/security.h"

namespace kavro::auth {
class Store;
}
namespace kavro::policy {
class Engine;
}
namespace kavro::audit {
class FailureThrottle;
class Logger;
}
namespace kavro::metrics {
class Collector;
}
namespace kavro::server {
class GuessLimiter;
}

namespace kavro::ws {

class Hub;

// The clocks of a session. Tests shorten them; the agent uses the defaults.
struct SessionTimings {
  // A session ends this long after the upgrade or after the client's last
  // pong frame.
  std::chrono::milliseconds readDeadline{std::chrono::seconds(120)};
  // How often the agent sends a ping frame, so that a browser (which cannot
  // send pongs of its own accord) answers with a pong that keeps it open.
  // Zero or less: no pings.
  std::chrono::milliseconds pingPeriod{std::chrono::seconds(50)};
  // How long one write may take before it fails and the connection is
  // closed: a client that stops reading holds up its writers no longer.
  std::chrono::milliseconds writeBound{std::chrono::seconds(10)};
};

// What stands between "auth" and guessing. Either may be null: then every
// failure is audited, and nothing is refused.
struct AuthGuards {
  // Thins out the audit entries of failed "auth" messages per address.
  audit::FailureThrottle* failureAudit = nullptr;
  // Counts failed "auth" messages per address; past its limit an "auth" is
  // refused unchecked with "too many attempts".
  server::GuessLimiter* guesses = nullptr;
};

// The connection under a session, as the session uses it. The upgraded
// WebSocket is one; the fuzz targets put a scripted one in its place.
class Link {
 public:
  virtual ~Link() = default;
  // Waits for the next message. `msg` stays valid until the next Read. Any
  // error ends the session.
  virtual boost::system::error_code Read(std::string_view& msg) = 0;
  // Writes one text message and waits until it is written, failed, or cut
  // off by the write deadline. Callers serialise their calls.
  virtual boost::system::error_code Write(const std::string& data) = 0;
  // Closes the connection so that pending and later operations fail. Any
  // thread.
  virtual void Close() = 0;
  // Closes the connection and waits for its I/O to finish. Called once, by
  // the reader, at teardown.
  virtual void Shutdown() = 0;
};

// The session run over an upgraded connection: registers with the hub,
// handles every message until a read fails, then tears down.
// `clientAddress` keys the guards (server::ClientAddressText).
void RunSession(std::unique_ptr<Link> link, Hub& hub, auth::Store& authStore,
                const policy::Engine& policy, audit::Logger* audit,
                metrics::Collector* metrics, std::string clientAddress = {},
                AuthGuards guards = {});

// The handler of GET /ws. `audit` and `metrics` may be null.
server::Handler HandleWS(Hub& hub, auth::Store& authStore, const policy::Engine& policy,
                         audit::Logger* audit, metrics::Collector* metrics, Security security);
server::Handler HandleWS(Hub& hub, auth::Store& authStore, const policy::Engine& policy,
                         audit::Logger* audit, metrics::Collector* metrics, Security security,
                         SessionTimings timings, AuthGuards guards = {});

}  // namespace kavro::ws

#endif  // KAVRO_WS_CONN_H_
