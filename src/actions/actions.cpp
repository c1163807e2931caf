#include "actions/actions.h"

#include <utility>

#include "audit/recorder.h"
#include "auth/store.h"
#include "metrics/metrics.h"
#include "policy/policy.h"

namespace kavro::actions {
namespace {

using common::Error;
using common::Result;
using common::Status;

class ActionsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pane actions"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kPolicyDenied:
        return "refused by the command policy";
      case Errc::kConfirmRequired:
        return "confirmation required";
      case Errc::kWatchOnly:
        return "device is watch-only";
    }
    return "unknown pane action error";
  }
};

audit::Entry NewEntry(const Actor& who, std::string_view action, std::string_view pane_id) {
  audit::Entry e;
  e.source = who.source;
  e.device_id = who.device_id;
  e.pane_id = std::string(pane_id);
  e.action = std::string(action);
  return e;
}

Error Refusal(Errc code, std::string reason) {
  return Error(std::move(reason), make_error_code(code));
}

// Audits `e` as `done` when tmux's `outcome` is a success, otherwise as
// "error" with tmux's text.
template <class R>
void Finish(const audit::Recorder& audit, audit::Entry e, const R& outcome,
            std::string_view done) {
  if (outcome) {
    e.result = std::string(done);
  } else {
    e.result = "error";
    e.error = outcome.error().message();
  }
  audit.Write(std::move(e));
}

}  // namespace

std::error_code make_error_code(Errc e) {
  static const ActionsCategory kCategory;
  return {static_cast<int>(e), kCategory};
}

Status PaneActions::Admit(const Actor& who, std::string_view action, std::string_view pane_id) {
  if (devices_.RoleOf(who.device_id) == auth::Role::kDrive) return {};
  audit::Entry e = NewEntry(who, action, pane_id);
  e.result = "refused";
  audit_.Write(std::move(e));
  return Refusal(Errc::kWatchOnly, "device is watch-only");
}

Status PaneActions::Command(const Actor& who, std::string_view pane_id, std::string_view command,
                            bool confirmed) {
  return Type(who, "command", pane_id, command, confirmed, &tmux::Tmux::SendCommand);
}

Status PaneActions::Input(const Actor& who, std::string_view pane_id, std::string_view input) {
  return Type(who, "input", pane_id, input, false, &tmux::Tmux::SendInput);
}

Status PaneActions::Type(const Actor& who, std::string_view action, std::string_view pane_id,
                         std::string_view text, bool confirmed, Send send) {
  if (Status st = Admit(who, action, pane_id); !st) return st;
  audit::Entry e = NewEntry(who, action, pane_id);
  e.command = std::string(text);
  const policy::Decision d = policy_.Evaluate(text, confirmed);
  if (!d.allowed) {
    if (metrics_ != nullptr) metrics_->IncCommandsBlocked();
    e.result = "blocked";
    e.rule = d.rule;
    audit_.Write(std::move(e));
    return Refusal(Errc::kPolicyDenied, d.rule);
  }
  Status st = (tmux_.*send)(pane_id, text);
  if (st && metrics_ != nullptr) metrics_->IncCommandsSent();
  Finish(audit_, std::move(e), st, "sent");
  return st;
}

Status PaneActions::Resize(const Actor& who, std::string_view pane_id, int64_t cols,
                           int64_t rows) {
  if (Status st = Admit(who, "resize", pane_id); !st) return st;
  return tmux_.ResizePane(pane_id, cols, rows);
}

Result<tmux::Pane> PaneActions::Split(const Actor& who, std::string_view pane_id,
                                      std::string_view direction) {
  if (Status st = Admit(who, "split_pane", pane_id); !st) return st.error();
  Result<tmux::Pane> pane = tmux_.SplitPane(pane_id, direction);
  Finish(audit_, NewEntry(who, "split_pane", pane_id), pane, "created");
  return pane;
}

Result<tmux::Pane> PaneActions::NewWindow(const Actor& who, std::string_view pane_id,
                                          std::string_view name) {
  if (Status st = Admit(who, "new_window", pane_id); !st) return st.error();
  Result<tmux::Pane> pane = tmux_.NewWindowFromPane(pane_id, name);
  audit::Entry e = NewEntry(who, "new_window", pane_id);
  e.command = std::string(name);
  Finish(audit_, std::move(e), pane, "created");
  return pane;
}

Status PaneActions::RenameWindow(const Actor& who, std::string_view pane_id,
                                 std::string_view name) {
  if (Status st = Admit(who, "rename_window", pane_id); !st) return st;
  Status st = tmux_.RenameWindowFromPane(pane_id, name);
  audit::Entry e = NewEntry(who, "rename_window", pane_id);
  e.command = std::string(name);
  Finish(audit_, std::move(e), st, "renamed");
  return st;
}

Status PaneActions::ClosePane(const Actor& who, std::string_view pane_id, bool confirmed) {
  if (Status st = Admit(who, "close_pane", pane_id); !st) return st;
  if (!confirmed) {
    audit::Entry e = NewEntry(who, "close_pane", pane_id);
    e.result = "confirm_required";
    audit_.Write(std::move(e));
    return Refusal(Errc::kConfirmRequired, "confirm_required");
  }
  Status st = tmux_.KillPane(pane_id);
  Finish(audit_, NewEntry(who, "close_pane", pane_id), st, "closed");
  return st;
}

}  // namespace kavro::actions
