/*
 * Implements the pane actions declared in actions.h. Each public action starts with Admit, and
 * nothing reaches tmux for a refused device. Command, Input and Keys then ask the policy before
 * tmux is called. Input and Keys turn their text into KeyInput sequences and pass them to
 * TypeLines. TypeLines merges those keys with the pane's pending line in lines_, lets Type plan
 * what to send and which lines to judge, sends the keys, then audits each judged line. Refusals
 * are Error values carrying an Errc code through ActionsCategory, so callers can tell them apart
 * with Error::Is rather than by their text.
 */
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

// Gives each Errc its text for std::error_code.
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
      case Errc::kLineTooLong:
        return "line too long";
    }
    // Reached for an int that matches no Errc, since the switch is over a cast value.
    return "unknown pane action error";
  }
};

// Fills in who acted, the pane and the action; the caller sets the result and any command, rule or
// error.
audit::Entry NewEntry(const Actor& who, std::string_view action, std::string_view pane_id) {
  audit::Entry e;
  e.source = who.source;
  e.device_id = who.device_id;
  e.pane_id = std::string(pane_id);
  e.action = std::string(action);
  return e;
}

// The reason becomes the error's text, while the code lets callers test the kind with Is.
Error Refusal(Errc code, std::string reason) {
  return Error(std::move(reason), make_error_code(code));
}

// Audits `e` as `done` when tmux's `outcome` is a success, otherwise as
// "error" with tmux's text.
template <class R>
void Finish(const audit::Recorder& audit, audit::Entry e, const R& outcome,
            std::string_view done) {
  // R is a Status or a Result, tested by its bool; `done` is the result text on success.
  if (outcome) {
    e.result = std::string(done);
  } else {
    e.result = "error";
    e.error = outcome.error().message();
  }
  audit.Write(std::move(e));
}

using tmux::KeyInput;

// Input as keys: each line break (CR LF, then a lone CR or LF) is Enter, and
// a piece between them that is exactly a key name is that key, as tmux reads
// a send-keys argument.
std::vector<KeyInput> InputKeys(std::string_view input) {
  // Example: "a\r\rb" gives text "a", Enter, Enter, text "b", because each lone CR is its own
  // Enter. "ls\r\nC-c" gives text "ls", Enter, then key "C-c" when IsKeyName accepts it.
  std::vector<KeyInput> keys;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    const KeyInput::Kind kind = IsKeyName(piece) ? KeyInput::Kind::kKey : KeyInput::Kind::kText;
    keys.push_back({kind, std::move(piece)});
    piece.clear();
  };
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\r' && input[i] != '\n') {
      piece.push_back(input[i]);
      continue;
    }
    // A CR directly followed by LF is one Enter, not two.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') ++i;
    flush();
    keys.push_back({KeyInput::Kind::kKey, "Enter"});
  }
  flush();
  return keys;
}

