// Test access to the hub's internals: one poll cycle on the calling thread,
// and a look at its maps.
#ifndef KAVRO_TESTS_WS_HUB_PEER_H_
#define KAVRO_TESTS_WS_HUB_PEER_H_

#include <stop_token>
#include <string>

#include "ws/hub.h"

namespace kavro::ws {

class HubPeer {
 public:
  static void PollOnce(Hub& h) { h.PollOnce(); }

  static bool HasSubscriberEntry(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    return h.subscribers_.count(pane) > 0;
  }
  static size_t Conns(Hub& h) {
    common::MutexLock lock(h.mu_);
    return h.conns_.size();
  }
  static uint64_t Seq(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    return h.numbers_.Current(pane);
  }
  static size_t BufferSize(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.buffers_.find(pane);
    return it == h.buffers_.end() ? 0 : it->second.size();
  }
  static bool HasPaneState(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    return h.last_capture_.count(pane) + h.numbers_.Has(pane) + h.buffers_.count(pane) > 0;
  }
  // The buffer that holds the pane's last capture (nullptr when none).
  static const std::string* LastCapture(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.last_capture_.find(pane);
    return it == h.last_capture_.end() ? nullptr : it->second.get();
  }
  static int64_t BufferBytes(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.buffers_.find(pane);
    return it == h.buffers_.end() ? 0 : it->second.bytes();
  }
  static int64_t ReplayBytes(Hub& h) {
    common::MutexLock lock(h.mu_);
    return h.replay_bytes_;
  }
  // Panes whose change numbers the hub keeps.
  static size_t NumberedPanes(Hub& h) {
    common::MutexLock lock(h.mu_);
    return h.numbers_.size();
  }
  static std::vector<BufferedOutput> Buffered(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.buffers_.find(pane);
    return it == h.buffers_.end() ? std::vector<BufferedOutput>() : it->second.After(0);
  }
};

}  // namespace kavro::ws

#endif  // KAVRO_TESTS_WS_HUB_PEER_H_
