// The tmux seam: the pane record, the interface every part of the agent
// reaches tmux through, and the pane identifier helpers and JSON form that
// every implementation shares.
#ifndef KAVRO_TMUX_TMUX_H_
#define KAVRO_TMUX_TMUX_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kavro::tmux {

using common::Result;
using common::Status;

// One tmux pane. `pane_id` is the pane identifier, session:window.pane (main:0.1).
struct Pane {
  std::string pane_id;
  std::string session_name;
  std::string window_name;
  std::string pane_title;
  bool operator==(const Pane&) const = default;
};

// A pane's identifier and a signature of what tmux knows of its state
// without capturing it (the program, history size, cursor, size): when
// the signature is unchanged, so is the pane's text, as far as anything
// tmux does not announce goes (a cleared history, a respawned pane). An
// empty signature means "unknown": the pane must be captured.
struct PaneActivity {
  std::string pane_id;
  std::string signature;
  bool operator==(const PaneActivity&) const = default;
};

// Where an event source reports what tmux announces. Called from the
// source's own threads, never with a lock of the source held; must return
// at once (note the event and wake whoever acts on it).
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Pane `pane_id` printed something since it was last reported.
  virtual void PaneOutput(std::string_view pane_id) = 0;
  // Panes, windows or sessions came, went, moved or were renamed.
  virtual void LayoutChanged() = 0;
  // The panes whose output is reported from now on (all others are not);
  // a pane that joins the set may have changed unreported before.
  virtual void Watched(std::vector<std::string> pane_ids) = 0;
};

// What tmux shows of a pane's screen beside its text: its size, the cursor
// within the visible screen (0-based, column and row), whether the cursor
// is shown, and whether the alternate screen (an editor, a pager) is on.
struct ScreenFacts {
  int32_t cols = 0;
  int32_t rows = 0;
  int32_t cursor_x = 0;
  int32_t cursor_y = 0;
  bool cursor_visible = false;
  bool alt_screen = false;
  bool operator==(const ScreenFacts&) const = default;
};

// A capture that keeps the cells' colours and attributes: `text` holds the
// SGR escapes (ESC [ ... m) tmux writes for them, and SO/SI (0x0e, 0x0f)
// around line-drawing characters; SGR state carries over line ends. The
// last `screen.rows` lines are the visible screen.
struct StyledCapture {
  std::string text;
  ScreenFacts screen;
  bool operator==(const StyledCapture&) const = default;
};

// The text of a styled capture as the plain capture of the same screen
// gives it, byte for byte: the SGR escapes and SO/SI removed, and the
// blanks at each line's end trimmed (the styled capture keeps coloured ones
// that a change of colour follows; the plain one trims them all).
std::string PlainFromStyled(std::string_view styled);

// One step of SendKeys: text typed as it stands (never read as a key name),
// or a key pressed by its tmux name ("Enter", "C-u", "Up").
struct KeyInput {
  enum class Kind { kText, kKey };
  Kind kind = Kind::kText;
  std::string value;
  bool operator==(const KeyInput&) const = default;
};

// What the agent asks of tmux: the pane listing and captures, and every
// pane command. All of tmux is reached through this one interface, so that
// tests, benchmarks and fuzz targets can put the in-memory tmux
// (tmux/memory.h) where the agent has the tmux program (tmux/process.h).
// Implementations may be called from any thread at once.
//
// The pane commands check and shape their arguments here, once for every
// implementation, and then ask the implementation for the few primitive
// operations below. Texts from clients reach tmux as text only: typed text
// and command lines are never read as options of send-keys (a text that is
// exactly a key name, such as "Up" or "C-c", is still pressed as that key),
// and window names are shown literally, never expanded as formats.
class Tmux {
 public:
  virtual ~Tmux() = default;

  // The start-up probe. Error: "tmux not available: <cause> (<output>)".
  virtual Status CheckAvailable() = 0;
  // Every pane of every session; an empty list when no tmux server runs.
  virtual Result<std::vector<Pane>> ListPanes() = 0;
  // For the agent's stop: calls still running end now and later calls fail
  // at once, with an error carrying std::errc::operation_canceled.
  virtual void Shutdown() = 0;

