// The in-memory tmux: see memory.h.
#include "tmux/memory.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kavro::tmux {
namespace {

using common::Error;

// The number after the last '.' (pane) or between ':' and '.' (window) of
// an identifier such as "main:2.1"; -1 when it is not a number.
int64_t NumberIn(std::string_view text) {
  // Parses all of `text` as a signed decimal, so callers must cut out the number first. "2" gives
  // 2, while "", "x" and "2a" give -1 because the whole view must be consumed.
  int64_t n = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return -1;
  return n;
}

// "session:window" of a pane identifier ("" when it has no '.').
std::string_view WindowOf(std::string_view pane_id) {
  // Cuts at the last '.', so "main:2.1" gives "main:2". An id without '.' gives "", which matches
  // other dotless ids in Split and RenameWindow.
  const size_t dot = pane_id.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : pane_id.substr(0, dot);
}

// `s` from position `n` on ("" past its end).
std::string_view From(std::string_view s, size_t n) {
  // The bound check keeps substr from throwing when `n` is past the end, for example when a pane
  // id is shorter than its session name plus ':'.
  return n <= s.size() ? s.substr(n) : std::string_view();
}

// Builds an error whose text has the shape of a failed tmux command's message, naming the tmux
// command `op` and putting the target in twice.
Error NotFound(std::string_view op, std::string_view what, std::string_view target) {
  return Error::New(fmt::format("tmux [{} -t {}]: exit status 1 (can't find {}: {}\n)", op,
                                target, what, target));
}

}  // namespace

// When a pane with the same id exists, only its Pane record is replaced and its text, styling and
// screen facts are kept. Otherwise the pane is appended with `text`. Only the first match is
// updated.
void MemoryTmux::AddPane(Pane pane, std::string text) {
  common::MutexLock lock(mu_);
  for (PaneState& p : panes_) {
    if (p.pane.pane_id == pane.pane_id) {
      p.pane = std::move(pane);
      return;
    }
  }
  panes_.push_back({std::move(pane), std::move(text)});
}

void MemoryTmux::SetText(std::string_view pane_id, std::string text) {
  common::MutexLock lock(mu_);
  for (PaneState& p : panes_) {
    if (p.pane.pane_id != pane_id) continue;
    p.text = std::move(text);
    // Dropping the styled copy makes CaptureWithStyle fall back to this plain text, so the two
    // never disagree.
    p.styled.reset();
  }
}

void MemoryTmux::SetStyledText(std::string_view pane_id, std::string styled) {
  common::MutexLock lock(mu_);
  for (PaneState& p : panes_) {
    if (p.pane.pane_id != pane_id) continue;
    // The plain text is derived from the styled text, so Capture and ListActivity see the same
    // content that CaptureWithStyle returns.
    p.text = PlainFromStyled(styled);
    p.styled = std::move(styled);
  }
}

void MemoryTmux::SetScreen(std::string_view pane_id, ScreenFacts facts) {
  common::MutexLock lock(mu_);
  for (PaneState& p : panes_) {
    if (p.pane.pane_id == pane_id) p.screen = facts;
  }
}

// Like the other setters and getters without BeginLocked, this is not recorded in calls_ and is
// unaffected by Fail or Shutdown.
std::optional<std::string> MemoryTmux::Text(std::string_view pane_id) const {
  common::MutexLock lock(mu_);
  for (const PaneState& p : panes_) {
    if (p.pane.pane_id == pane_id) return p.text;
  }
  return std::nullopt;
}

// Unlike Kill, this is unrecorded and silent when the id is absent.
void MemoryTmux::RemovePane(std::string_view pane_id) {
  common::MutexLock lock(mu_);
  std::erase_if(panes_, [pane_id](const PaneState& p) { return p.pane.pane_id == pane_id; });
}

