// A stand-in for the agent's /ws endpoint, to drive `watch` through cases a
// real agent does not produce on demand: pong frames counted, pings left
// unanswered, a connection cut at a chosen change, refused credentials.
// Everything runs on one I/O thread; the test talks to it through posts.
#ifndef KAVRO_TESTS_CLIENT_FAKE_AGENT_H_
#define KAVRO_TESTS_CLIENT_FAKE_AGENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavro::testing {

class FakeAgent {
 public:
  struct Options {
    // "auth" messages answered with auth_error + status before one is let in
    // (-1: all of them).
    int refused_auths = 0;
    // The auth_error's code ("": none, as agents before codes sent it) and
    // the status's reason.
    std::string refusal_code = "invalid_credentials";
    std::string refusal_reason = "auth failed";
    bool answer_pings = true;   // answer "ping" messages with "pong"
  };
  struct Stats {
    int connections = 0;
    int pong_frames = 0;
    int ping_messages = 0;
    std::vector<uint64_t> subscribed_from;  // from_seq of every "subscribe"
    std::vector<bool> subscribed_styled;    // and whether it asked for styled text
    std::vector<std::string> inputs;        // "data" of every "input"
    std::vector<std::string> auth_ids;      // device_id of every "auth"
  };

  explicit FakeAgent(Options opts);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  int port() const;
  // Records change `seq` of pane `pane` (replayed to later subscribers) and
  // sends it to the sessions subscribed now.
  void AddOutput(const std::string& pane, uint64_t seq, bool full, const std::string& data);
  // Sends an event to every session, as it is.
  void Broadcast(const std::string& event);
  // Closes every connection at the TCP level.
  void Cut();
  Stats stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_CLIENT_FAKE_AGENT_H_
