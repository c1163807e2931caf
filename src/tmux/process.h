// The tmux program behind the tmux seam. Every operation goes to tmux
// within the call deadline, one of two ways: over the command channel (one
// long-lived control-mode client, tmux/channel.h) while it is up, or by
// running the tmux command-line client as a child process and reading what
// it printed. Both ways give the same results and the same errors. Where
// tmux lives is looked up at every child's start; each call owns its child
// or its place on the channel, so calls may run on any thread at once.
#ifndef KAVRO_TMUX_PROCESS_H_
#define KAVRO_TMUX_PROCESS_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "tmux/channel.h"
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
  // Whether calls go over the command channel: never; where attaching its
  // client is safe (tmux 3.7 or later, or with RiskyAttach::kAllow, which
  // takes that risk already); or whenever tmux has control mode (3.2 or
  // later). Decided at the first call from "tmux -V", and logged.
  enum class ChannelUse { kOff, kAuto, kOn };

  // Every call ends by `call_timeout` (below 1 ms counts as 1 ms): past it
  // the child, with its process group, is killed and reaped and the call
  // fails with a cause that carries std::errc::timed_out ("timed out after
  // N ms"); over the channel the same, and the channel is replaced. A
  // control-mode client has as long to answer its attach.
  explicit ProcessTmux(std::chrono::milliseconds call_timeout = kDefaultCallTimeout,
                       RiskyAttach risky = RiskyAttach::kRefuse,
                       ChannelUse channel = ChannelUse::kOff);
  ~ProcessTmux() override;
  ProcessTmux(const ProcessTmux&) = delete;
  ProcessTmux& operator=(const ProcessTmux&) = delete;

  // Runs "tmux" with `args` as a child; stdin is the null device, stdout
  // and stderr land in one buffer in write order. Exit status 0: the whole
  // output. Otherwise the error "tmux [args]: <cause> (<output>)".
  Result<std::string> Run(const std::vector<std::string>& args);

  // The gate that control-mode clients of this runner (the watcher's and
  // the channel's) take to attach one at a time.
  AttachGate& attach_gate() { return attach_gate_; }
  // The command channel's client process while it is up, else -1.
  pid_t ChannelClientPid();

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
  // How a call may go over the channel: its own argument vector there (by
  // default the child's), the check its replies must pass, and how many
  // leading replies serve the check only (the rest make the result).
  struct ChannelForm {
    std::vector<std::string> args;
    CommandChannel::Check check;
    size_t check_replies = 0;
  };
  // Reads may be redone by a child when the channel is lost mid-call; pane
  // commands may not (a keystroke could be typed twice).
  enum class Kind { kRead, kCommand };

  // `args` over the channel when it is up and the call fits it, else by a
  // child.
  Result<std::string> Call(const std::vector<std::string>& args, Kind kind,
                           std::optional<ChannelForm> form = std::nullopt);
  Status CallNoOutput(const std::vector<std::string>& args);
  // The channel, started at the first call if this tmux should have one.
  CommandChannel* Channel();
  void StartChannel();

  AttachGate attach_gate_;
  const ChannelUse channel_use_;
  std::once_flag channel_once_;
  std::unique_ptr<CommandChannel> channel_;  // set once, under channel_once_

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
