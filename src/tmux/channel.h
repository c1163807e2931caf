// One long-lived tmux control-mode client that carries the agent's commands
// and their replies, so that a capture or a keystroke costs no process.
//
// Commands go one per line on the client's input, pipelined; tmux answers
// each command in order with a block "%begin T N F" ... "%end T N F" (or
// "%error T N F" when it failed), and the end line repeats its begin's time
// and number. Notifications ("%..." lines between blocks) are ignored;
// anything else between blocks means the stream cannot be trusted, and the
// channel is replaced. A command that passes its deadline, a client that
// ends, and a reply that fails its caller's check replace it too: the
// client is killed and reaped, and every command in flight fails.
//
// The client is attached with ignore-size and no-output to a session that
// is not destroy-unattached (preferring one a client is already attached
// to), so it resizes nothing and receives no pane output. It is started
// when a call finds the channel down, no more often than a pause that grows
// while attaching keeps failing.
#ifndef KAVRO_TMUX_CHANNEL_H_
#define KAVRO_TMUX_CHANNEL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "tmux/control.h"

namespace kavro::tmux {

// One command's reply: its lines, each ended by a line feed, and whether
// tmux reported it failed (%error).
struct ChannelReply {
  bool failed = false;
  std::string text;
};

class CommandChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs tmux as a child with these arguments (the session listing).
  using Runner = std::function<common::Result<std::string>(const std::vector<std::string>&)>;
  // Judges a line's complete replies before they are handed over, on the
  // channel's thread (quick, no locks): false means the replies could have
  // been forged by pane text, and the channel is replaced.
  using Check = std::function<bool(const std::vector<ChannelReply>&)>;

  struct Options {
    // How long the client may take to answer its attach.
    std::chrono::milliseconds attach_bound{10000};
    // The pause before attaching again after a failure, doubling up to
    // `max_retry` while attaching keeps failing.
    std::chrono::milliseconds min_retry{200};
    std::chrono::milliseconds max_retry{10000};
  };

  // `run` and `gate` must outlive the channel.
  CommandChannel(Runner run, AttachGate& gate, Options options);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Starts the channel's thread; the client is attached on demand.
  common::Status Start() EXCLUDES(mu_);
  // Fails the calls in flight (operation_canceled), detaches the client and
  // joins the thread. Idempotent.
  void Stop() EXCLUDES(mu_);

  // Sends `line` (a command line of `commands` commands, see tmux/quote.h)
  // and waits for its replies until `deadline`: one per command, or fewer
  // when one failed (tmux skips the rest of the line). Errors carry a code:
  //   not_connected: the channel is down; nothing was sent (an attach is
  //     started for later calls);
  //   connection_aborted: the channel was lost, or replaced, while the
  //     command was in flight; it may or may not have run;
  //   timed_out: the deadline passed (the channel is replaced);
  //   operation_canceled: the channel is stopping.
  common::Result<std::vector<ChannelReply>> Call(std::string_view line, int commands,
                                                 Clock::time_point deadline,
                                                 Check check = {}) EXCLUDES(mu_);

  // Whether a client is attached and answering.
  bool Up() const EXCLUDES(mu_);
  // The attached client's process id, or -1.
  pid_t ClientPid() const EXCLUDES(mu_);

 private:
  enum class State { kDown, kUp };

  struct Pending {
    int commands = 1;
    Check check;
    std::vector<ChannelReply> replies;
    bool done = false;
    std::optional<common::Error> error;
  };

  // What the thread alone knows of the attached client.
  struct Client {
    pid_t pid = -1;
    int in_fd = -1;
    int out_fd = -1;
    std::string line;      // the line being read
    bool in_block = false;
    std::string block_id;  // "T N F" of the block being read
    ChannelReply block;
    std::string writing;   // bytes taken from out_, not yet written
  };

  void Loop() EXCLUDES(mu_);
  // Lists the sessions, takes the gate and attaches a client; on failure
  // sets when to try again.
  void Connect() EXCLUDES(mu_);
  // Reads what the client printed and writes what waits to be sent; false
  // when the client must be replaced (`why` says why).
  bool Serve(std::string& why) EXCLUDES(mu_);
  // Handles one complete line; false when the stream can't be trusted.
  bool HandleLine(std::string_view line, std::string& why) EXCLUDES(mu_);
  // Hands a finished block to the oldest command waiting for one.
  bool Deliver(ChannelReply reply, std::string& why) EXCLUDES(mu_);
  // Ends the client (`gently`: detached and given a second before it is
  // killed) and fails every command in flight with `error`.
  void Teardown(bool gently, common::Error error) EXCLUDES(mu_);
  // Waits on the wake pipe (and `fd`, when not -1, for `events`) until
  // `deadline`; returns the revents of `fd`.
  short WaitFor(int fd, short events, Clock::time_point deadline);
  void Wake();
  // Reaps the clients left to end by themselves; true when none is left.
  bool ReapLeftovers();

  const Runner run_;
  AttachGate& gate_;
  const Options options_;
  int wake_pipe_[2] = {-1, -1};

  mutable common::Mutex mu_;
  common::CondVar replied_;
  bool stop_ GUARDED_BY(mu_) = false;
  State state_ GUARDED_BY(mu_) = State::kDown;
  bool want_ GUARDED_BY(mu_) = false;    // a call found the channel down
  bool broken_ GUARDED_BY(mu_) = false;  // a call passed its deadline
  pid_t pid_ GUARDED_BY(mu_) = -1;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts the clients attached
  std::string out_ GUARDED_BY(mu_);      // lines waiting to be written
  std::deque<std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);

  // The thread's alone.
  Client client_;
  Clock::time_point retry_at_;
  std::chrono::milliseconds retry_pause_{0};
  // Clients that never answered their attach: their pipes are closed and
  // they are left to end by themselves (killing one still attaching can
  // take the tmux server down); the gate stays taken until they have.
  std::vector<pid_t> leftovers_;

  std::thread thread_;
};

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_CHANNEL_H_