// True when any key is a submitting edit or any text piece holds a CR or LF. TypeLines uses this
// to decide whether to ask tmux about the alternate screen.
bool Submits(const std::vector<KeyInput>& keys) {
  for (const KeyInput& k : keys) {
    if (k.kind == KeyInput::Kind::kKey ? EditOfKey(k.value) == LineEdit::kSubmit
                                       : k.value.find_first_of("\r\n") != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

// A single static category object, because std::error_code compares categories by identity.
std::error_code make_error_code(Errc e) {
  static const ActionsCategory kCategory;
  return {static_cast<int>(e), kCategory};
}

Status PaneActions::Admit(const Actor& who, std::string_view action, std::string_view pane_id) {
  // Only kDrive passes; any other role is audited as refused.
  if (devices_.RoleOf(who.device_id) == auth::Role::kDrive) return {};
  audit::Entry e = NewEntry(who, action, pane_id);
  e.result = "refused";
  audit_.Write(std::move(e));
  return Refusal(Errc::kWatchOnly, "device is watch-only");
}

Status PaneActions::Command(const Actor& who, std::string_view pane_id, std::string_view command,
                            bool confirmed) {
  if (Status st = Admit(who, "command", pane_id); !st) return st;
  audit::Entry e = NewEntry(who, "command", pane_id);
  e.command = std::string(command);
  // The command is judged alone first. If that refuses it, clear stays false and the pending line
  // is kept.
  policy::Decision d = policy_.Evaluate(command, confirmed);
  // The command completes a line typed before it: that whole line runs.
  const Line pending = PendingLine(pane_id);
  bool clear = false;
  // The alternate screen is queried only when the command alone is allowed and a line is pending.
  // A failed query is audited as "error" and returns tmux's error.
  if (d.allowed && !pending.empty()) {
    Result<bool> alternate = tmux_.InAlternateScreen(pane_id);
    if (!alternate) {
      Finish(audit_, std::move(e), alternate, "");
      return alternate.error();
    }
    if (!*alternate) {
      // Example: pending "rm -r" plus command " /" is judged as "rm -r /".
      e.command = pending.text + std::string(command);
      d = policy_.Evaluate(e.command, confirmed);
      // The pane's line is cleared only when the combined line is refused, not the command alone.
      clear = !d.allowed;
    }
  }
  if (!d.allowed) {
    if (metrics_ != nullptr) metrics_->IncCommandsBlocked();
    if (clear) {
      ForgetLine(pane_id);
      (void)tmux_.SendKeys(pane_id, {{KeyInput::Kind::kKey, "C-e"}, {KeyInput::Kind::kKey, "C-u"}});
    }
    e.result = "blocked";
    e.rule = d.rule;
    audit_.Write(std::move(e));
    return Refusal(Errc::kPolicyDenied, d.rule);
  }
  // Sending the command with Enter ends the line, so the kept line is dropped first.
  ForgetLine(pane_id);
  Status st = tmux_.SendCommand(pane_id, command);
  if (st && metrics_ != nullptr) metrics_->IncCommandsSent();
  Finish(audit_, std::move(e), st, "sent");
  return st;
}

Status PaneActions::Input(const Actor& who, std::string_view pane_id, std::string_view input,
                          std::string* refused_line) {
  if (Status st = Admit(who, "input", pane_id); !st) return st;
  audit::Entry e = NewEntry(who, "input", pane_id);
  e.command = std::string(input);
  // Each piece is judged as it comes, as well as the lines it completes.
  const policy::Decision d = policy_.Evaluate(input, false);
  if (!d.allowed) {
    if (metrics_ != nullptr) metrics_->IncCommandsBlocked();
    e.result = "blocked";
    e.rule = d.rule;
    audit_.Write(std::move(e));
    return Refusal(Errc::kPolicyDenied, d.rule);
  }
  Status st = TypeLines(who, pane_id, InputKeys(input), refused_line);
  // A refused line is audited as such.
  if (!st && (st.error().Is(Errc::kPolicyDenied) || st.error().Is(Errc::kLineTooLong))) return st;
  if (st && metrics_ != nullptr) metrics_->IncCommandsSent();
  Finish(audit_, std::move(e), st, "sent");
  return st;
}

Status PaneActions::Keys(const Actor& who, std::string_view pane_id,
                         const std::vector<KeyInput>& keys, std::string* refused_line) {
  if (Status st = Admit(who, "keys", pane_id); !st) return st;
  for (const KeyInput& k : keys) {
    // All key names are checked before any is judged or sent, so an invalid name sends nothing and
    // writes no audit entry.
    if (k.kind == KeyInput::Kind::kKey && !IsKeyName(k.value)) {
      return common::Errorf("invalid key name: {}", common::Quote(k.value));
    }
  }
  for (const KeyInput& k : keys) {
    // Only non-submitting key names are judged here; texts and Enter keys are judged as part of
    // their line.
    if (k.kind != KeyInput::Kind::kKey || EditOfKey(k.value) == LineEdit::kSubmit) continue;
    const policy::Decision d = policy_.Evaluate(k.value, false);
    if (d.allowed) continue;
    if (metrics_ != nullptr) metrics_->IncCommandsBlocked();
    audit::Entry e = NewEntry(who, "keys", pane_id);
    e.command = k.value;
    e.result = "blocked";
    e.rule = d.rule;
    audit_.Write(std::move(e));
    if (refused_line != nullptr) *refused_line = k.value;
    return Refusal(Errc::kPolicyDenied, d.rule);
  }
  Status st = TypeLines(who, pane_id, keys, refused_line);
  // Only tmux's errors get a "keys" entry here. Success and line refusals are audited per line in
  // TypeLines.
  if (!st && !st.error().Is(Errc::kPolicyDenied) && !st.error().Is(Errc::kLineTooLong)) {
    audit::Entry e = NewEntry(who, "keys", pane_id);
    Finish(audit_, std::move(e), st, "");
  }
  return st;
}

Status PaneActions::TypeLines(const Actor& who, std::string_view pane_id,
                              const std::vector<KeyInput>& keys, std::string* refused_line) {
  // Cleared to nullptr below when the pane shows an alternate screen.
  Judge judge = [this](std::string_view line) { return policy_.Evaluate(line, false); };
  // Typing in an editor or a pager is no shell line; asked only when a
  // line would be submitted.
  if (Submits(keys)) {
    // tmux is asked only when a line would be submitted. On failure the kept line is forgotten and
    // tmux's error returned.
    Result<bool> alternate = tmux_.InAlternateScreen(pane_id);
    if (!alternate) {
      ForgetLine(pane_id);
      return alternate.error();
    }
    if (*alternate) judge = nullptr;
  }
  Typing typing;
  {
    common::MutexLock lock(lines_mu_);
    auto it = lines_.find(pane_id);
    // The lock is held only while Type plans the keys. The new line is stored, or an empty one
    // erases the entry, before tmux is called without the lock.
    typing = Type(it == lines_.end() ? Line{} : it->second, keys, judge);
    if (!typing.after.empty()) {
      lines_.insert_or_assign(std::string(pane_id), typing.after);
    } else if (it != lines_.end()) {
      lines_.erase(it);
    }
  }
  // After a failed send the shell's line is unknown, so the kept line is forgotten.
  if (Status st = tmux_.SendKeys(pane_id, typing.send); !st) {
    ForgetLine(pane_id);
    return st;
  }
  // Lines are audited only after the keys were sent.
  for (const JudgedLine& line : typing.judged) {
    audit::Entry e = NewEntry(who, "line", pane_id);
    e.command = line.text;
    if (!line.decision.allowed) {
      if (metrics_ != nullptr) metrics_->IncCommandsBlocked();
      e.result = "blocked";
      e.rule = line.decision.rule;
    } else {
      e.result = line.unknown ? "partial" : "sent";
    }
    audit_.Write(std::move(e));
  }
  // A too-long line takes precedence over a refused one.
  if (typing.too_long) {
    if (metrics_ != nullptr) metrics_->IncCommandsBlocked();
    audit::Entry e = NewEntry(who, "line", pane_id);
    e.result = "blocked";
    e.rule = "line_too_long";
    audit_.Write(std::move(e));
    return Refusal(Errc::kLineTooLong, "line too long");
  }
  if (typing.refused) {
    // A refusal implies Type judged at least one line, the last being the refused one.
    const JudgedLine& last = typing.judged.back();
    if (refused_line != nullptr) *refused_line = last.text;
    return Refusal(Errc::kPolicyDenied, last.decision.rule);
  }
  return {};
}

Line PaneActions::PendingLine(std::string_view pane_id) {
  common::MutexLock lock(lines_mu_);
  auto it = lines_.find(pane_id);
  // Returns a copy, so the caller can use it after the lock is released.
  return it == lines_.end() ? Line{} : it->second;
}

void PaneActions::ForgetLine(std::string_view pane_id) {
  common::MutexLock lock(lines_mu_);
  if (auto it = lines_.find(pane_id); it != lines_.end()) lines_.erase(it);
}

Status PaneActions::Resize(const Actor& who, std::string_view pane_id, int64_t cols,
                           int64_t rows) {
  if (Status st = Admit(who, "resize", pane_id); !st) return st;
  // Neither a success nor a tmux failure is audited.
  return tmux_.ResizePane(pane_id, cols, rows);
}

Result<tmux::Pane> PaneActions::Split(const Actor& who, std::string_view pane_id,
                                      std::string_view direction) {
  // The refusal's Error becomes the Result's error.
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
  // An unconfirmed close never reaches tmux.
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