  // Every pane of every session with its signature, in one call; an empty
  // list when no tmux server runs. By default the listing's panes with
  // empty signatures.
  virtual Result<std::vector<PaneActivity>> ListActivity();

  // Starts reporting pane output and layout changes to `sink`, which must
  // outlive Unwatch. An error means this tmux announces nothing (the caller
  // then captures on a timer); so does a source that later gives up, by
  // reporting an empty watched set.
  virtual Status Watch(EventSink& sink);
  // Stops reporting and joins whatever Watch started. Idempotent.
  virtual void Unwatch() {}

  // The pane's text from `lines` lines back in history to the end of the
  // visible area (a count of 0 or less captures 1 line).
  Result<std::string> CapturePaneLines(std::string_view pane_id, int64_t lines);
  // The same lines with their style, and the screen's facts taken at the
  // same moment. A pane that is gone fails as CapturePaneLines does.
  Result<StyledCapture> CaptureStyled(std::string_view pane_id, int64_t lines);
  // Types `command` and presses Enter; "empty command" for a blank one.
  Status SendCommand(std::string_view pane_id, std::string_view command);
  // Types `input`; every line break in it (CR LF, then a lone CR or LF)
  // presses Enter. Stops at the first failing step.
  Status SendInput(std::string_view pane_id, std::string_view input);
  // Types and presses `keys` in their order; empty texts are skipped and
  // nothing is sent when nothing is left. Stops at the first failing step.
  Status SendKeys(std::string_view pane_id, const std::vector<KeyInput>& keys);
  // Whether the pane shows the alternate screen (an editor, a pager).
  Result<bool> InAlternateScreen(std::string_view pane_id);
  // Below 20 columns or 5 rows nothing is done, successfully.
  Status ResizePane(std::string_view pane_id, int64_t cols, int64_t rows);
  // A new window in the pane's session, named `window_name` unless that is
  // blank (then tmux names it).
  Result<Pane> NewWindowFromPane(std::string_view pane_id, std::string_view window_name);
  // `direction` "v" or "vertical" (any case, trimmed) splits top and bottom;
  // anything else side by side.
  Result<Pane> SplitPane(std::string_view pane_id, std::string_view direction);
  // Renames the pane's window to the trimmed name; "empty window name" for
  // a blank one.
  Status RenameWindowFromPane(std::string_view pane_id, std::string_view window_name);
  Status KillPane(std::string_view pane_id);

 protected:
  // The primitive operations behind the pane commands, arguments checked.
  // `lines` is at least 1.
  virtual Result<std::string> Capture(std::string_view pane_id, int64_t lines) = 0;
  virtual Result<StyledCapture> CaptureWithStyle(std::string_view pane_id, int64_t lines) = 0;
  // Types `text` (not empty) into the pane; with `enter`, then presses
  // Enter in the same step.
  virtual Status TypeText(std::string_view pane_id, std::string_view text, bool enter) = 0;
  virtual Status PressEnter(std::string_view pane_id) = 0;
  // `keys` not empty, no text empty.
  virtual Status PressKeys(std::string_view pane_id, const std::vector<KeyInput>& keys) = 0;
  virtual Result<bool> AlternateScreen(std::string_view pane_id) = 0;
  virtual Status Resize(std::string_view pane_id, int64_t cols, int64_t rows) = 0;
  // `name` empty: tmux names the window.
  virtual Result<Pane> NewWindow(std::string_view session, std::string_view name) = 0;
  virtual Result<Pane> Split(std::string_view pane_id, bool vertical) = 0;
  virtual Status RenameWindow(std::string_view window_target, std::string_view name) = 0;
  virtual Status Kill(std::string_view pane_id) = 0;
};

// The session of a pane identifier (the part before ':'), and its window
// target ("session:window"). Errors: "empty pane id", "invalid pane id: ...".
Result<std::string> SessionNameFromPaneId(std::string_view pane_id);
Result<std::string> WindowTargetFromPaneId(std::string_view pane_id);

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_TMUX_H_
