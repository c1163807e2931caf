// What `watch` knows of a pane's text, kept apart from any terminal so it
// can be tested alone. Output events are applied in sequence order: a full
// snapshot replaces the text, a tail is appended to it, and an event whose
// number was already seen changes nothing, so a replay after a reconnect
// never shows a change twice.
#ifndef KAVRO_CLIENT_PANE_MODEL_H_
#define KAVRO_CLIENT_PANE_MODEL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::client {

class PaneText {
 public:
  enum class Outcome { kIgnored, kReplaced, kAppended };
  struct Change {
    Outcome outcome = Outcome::kIgnored;
    // A tail arrived whose base (the change just before it) never did: the
    // text lacks whatever that change held until the next full snapshot.
    bool gap = false;
    // The agent started numbering again (it was restarted), so the earlier
    // numbers no longer apply.
    bool renumbered = false;
  };

  // Called when a new connection has subscribed with from_seq = last_seq().
  void BeginConnection() { fresh_connection_ = true; }

  Change Apply(uint64_t seq, bool full, std::string_view data);

  const std::string& text() const { return text_; }
  // The number of the last applied change; 0 before any.
  uint64_t last_seq() const { return last_seq_; }

 private:
  std::string text_;
  uint64_t last_seq_ = 0;
  bool fresh_connection_ = false;
};

// The lines to print when a pane's text goes from `before` to `after` in
// line-oriented output, as `tail -f` would show them: the lines after the
// part that `after` has in common with `before` (also when the top lines
// scrolled out of the captured range), the last old line included when it
// changed (a prompt that got typed into). When the texts have nothing in
// common the whole new text is printed and `redraw` is set. Blank lines at
// the end of either text (the empty rest of the screen) are left out.
struct LineDiff {
  bool redraw = false;
  std::vector<std::string_view> lines;
};
LineDiff DiffLines(std::string_view before, std::string_view after);

// `text` split at line feeds, without the blank lines at its end.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_PANE_MODEL_H_
