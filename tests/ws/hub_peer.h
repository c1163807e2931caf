// Test access to the hub's internals: one poll cycle on the calling thread,
// and a look at its maps.
#ifndef KAVRO_TESTS_WS_HUB_PEER_H_
#define KAVRO_TESTS_WS_HUB_PEER_H_

#include <stop_token>
#include <string>

#include "ws/hub.h"

namespace kavro::ws {

// Every accessor except PollOnce takes the hub's mu_ through common::MutexLock before reading, so
// a test may call them while a poller thread runs. Each result is read under the lock, and the
// lock is released on return.
class HubPeer {
 public:
  // Runs one cycle on the caller's thread, so a test can step polling without Start and without
  // timing.
  static void PollOnce(Hub& h) { h.PollOnce(); }

  static bool HasSubscriberEntry(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    return h.plain_.subscribers.count(pane) > 0;
  }
  static size_t Conns(Hub& h) {
    common::MutexLock lock(h.mu_);
    return h.conns_.size();
  }
  static uint64_t Seq(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    return h.plain_.numbers.Current(pane);
  }
  static size_t BufferSize(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.plain_.buffers.find(pane);
    // A pane without a buffer reads as 0, the same as an empty buffer.
    return it == h.plain_.buffers.end() ? 0 : it->second.size();
  }
  static bool HasPaneState(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    // Adds the three presence checks, the bool from Has counting as 0 or 1, so a pane found in any
    // one of the maps counts as having state.
    return h.plain_.last.count(pane) + h.plain_.numbers.Has(pane) + h.plain_.buffers.count(pane) > 0;
  }
  // The buffer that holds the pane's last capture (nullptr when none).
  static const std::string* LastCapture(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.plain_.last.find(pane);
    // Returns the stored pointer, not a copy, so tests can compare its address with a buffered
    // entry's data pointer.
    return it == h.plain_.last.end() ? nullptr : it->second.text.get();
  }
  static int64_t BufferBytes(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.plain_.buffers.find(pane);
    return it == h.plain_.buffers.end() ? 0 : it->second.bytes();
  }
  static int64_t ReplayBytes(Hub& h) {
    common::MutexLock lock(h.mu_);
    return h.replay_bytes_;
  }
  // Panes whose change numbers the hub keeps.
  static size_t NumberedPanes(Hub& h) {
    common::MutexLock lock(h.mu_);
    return h.plain_.numbers.size();
  }
  static std::vector<BufferedOutput> Buffered(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.plain_.buffers.find(pane);
    // After(0) asks for every entry numbered above 0, and numbers start at 1, so this is the whole
    // buffer in order.
    return it == h.plain_.buffers.end() ? std::vector<BufferedOutput>() : it->second.After(0);
  }

  // The styled kind's counterparts.
  static uint64_t StyledSeq(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    return h.styled_.numbers.Current(pane);
  }
  static bool HasStyledState(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    // Unlike HasPaneState this skips the numbers map, so a pane whose styled numbering goes on
    // after its capture and buffer were dropped reads as having no styled state.
    return h.styled_.last.count(pane) + h.styled_.buffers.count(pane) > 0;
  }
  static std::vector<BufferedOutput> StyledBuffered(Hub& h, const std::string& pane) {
    common::MutexLock lock(h.mu_);
    auto it = h.styled_.buffers.find(pane);
    return it == h.styled_.buffers.end() ? std::vector<BufferedOutput>() : it->second.After(0);
  }
};

}  // namespace kavro::ws

#endif  // KAVRO_TESTS_WS_HUB_PEER_H_