// shut_down_ and sink_ survive a reset.
void MemoryTmux::Reset() {
  common::MutexLock lock(mu_);
  panes_.clear();
  failures_.clear();
  calls_.clear();
}

// Failures are keyed by (op, target). An empty target fails every call of `op`, any other target
// fails only calls whose first argument equals it, and a nullopt error removes the entry.
void MemoryTmux::Fail(std::string_view op, std::optional<common::Error> error,
                      std::string_view target) {
  common::MutexLock lock(mu_);
  auto key = std::make_pair(std::string(op), std::string(target));
  if (error) {
    failures_.insert_or_assign(std::move(key), std::move(*error));
  } else {
    failures_.erase(key);
  }
}

Result<std::vector<PaneActivity>> MemoryTmux::ListActivity() {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("ListActivity", {})) return *e;
  std::vector<PaneActivity> out;
  out.reserve(panes_.size());
  for (const PaneState& p : panes_) {
    // The activity token is the hash of the pane's text, so it changes exactly when the text
    // changes. Setting the same text twice yields the same token.
    out.push_back({p.pane.pane_id, std::to_string(std::hash<std::string>{}(p.text))});
  }
  return out;
}

Status MemoryTmux::Watch(EventSink& sink) {
  common::MutexLock lock(mu_);
  // Only the empty-target failure applies here. Watch bypasses BeginLocked, so it is neither
  // recorded nor refused after Shutdown.
  if (auto it = failures_.find({"Watch", ""}); it != failures_.end()) return it->second;
  // Only a pointer is kept: the sink must stay alive until Unwatch.
  sink_ = &sink;
  return {};
}

void MemoryTmux::Unwatch() {
  common::MutexLock lock(mu_);
  sink_ = nullptr;
}

void MemoryTmux::AnnounceOutput(std::string_view pane_id) {
  EventSink* sink;
  {
    common::MutexLock lock(mu_);
    // The sink is copied under the lock and called after it is released, so a sink that calls back
    // into this object does not run while mu_ is held.
    sink = sink_;
  }
  if (sink != nullptr) sink->PaneOutput(pane_id);
}

void MemoryTmux::AnnounceLayout() {
  EventSink* sink;
  {
    common::MutexLock lock(mu_);
    sink = sink_;
  }
  if (sink != nullptr) sink->LayoutChanged();
}

void MemoryTmux::AnnounceWatched(std::vector<std::string> pane_ids) {
  EventSink* sink;
  {
    common::MutexLock lock(mu_);
    sink = sink_;
  }
  if (sink != nullptr) sink->Watched(std::move(pane_ids));
}

std::vector<MemoryTmux::Call> MemoryTmux::Calls() const {
  common::MutexLock lock(mu_);
  return calls_;
}

// Counts by the recorded op name, which is not always the method name: CaptureWithStyle records
// "CaptureStyled" and PressKeys records "SendKeys".
int64_t MemoryTmux::CallCount(std::string_view op) const {
  common::MutexLock lock(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; });
}

void MemoryTmux::ClearCalls() {
  common::MutexLock lock(mu_);
  calls_.clear();
}

// The call is recorded before any check, so refused calls still show up in Calls and CallCount.
// The caller must hold mu_. nullopt means the operation may proceed.
std::optional<Error> MemoryTmux::BeginLocked(std::string op, std::vector<std::string> args) {
  calls_.push_back({std::move(op), std::move(args)});
  // `op` was moved into calls_, so the name is read back from there.
  const std::string& op_name = calls_.back().op;
  // After Shutdown every recorded operation fails with operation_canceled, ahead of any configured
  // failure.
  if (shut_down_) {
    return Error("tmux shutting down", std::make_error_code(std::errc::operation_canceled));
  }
  const std::string target = calls_.back().args.empty() ? "" : calls_.back().args[0];
  // The empty-target entry is checked first, so a blanket failure wins over a target-specific one.
  for (const std::string& t : {std::string(), target}) {
    if (auto it = failures_.find({op_name, t}); it != failures_.end()) return it->second;
  }
  return std::nullopt;
}

