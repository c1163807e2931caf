// The tmux adapter's interface without tmux: see tmux_standin.h.
#include "tmux_standin.h"

#include <fmt/format.h>

#include "tmux/tmux.h"

namespace kavro::fuzz {

// A single log for the whole process, created on first use. Every adapter function below that
// records appends to it in call order, and ClearTmuxCalls empties it.
std::vector<TmuxCall>& TmuxCalls() {
  static std::vector<TmuxCall> calls;
  return calls;
}

void ClearTmuxCalls() { TmuxCalls().clear(); }

}  // namespace kavro::fuzz

namespace kavro::tmux {
namespace {

using common::Error;

// Appends the operation name and its arguments as one entry in the shared log.
void record(std::string op, std::vector<std::string> args) {
  fuzz::TmuxCalls().push_back({std::move(op), std::move(args)});
}

// Strips only these six ASCII space bytes from both ends; any other byte, including non-ASCII
// space, is kept.
std::string_view trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// What tmux says about a target it does not know.
Status failIfAsked(std::string_view pane, std::string_view op) {
  // Any pane id containing "fail" anywhere fails. For example, "fail:1.2" with "send-keys" gives
  // "tmux [send-keys -t fail:1.2]: exit status 1 (can't find pane: fail:1.2\n)". The callers
  // record their call before asking, so failed calls still appear in the log.
  if (pane.find("fail") == std::string_view::npos) return {};
  return Error::New(fmt::format("tmux [{} -t {}]: exit status 1 (can't find pane: {}\n)", op,
                                pane, pane));
}

}  // namespace

// This and runNoOutput both log under the same name "run", and neither produces output.
Result<std::string> run(const std::vector<std::string>& args) {
  record("run", args);
  return std::string();
}

Status runNoOutput(const std::vector<std::string>& args) {
  record("run", args);
  return {};
}

Status CheckAvailable() { return {}; }

Result<std::vector<Pane>> ListPanes() {
  record("ListPanes", {});
  return std::vector<Pane>{{"main:0.0", "main", "zsh", "host"},
                           {"main:0.1", "main", "zsh", "<b>&"}};
}

bool isNoServer(std::string_view) { return false; }

// Returns the same text whatever the pane and line count.
Result<std::string> CapturePaneLines(std::string_view pane_id, int64_t lines) {
  record("CapturePaneLines", {std::string(pane_id), std::to_string(lines)});
  return std::string("$ ");
}

// Returns the text before the first colon of the trimmed id: "main:0.0" gives "main", while "main"
// or " :1" is refused. The session part itself is not trimmed, so "a :0" gives "a ".
Result<std::string> sessionNameFromPaneID(std::string_view pane_id) {
  std::string_view t = trim(pane_id);
  if (t.empty()) return Error::New("empty pane id");
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || trim(t.substr(0, colon)).empty()) {
    return common::Errorf("invalid pane id: {}", common::Quote(t));
  }
  return std::string(t.substr(0, colon));
}

// Takes the text between the first colon and the last dot: "main:0.0" gives "main:0" and "a.b:2.3"
// gives "a.b:2". An id with no dot after its colon is refused.
Result<std::string> windowTargetFromPaneID(std::string_view pane_id) {
  std::string_view t = trim(pane_id);
  if (t.empty()) return Error::New("empty pane id");
  size_t colon = t.find(':'), dot = t.rfind('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon ||
      trim(t.substr(0, colon)).empty() || trim(t.substr(colon + 1, dot - colon - 1)).empty()) {
    return common::Errorf("invalid pane id: {}", common::Quote(t));
  }
  return fmt::format("{}:{}", t.substr(0, colon), t.substr(colon + 1, dot - colon - 1));
}

// A command that is empty after trimming is refused before anything is recorded.
Status SendCommand(std::string_view pane_id, std::string_view command) {
  if (trim(command).empty()) return Error::New("empty command");
  record("SendCommand", {std::string(pane_id), std::string(command)});
  return failIfAsked(pane_id, "send-keys");
}

// Only truly empty input is skipped without a record; input made only of white space is still
// recorded.
Status SendInput(std::string_view pane_id, std::string_view input) {
  if (input.empty()) return {};
  record("SendInput", {std::string(pane_id), std::string(input)});
  return failIfAsked(pane_id, "send-keys");
}

// Sizes under 20 columns or 5 rows succeed without recording anything.
Status ResizePane(std::string_view pane_id, int64_t cols, int64_t rows) {
  if (cols < 20 || rows < 5) return {};
  record("ResizePane", {std::string(pane_id), std::to_string(cols), std::to_string(rows)});
  return failIfAsked(pane_id, "resize-pane");
}

// An id without a session is refused before recording. A "fail" id is recorded and then fails.
// Otherwise the new pane is the session followed by ":9.0", named with the trimmed window name.
Result<Pane> NewWindowFromPane(std::string_view pane_id, std::string_view window_name) {
  auto session = sessionNameFromPaneID(pane_id);
  if (!session) return session.error();
  record("NewWindowFromPane", {std::string(pane_id), std::string(window_name)});
  if (auto st = failIfAsked(pane_id, "new-window"); !st) return st.error();
  return Pane{*session + ":9.0", *session, std::string(trim(window_name)), "host"};
}

// Records every call, even for an id with no session, and answers with the same pane each time.
Result<Pane> SplitPane(std::string_view pane_id, std::string_view direction) {
  record("SplitPane", {std::string(pane_id), std::string(direction)});
  if (auto st = failIfAsked(pane_id, "split-window"); !st) return st.error();
  return Pane{"main:0.9", "main", "zsh", "host"};
}

// Both the name check and the target check happen before recording, and the recorded name is the
// trimmed one.
Status RenameWindowFromPane(std::string_view pane_id, std::string_view window_name) {
  if (trim(window_name).empty()) return Error::New("empty window name");
  auto target = windowTargetFromPaneID(pane_id);
  if (!target) return target.error();
  record("RenameWindowFromPane", {std::string(pane_id), std::string(trim(window_name))});
  return failIfAsked(pane_id, "rename-window");
}

// Every call is recorded before the "fail" check.
Status KillPane(std::string_view pane_id) {
  record("KillPane", {std::string(pane_id)});
  return failIfAsked(pane_id, "kill-pane");
}

}  // namespace kavro::tmux
