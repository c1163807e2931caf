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
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/error.h"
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
// not confirmed, "device is watch-only" for a device that may only watch.
// Any other error is tmux's own, passed on as it came.
enum class Errc {
  kPolicyDenied = 1,
  kConfirmRequired,
  kWatchOnly,
};
std::error_code make_error_code(Errc e);

// One per process, built at start-up over subsystems that outlive it, and
// shared by the API and the live channel. Any thread, any number at once:
// it holds no state of its own between actions.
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
  // it (`confirmed`: the user confirmed it). Counted as sent or blocked;
  // audited as "command" with the text: "blocked" (and the rule), "error"
  // (and tmux's text) or "sent".
  common::Status Command(const Actor& who, std::string_view pane_id, std::string_view command,
                         bool confirmed);
  // Types keyboard input into the pane (its line breaks press Enter), when
  // the policy allows it unconfirmed. Counted and audited like a command, as
  // "input".
  common::Status Input(const Actor& who, std::string_view pane_id, std::string_view input);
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
  using Send = common::Status (tmux::Tmux::*)(std::string_view, std::string_view);

  // The policy, then `send` of the text, for Command and Input.
  common::Status Type(const Actor& who, std::string_view action, std::string_view pane_id,
                      std::string_view text, bool confirmed, Send send);

  // Constant after construction.
  tmux::Tmux& tmux_;
  const policy::Engine& policy_;
  const audit::Recorder& audit_;
  metrics::Collector* const metrics_;
  auth::Store& devices_;
};

}  // namespace kavro::actions

template <>
struct std::is_error_code_enum<kavro::actions::Errc> : std::true_type {};

#endif  // KAVRO_ACTIONS_ACTIONS_H_