// The pointer aims into panes_ and is valid only while mu_ is held and panes_ is not changed. `op`
// is the tmux command name used in the not-found error.
Result<MemoryTmux::PaneState*> MemoryTmux::FindLocked(std::string_view op,
                                                       std::string_view pane_id) {
  for (PaneState& p : panes_) {
    if (p.pane.pane_id == pane_id) return &p;
  }
  return NotFound(op, "pane", pane_id);
}

Status MemoryTmux::CheckAvailable() {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("CheckAvailable", {})) return *e;
  return {};
}

Result<std::vector<Pane>> MemoryTmux::ListPanes() {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("ListPanes", {})) return *e;
  std::vector<Pane> out;
  out.reserve(panes_.size());
  for (const PaneState& p : panes_) out.push_back(p.pane);
  return out;
}

void MemoryTmux::Shutdown() {
  common::MutexLock lock(mu_);
  shut_down_ = true;
}

// `lines` is recorded but ignored: the whole text is returned.
Result<std::string> MemoryTmux::Capture(std::string_view pane_id, int64_t lines) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("Capture", {std::string(pane_id), std::to_string(lines)})) return *e;
  auto p = FindLocked("capture-pane", pane_id);
  if (!p) return p.error();
  return (*p)->text;
}

Result<StyledCapture> MemoryTmux::CaptureWithStyle(std::string_view pane_id, int64_t lines) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("CaptureStyled", {std::string(pane_id), std::to_string(lines)})) {
    return *e;
  }
  auto p = FindLocked("capture-pane", pane_id);
  if (!p) return p.error();
  ScreenFacts facts = (*p)->screen;
  // alt_screen always comes from the alternate_screen flag, overriding whatever SetScreen stored.
  facts.alt_screen = (*p)->alternate_screen;
  return StyledCapture{(*p)->styled.value_or((*p)->text), facts};
}

Status MemoryTmux::TypeText(std::string_view pane_id, std::string_view text, bool enter) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("TypeText", {std::string(pane_id), std::string(text),
                                        enter ? "enter" : ""})) {
    return *e;
  }
  auto p = FindLocked("send-keys", pane_id);
  if (!p) return p.error();
  (*p)->Append(text);
  if (enter) (*p)->Append("\n");
  return {};
}

Status MemoryTmux::PressEnter(std::string_view pane_id) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("PressEnter", {std::string(pane_id)})) return *e;
  auto p = FindLocked("send-keys", pane_id);
  if (!p) return p.error();
  (*p)->Append("\n");
  return {};
}

// The arguments are built before BeginLocked so the record keeps each key, prefixed "text:" or
// "key:".
Status MemoryTmux::PressKeys(std::string_view pane_id, const std::vector<KeyInput>& keys) {
  common::MutexLock lock(mu_);
  std::vector<std::string> args = {std::string(pane_id)};
  for (const KeyInput& k : keys) {
    args.push_back((k.kind == KeyInput::Kind::kText ? "text:" : "key:") + k.value);
  }
  if (auto e = BeginLocked("SendKeys", std::move(args))) return *e;
  auto p = FindLocked("send-keys", pane_id);
  if (!p) return p.error();
  for (const KeyInput& k : keys) {
    // Only text keys and Enter or C-m change the pane's text. Other keys are recorded and have no
    // effect.
    if (k.kind == KeyInput::Kind::kText) {
      (*p)->Append(k.value);
    } else if (k.value == "Enter" || k.value == "C-m") {
      (*p)->Append("\n");
    }
  }
  return {};
}

Result<bool> MemoryTmux::AlternateScreen(std::string_view pane_id) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("AlternateScreen", {std::string(pane_id)})) return *e;
  auto p = FindLocked("display-message", pane_id);
  if (!p) return p.error();
  return (*p)->alternate_screen;
}

