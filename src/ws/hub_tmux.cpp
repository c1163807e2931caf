// The hub as the agent runs it: panes listed and captured by the tmux adapter.
// Kept apart from the hub itself so that code built without the adapter (the
// hub's own tests) can still link the hub.
#include "tmux/tmux.h"
#include "ws/hub.h"

namespace kavro::ws {

std::unique_ptr<Hub> NewHub(int64_t readIntervalMs, int64_t captureLines,
                            metrics::Collector* metrics, std::string outputMode) {
  return newHubWithSource(readIntervalMs, captureLines, metrics, std::move(outputMode),
                          PaneSource{&tmux::ListPanes, &tmux::CapturePaneLines});
}

}  // namespace kavro::ws
