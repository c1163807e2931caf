// The pane actions: every action a client takes on a pane, over HTTP or the
// live channel, runs here and in one order: the device's role, the command
// policy (where it applies), then tmux, then the counters, then the audit
// trail. A transport
// decodes its request, names who acts and the pane, and turns what comes
// back into its own answer (an HTTP status and body, a WebSocket event);
// nothing else of an action is the transport's. A rule that must hold for
// every action goes here, once.
#ifndef KAVRO_ACTIONS_ACTIONS_H_
#define KAVRO_ACTIONS_ACTIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "actions/typed_line.h"
#include "common/error.h"
#include "common/mutex.h"
#include "tmux/tmux.h"

namespace kavro::audit {
class Recorder;
}
namespace kavro::auth {
class Store;
}
namespace kavro::metrics {
class Collector;
}
namespace kavro::policy {
class Engine;
}

namespace kavro::actions {

// Who acts, as the audit trail names it.
struct Actor {
  std::string source;     // the transport: "http" or "ws"
  std::string device_id;  // the device that authenticated
};

// The refusals of the action path, told apart with Error::Is. Their text is
// the reason a client is given: the policy rule that refused ("allowlist",
// "denylist", "confirm_required"), "confirm_required" for a close that was
// not confirmed, "device is watch-only" for a device that may only watch,
// "line too long" for a typed line past kMaxLineBytes. Any other error is
// tmux's own, passed on as it came.
enum class Errc {
  kPolicyDenied = 1,
  kConfirmRequired,
  kWatchOnly,
  kLineTooLong,
};
std::error_code make_error_code(Errc e);

// One per process, built at start-up over subsystems that outlive it, and
// shared by the API and the live channel. Any thread, any number at once.
// Between actions it keeps one thing: each pane's line typed since its last
// Enter (typed_line.h), whoever typed it, so that a line is judged whole
// where Enter would submit it. Two actions on one pane at the same moment
// are followed in the order they reach the line, which is the order tmux
// most likely gets them in.
class PaneActions {
 public:
  // `metrics` may be null: nothing is counted. `devices` tells each
  // device's role.
  PaneActions(tmux::Tmux& tmux, const policy::Engine& policy, const audit::Recorder& audit,
              metrics::Collector* metrics, auth::Store& devices)
      : tmux_(tmux), policy_(policy), audit_(audit), metrics_(metrics), devices_(devices) {}
  PaneActions(const PaneActions&) = delete;
  PaneActions& operator=(const PaneActions&) = delete;

  // The first step of every action below, open to a transport that must
  // refuse before it reads a request: refuses a device that may only watch
  // (its role read anew each time, so a change applies to the next action),
  // audited as `action` with result "refused".
  common::Status Admit(const Actor& who, std::string_view action, std::string_view pane_id);

  // Types `command` into the pane and presses Enter, when the policy allows
  // it (`confirmed`: the user confirmed it) and, with a line typed there
  // before, allows that line followed by the command (refused, the line is
  // cleared). Counted as sent or blocked; audited as "command" with the text
  // (the whole line when one was typed before): "blocked" (and the rule),
  // "error" (and tmux's text) or "sent".
  common::Status Command(const Actor& who, std::string_view pane_id, std::string_view command,
                         bool confirmed);
  // Types keyboard input into the pane, when the policy allows the piece
  // unconfirmed; a piece that is exactly a key name presses that key. Each
  // line break is Enter, pressed only when the policy allows the line it
  // submits; at the first refused line the line is cleared and the rest
  // dropped, and `refused_line` (when given) gets the line. Counted like a
  // command; audited as "input" with the piece ("blocked" for a refused
  // piece, "error", "sent"), and each submitted line as "line" ("sent",
  // "partial" when a key made it unknowable, "blocked" with the rule).
  common::Status Input(const Actor& who, std::string_view pane_id, std::string_view input,
                       std::string* refused_line = nullptr);
  // Keys mode: texts typed as they stand and tmux key names pressed, in
  // order. Key names (IsKeyName holds for each) are judged one by one as
  // typed input is, Enter keys excepted; texts only as part of their line.
  // Lines as for Input. A refused key is audited as "keys" and given in
  // `refused_line`.
  common::Status Keys(const Actor& who, std::string_view pane_id,
                      const std::vector<tmux::KeyInput>& keys, std::string* refused_line = nullptr);
  // Resizes the pane's window; neither counted nor audited (but for a
  // refusal).
  common::Status Resize(const Actor& who, std::string_view pane_id, int64_t cols, int64_t rows);
  // Audited as "split_pane": "created" or "error".
  common::Result<tmux::Pane> Split(const Actor& who, std::string_view pane_id,
                                   std::string_view direction);
  // Audited as "new_window" with the name asked for: "created" or "error".
  common::Result<tmux::Pane> NewWindow(const Actor& who, std::string_view pane_id,
                                       std::string_view name);
  // Audited as "rename_window" with the name asked for: "renamed" or
  // "error".
  common::Status RenameWindow(const Actor& who, std::string_view pane_id, std::string_view name);
  // Closes the pane only when `confirmed`. Audited as "close_pane":
  // "confirm_required", "error" or "closed".
  common::Status ClosePane(const Actor& who, std::string_view pane_id, bool confirmed);

 private:
  // Sends `keys` as typed_line's Type plans them over the pane's line, and
  // audits each submitted line; refusals as for Input.
  common::Status TypeLines(const Actor& who, std::string_view pane_id,
                           const std::vector<tmux::KeyInput>& keys, std::string* refused_line)
      EXCLUDES(lines_mu_);
  // The pane's line, empty when none is kept.
  Line PendingLine(std::string_view pane_id) EXCLUDES(lines_mu_);
  void ForgetLine(std::string_view pane_id) EXCLUDES(lines_mu_);

  // Constant after construction.
  tmux::Tmux& tmux_;
  const policy::Engine& policy_;
  const audit::Recorder& audit_;
  metrics::Collector* const metrics_;
  auth::Store& devices_;

  // Taken for reading and writing the lines only, never across a tmux call.
  common::Mutex lines_mu_;
  // Only panes with something typed; a pane tmux no longer finds is dropped
  // at its next failed action.
  std::map<std::string, Line, std::less<>> lines_ GUARDED_BY(lines_mu_);
};

}  // namespace kavro::actions

template <>
struct std::is_error_code_enum<kavro::actions::Errc> : std::true_type {};

#endif  // KAVRO_ACTIONS_ACTIONS_H_