void MemoryTmux::SetAlternateScreen(std::string_view pane_id, bool on) {
  common::MutexLock lock(mu_);
  for (PaneState& p : panes_) {
    if (p.pane.pane_id == pane_id) p.alternate_screen = on;
  }
}

// The size is only recorded; the pane must exist but nothing about it changes.
Status MemoryTmux::Resize(std::string_view pane_id, int64_t cols, int64_t rows) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("Resize", {std::string(pane_id), std::to_string(cols),
                                      std::to_string(rows)})) {
    return *e;
  }
  auto p = FindLocked("resize-pane", pane_id);
  if (!p) return p.error();
  return {};
}

// The new window gets the next number after the highest in the session. For panes "main:0.0" and
// "main:2.1", last is 2 and the result is "main:3.0" with empty text, titled like a matching pane.
Result<Pane> MemoryTmux::NewWindow(std::string_view session, std::string_view name) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("NewWindow", {std::string(session), std::string(name)})) return *e;
  int64_t last = -1;
  const PaneState* any = nullptr;
  for (const PaneState& p : panes_) {
    if (p.pane.session_name != session) continue;
    any = &p;
    // This assumes each pane id starts with "<session>:", skipping session.size()+1 characters. A
    // window part that is not a number counts as -1.
    std::string_view window = From(WindowOf(p.pane.pane_id), session.size() + 1);
    last = std::max(last, NumberIn(window));
  }
  if (any == nullptr) return NotFound("new-window", "session", session);
  Pane pane{fmt::format("{}:{}.0", session, last + 1), std::string(session),
            name.empty() ? std::string("shell") : std::string(name), any->pane.pane_title};
  panes_.push_back({pane, ""});
  return pane;
}

Result<Pane> MemoryTmux::Split(std::string_view pane_id, bool vertical) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("Split", {std::string(pane_id), vertical ? "v" : "h"})) return *e;
  auto found = FindLocked("split-window", pane_id);
  if (!found) return found.error();
  // Copying the origin keeps `window` valid after push_back, which may reallocate panes_ and
  // invalidate *found.
  const Pane origin = (*found)->pane;
  const std::string_view window = WindowOf(origin.pane_id);
  int64_t last = -1;
  for (const PaneState& p : panes_) {
    if (WindowOf(p.pane.pane_id) == window) {
      // With "main:2.0" and "main:2.3" in the window, last is 3 and the new pane is "main:2.4".
      // `vertical` is only recorded.
      last = std::max(last, NumberIn(From(p.pane.pane_id, window.size() + 1)));
    }
  }
  Pane pane{fmt::format("{}.{}", window, last + 1), origin.session_name, origin.window_name,
            origin.pane_title};
  panes_.push_back({pane, ""});
  return pane;
}

Status MemoryTmux::RenameWindow(std::string_view window_target, std::string_view name) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("RenameWindow", {std::string(window_target), std::string(name)})) {
    return *e;
  }
  bool found = false;
  for (PaneState& p : panes_) {
    // `window_target` must equal "session:window" exactly, and every pane of that window is
    // renamed.
    if (WindowOf(p.pane.pane_id) == window_target) {
      p.pane.window_name = std::string(name);
      found = true;
    }
  }
  if (!found) return NotFound("rename-window", "window", window_target);
  return {};
}

Status MemoryTmux::Kill(std::string_view pane_id) {
  common::MutexLock lock(mu_);
  if (auto e = BeginLocked("Kill", {std::string(pane_id)})) return *e;
  // Only the first pane with this id is erased.
  auto it = std::find_if(panes_.begin(), panes_.end(),
                         [pane_id](const PaneState& p) { return p.pane.pane_id == pane_id; });
  if (it == panes_.end()) return NotFound("kill-pane", "pane", pane_id);
  panes_.erase(it);
  return {};
}

}  // namespace kavro::tmux
