// The tmux adapter: every operation runs the tmux command-line client as a
// child process and reads what it printed, within the call deadline.
// Stateless but for that deadline: the functions may be called from any
// thread at once; each call owns its child and its buffer.
#ifndef KAVRO_TMUX_TMUX_H_
#define KAVRO_TMUX_TMUX_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kavro::tmux {

using common::Result;
using common::Status;

// One tmux pane. `ID` is the pane identifier, session:window.pane (main:0.1).
struct Pane {
  std::string ID;
  std::string SessionName;
  std::string WindowName;
  std::string PaneTitle;
  bool operator==(const Pane&) const = default;
};

// Every tmux call ends by its deadline: past it the child (with its process
// group) is killed and reaped and the call fails with a cause that carries
// std::errc::timed_out ("timed out after N ms"). Set once at start-up, before
// any call; values below 1 ms count as 1 ms.
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{10000};
void SetCallTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds CallTimeout();

// Runs "tmux" (searched on PATH at every call) with `args`; stdin is the null
// device, stdout and stderr land in one buffer in write order. Exit status 0:
// the whole output. Otherwise the error "tmux [args]: <cause> (<output>)".
Result<std::string> run(const std::vector<std::string>& args);
Status runNoOutput(const std::vector<std::string>& args);

// The start-up probe: "tmux -V". Error: "tmux not available: <cause> (<output>)".
Status CheckAvailable();

// Every pane of every session; an empty list when no tmux server runs.
Result<std::vector<Pane>> ListPanes();
// Whether a tmux error message means that no tmux server is running.
bool isNoServer(std::string_view message);
// The pane's text from `lines` lines back in history to the end of the
// visible area (a count of 0 or less captures 1 line).
Result<std::string> CapturePaneLines(std::string_view pane_id, int64_t lines);

Result<std::string> sessionNameFromPaneID(std::string_view pane_id);
Result<std::string> windowTargetFromPaneID(std::string_view pane_id);

// Pane control. Texts from clients reach tmux as text only: typed text and
// command lines are never read as options of send-keys (a text that is
// exactly a key name, such as "Up" or "C-c", is still pressed as that key),
// and window names are shown literally, never expanded as formats.
Status SendCommand(std::string_view pane_id, std::string_view command);
Status SendInput(std::string_view pane_id, std::string_view input);
Status ResizePane(std::string_view pane_id, int64_t cols, int64_t rows);
Result<Pane> NewWindowFromPane(std::string_view pane_id, std::string_view window_name);
Result<Pane> SplitPane(std::string_view pane_id, std::string_view direction);
Status RenameWindowFromPane(std::string_view pane_id, std::string_view window_name);
Status KillPane(std::string_view pane_id);

// Appends the JSON object of a pane (keys id, session_name, window_name,
// pane_title, always present) through the shared writer.
void AppendPaneJson(std::string& out, const Pane& pane);
// A JSON array of panes ("[]" when empty).
void AppendPaneListJson(std::string& out, const std::vector<Pane>& panes);

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_TMUX_H_
