// The agent assembled: every component built once, in start-up order (tmux,
// device store, audit log, metrics, policy, output hub, limiters, the API
// with its action path and the live channel, the server), the poller and the server started, and
// all of it stopped in the reverse order. Run is the whole process; tests
// start and stop an Agent inside theirs.
#ifndef KAVRO_AGENT_AGENT_H_
#define KAVRO_AGENT_AGENT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/mutex.h"
#include "config/config.h"

namespace kavro::audit {
class FailureThrottle;
class Logger;
}
namespace kavro::auth {
class GuessLimiter;
class PairLimiter;
class Store;
}
namespace kavro::http {
class Server;
}
namespace kavro::metrics {
class Collector;
}
namespace kavro::policy {
class Engine;
}
namespace kavro::server {
class Api;
}
namespace kavro::tmux {
class Tmux;
}
namespace kavro::ws {
class Hub;
}

namespace kavro::agent {

// How long live sessions get to take their going-away close at a stop; the
// whole stop stays within about kStopBound.
inline constexpr std::chrono::milliseconds kLiveSessionGrace{1000};
inline constexpr std::chrono::seconds kStopBound{2};

class Agent {
 public:
  // Checks `tmux`, builds every component `cfg` asks for, listens and starts
  // serving and polling. The error names the step that failed ("startup
  // check failed: ...", "auth store: ...", "listen: ..."); what was built by
  // then is stopped and freed. `on_serve_failure` runs (on the serving
  // thread) when serving ends with an error other than a stop.
  static common::Result<std::unique_ptr<Agent>> Start(
      const config::Config& cfg, std::unique_ptr<tmux::Tmux> tmux,
      std::function<void()> on_serve_failure = {});

  // Stops (see Stop) and frees everything in the reverse order of start.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The listening address, "127.0.0.1:41234".
  std::string BoundAddress() const;

  // Stops accepting, closes every live session with 1001, ends tmux calls
  // still running, stops the poller and joins every thread the agent
  // started. The error is serving's own, when it failed before the stop.
  // Once only: later calls return the same.
  common::Status Stop() EXCLUDES(mu_);

 private:
  Agent();
  void Serve(bool tls, std::string cert, std::string key);

  std::function<void()> on_serve_failure_;
  // In start-up order; each is destroyed before those it uses.
  std::unique_ptr<tmux::Tmux> tmux_;
  std::unique_ptr<auth::Store> store_;
  std::unique_ptr<audit::Logger> logger_;
  std::unique_ptr<metrics::Collector> collector_;
  std::unique_ptr<policy::Engine> policy_;
  std::unique_ptr<ws::Hub> hub_;
  std::unique_ptr<auth::PairLimiter> limiter_;
  std::unique_ptr<audit::FailureThrottle> auth_audit_;
  std::unique_ptr<auth::GuessLimiter> guesses_;
  std::unique_ptr<server::Api> api_;
  std::unique_ptr<http::Server> server_;
  std::thread serve_thread_;

  common::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  common::Status serve_status_ GUARDED_BY(mu_);
};

// The agent process: reads the settings, starts the agent over the tmux
// program, and on SIGINT or SIGTERM logs "shutting down" and stops it. The
// exit status: 0 after a stop, 1 when start-up or serving failed (logged).
int Run();

}  // namespace kavro::agent

#endif  // KAVRO_AGENT_AGENT_H_
