// The tmux argument builder: the argument vectors of the commands that carry
// text from clients (typed text, command lines, window names) and of the
// commands whose printed panes are parsed. Every client text is placed so
// that tmux takes it as nothing but text: never as an option, never as a
// format to expand, and never as tmux's command separator (a lone ";"
// argument). Used by the tmux program implementation (process.cpp).
#ifndef KAVRO_TMUX_ARGS_H_
#define KAVRO_TMUX_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tmux/tmux.h"

namespace kavro::tmux {

using Args = std::vector<std::string>;

// The text that tmux's format expansion turns back into `text`: every '#'
// doubled (but those just before '[', which tmux keeps as they stand), so
// "#(cmd)" or "#{var}" are shown, never run or replaced.
std::string LiteralFormatText(std::string_view text);

// "send-keys -t pane -- text": the text is typed (or, when it is exactly a
// key name such as "Up" or "C-c", pressed as that key) even when it starts
// with '-'.
Args SendTextArgs(std::string_view pane_id, std::string_view text);
// The same followed by the Enter key, in one call.
Args SendLineArgs(std::string_view pane_id, std::string_view text);
// "send-keys -t pane C-m": the Enter key alone.
Args SendEnterArgs(std::string_view pane_id);

// The send-keys calls that type and press `keys` in order: each run of texts
// in one call with -l (typed as they stand, so "U" then "p" never becomes
// the key Up), each run of key names in another, and a lone ";" in one of
// its own, by its character code.
std::vector<Args> SendKeysArgs(std::string_view pane_id, const std::vector<KeyInput>& keys);
// display-message printing the pane's identifier and whether it shows the
// alternate screen ("%3 1"); for a pane that is gone, tmux prints " ".
Args AlternateScreenArgs(std::string_view pane_id);
// One call that prints the pane's last `lines` lines of history and its
// screen with their style, then its facts on a line of their own:
// capture-pane -e, tmux's command separator ";", display-message with
// kStyledFactsFormat.
Args CaptureStyledArgs(std::string_view pane_id, int64_t lines);
// The facts line's fields, space-separated: pane id ("%N"; empty when the
// pane is gone), width, height, cursor x and y, cursor shown, alternate
// screen on.
inline constexpr const char kStyledFactsFormat[] =
    "#{pane_id} #{pane_width} #{pane_height} #{cursor_x} #{cursor_y} #{cursor_flag} "
    "#{alternate_on}";
// The facts of a line printed in kStyledFactsFormat; nullopt for a pane that
// is gone or a line of another shape.
std::optional<ScreenFacts> ParseStyledFacts(std::string_view line);

// new-window in `session`, started in the session's directory, printing the
// new pane in `format`; "-n" and the name (shown literally) only when `name`
// is not empty.
Args NewWindowArgs(std::string_view session, std::string_view format, std::string_view name);
// rename-window of `window_target` to `name`, shown literally.
Args RenameWindowArgs(std::string_view window_target, std::string_view name);
// split-window of `pane_id` with `flag` ("-h" or "-v"), started in the
// session's directory, printing the new pane in `format`.
Args SplitWindowArgs(std::string_view pane_id, std::string_view flag, std::string_view format);
// list-panes of every session, one record per pane in `format`.
Args ListPanesArgs(std::string_view format);
// A control-mode client of session `session_id` ("$N") that never resizes
// a window and cannot type into a pane.
Args ControlClientArgs(std::string_view session_id);

}  // namespace kavro::tmux

#endif  // KAVRO_TMUX_ARGS_H_
