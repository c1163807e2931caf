// How `watch` shows a pane: redrawn in place on a terminal, line by line
// into a pipe or file (--plain), or as the agent's own JSON events (--json).
// A display only renders; what the pane holds is decided by PaneText.
//
// Output and Tick are called from the watch's connection thread; Notice and
// InputLineDone may also come from the thread that reads typed input, so
// every display serialises its writes.
#ifndef KAVRO_CLIENT_DISPLAY_H_
#define KAVRO_CLIENT_DISPLAY_H_

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "client/pane_model.h"
#include "common/mutex.h"

namespace kavro::client {

class Display {
 public:
  virtual ~Display() = default;
  virtual void Begin() {}
  // A change was applied to `model` (never called for ignored events).
  // `raw` is the event as the agent sent it.
  virtual void Output(const PaneText& model, const PaneText::Change& change,
                      std::string_view raw) = 0;
  // Any other event the agent sent, as it came (only the JSON display
  // prints these).
  virtual void Event(std::string_view raw) {}
  // A one-line message to the user (connection state, blocked input).
  virtual void Notice(std::string_view text) = 0;
  // The connection state shown beside the pane ("connected", ...).
  virtual void State(std::string_view text) {}
  // A typed line was taken (the terminal display clears its input row).
  virtual void InputLineDone() {}
  // Polled a few times a second (the terminal display follows resizes).
  virtual void Tick() {}
  virtual void End() {}
  // False once writing failed (the reader of a pipe went away).
  virtual bool Healthy() const { return true; }
};

// Removes what a terminal would act on rather than show: C0 and C1 control
// characters other than tab (escape sequences included) become "?".
std::string SanitizeForTerminal(std::string_view line);

// A pane's styled text (SGR escapes as tmux writes them, their state
// carrying over line ends) as lines a terminal can show one at a time: each
// line starts with the SGR state it inherits and ends with a reset, SO/SI
// are dropped, and every other control character is made harmless as by
// SanitizeForTerminal. A line with nothing on it is left empty.
std::string StyledForTerminal(std::string_view styled);

// Line-oriented output: new and changed lines to `out`, notices to `err`.
// With `styled` the pane's text is styled text, shown in its colours.
std::unique_ptr<Display> NewPlainDisplay(std::FILE* out, std::FILE* err, std::string pane,
                                         bool styled = false);
// Every event the agent sent, unchanged, one per line to `out` (the
// keepalive "pong" answers and already-seen changes left out); notices to
// `err`.
std::unique_ptr<Display> NewJsonDisplay(std::FILE* out, std::FILE* err);
// Full-screen rendering on the terminal `fd`: the pane's last lines, a
// status row and, with `input_row`, a row to type in. With `styled` the
// pane's text is styled text, shown in its colours.
std::unique_ptr<Display> NewTerminalDisplay(int fd, std::string pane, bool input_row,
                                            bool styled = false);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_DISPLAY_H_
