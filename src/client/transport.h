// kavroctl's connections to the agent: one HTTP exchange per request, and
// the WebSocket connection of `watch`, each plain or over TLS with the
// agent's certificate verified (system trust store or a given CA file, host
// name checked) unless the user asked for --insecure.
//
// Every failure comes back as one line that names the agent's URL and the
// cause ("cannot connect to http://127.0.0.1:8787: Connection refused").
#ifndef KAVRO_CLIENT_TRANSPORT_H_
#define KAVRO_CLIENT_TRANSPORT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/agent_url.h"
#include "common/error.h"

namespace kavro::client {

struct TlsOptions {
  std::string cacert;     // PEM file of trusted CAs; empty: the system store
  bool insecure = false;  // skip certificate verification
};

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as application/json when not empty
};

// One request on a fresh connection; any HTTP status is a reply, only
// failures to connect, to verify the agent or to exchange the messages are
// errors.
common::Result<HttpReply> Fetch(const AgentUrl& url, const TlsOptions& tls, const HttpCall& call,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30));

struct WsOptions {
  // How often an unsolicited pong frame (the agent's keepalive) and a "ping"
  // message go out. The agent ends connections that send no pong for 120 s.
  std::chrono::milliseconds keepalive = std::chrono::seconds(30);
  // A connection that brings nothing at all for this long (not even the
  // "pong" answers to the pings) is taken for dead.
  std::chrono::milliseconds idle_limit = std::chrono::seconds(75);
  // Polled a few times a second while the connection runs; true ends Run.
  std::function<bool()> should_stop;
  // Called on the same polls (redraws after a terminal resize, say).
  std::function<void()> on_tick;
};

// An established WebSocket connection to /ws.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Drives the connection on the calling thread and hands every message to
  // `on_message` there, until the connection fails (the error says why),
  // Close() is called or should_stop answers true (both: no error).
  virtual common::Status Run(const std::function<void(std::string_view)>& on_message) = 0;
  // Queues one text message; callable from any thread, also from on_message.
  virtual void Send(std::string text) = 0;
  // Ends Run soon; callable from any thread.
  virtual void Close() = 0;
};

// True for failures that trying again will not mend: the certificate does not
// verify, TLS cannot be agreed, the agent refuses the upgrade.
bool IsPermanentFailure(const common::Error& e);

common::Result<std::unique_ptr<WsConnection>> ConnectWebSocket(
    const AgentUrl& url, const TlsOptions& tls, WsOptions options,
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30));

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_TRANSPORT_H_
