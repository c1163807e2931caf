// The tmux program behind the tmux seam: every operation runs the tmux
// command-line client as a child process and reads what it printed, within
// the call deadline. Nothing is kept between calls, not even where tmux
// lives (PATH is searched at every call); each call owns its child and its
// buffer, so calls may run on any thread at once.
#ifndef KAVRO_TMUX_PROCESS_H_
#define KAVRO_TMUX_PROCESS_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "tmux/control.h"
#include "tmux/tmux.h"

namespace kavro::tmux {

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10000};

// Whether a tmux error message means that no tmux server is running, or
// that the one there went away while the call ran (a server on its way out
// is no server).
bool IsNoServer(std::string_view message);

class ProcessTmux final : public Tmux {
 public:
  // Whether Watch attaches control-mode clients to a tmux whose server can
  // crash while one attaches (below 3.7, see tmux/control.h).
  enum class RiskyAttach { kRefuse, kAllow };

  // Every call ends by `call_timeout` (below 1 ms counts as 1 ms): past it
  // the child, with its process group, is killed and reaped and the call
  // fails with a cause that carries std::errc::timed_out ("timed out after
  // N ms"). A control-mode client has as long to answer its attach.
  explicit ProcessTmux(std::chrono::milliseconds call_timeout = kDefaultCallTimeout,
                       RiskyAttach risky = RiskyAttach::kRefuse);
  ~ProcessTmux() override;
  ProcessTmux(const ProcessTmux&) = delete;
  ProcessTmux& operator=(const ProcessTmux&) = delete;

  // Runs "tmux" with `args`; stdin is the null device, stdout and stderr
  // land in one buffer in write order. Exit status 0: the whole output.
  // Otherwise the error "tmux [args]: <cause> (<output>)".
  Result<std::string> Run(const std::vector<std::string>& args);

  // "tmux -V".
  Status CheckAvailable() override;
  Result<std::vector<Pane>> ListPanes() override;
  Result<std::vector<PaneActivity>> ListActivity() override;
  // Kills the children of the calls still running (they fail with "tmux
  // shutting down") and refuses later calls the same way; detaches the
  // control clients.
  void Shutdown() override;
  // Control-mode clients (tmux/control.h), when "tmux -V" is 3.7 or later,
  // or 3.2 or later with RiskyAttach::kAllow; otherwise an error carrying
  // std::errc::operation_not_supported.
  Status Watch(EventSink& sink) override EXCLUDES(watch_mu_);
  void Unwatch() override EXCLUDES(watch_mu_);

 protected:
  Result<std::string> Capture(std::string_view pane_id, int64_t lines) override;
  Result<StyledCapture> CaptureWithStyle(std::string_view pane_id, int64_t lines) override;
  Status TypeText(std::string_view pane_id, std::string_view text, bool enter) override;
  Status PressEnter(std::string_view pane_id) override;
  Status PressKeys(std::string_view pane_id, const std::vector<KeyInput>& keys) override;
  Result<bool> AlternateScreen(std::string_view pane_id) override;
  Status Resize(std::string_view pane_id, int64_t cols, int64_t rows) override;
  Result<Pane> NewWindow(std::string_view session, std::string_view name) override;
  Result<Pane> Split(std::string_view pane_id, bool vertical) override;
  Status RenameWindow(std::string_view window_target, std::string_view name) override;
  Status Kill(std::string_view pane_id) override;

 private:
  Status RunNoOutput(const std::vector<std::string>& args);

  const std::chrono::milliseconds timeout_;
  const RiskyAttach risky_;
  // Readable once Shutdown has run: every call waits on it beside its
  // child's output, so that a stop never waits for a call's deadline.
  int shutdown_pipe_[2] = {-1, -1};
  std::atomic<bool> shut_down_{false};

  common::Mutex watch_mu_;
  std::unique_ptr<ControlWatcher> watcher_ GUARDED_BY(watch_mu_);
};

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_PROCESS_H_
