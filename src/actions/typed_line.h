// The line typed into a pane since its last Enter, as far as the agent can
// follow it, and what one action's keys do to it: where Enter would submit
// a line, the whole line is judged first, and a refused line never reaches
// Enter. Pure: the policy comes in as a function, tmux is only described
// (the keys to send).
#ifndef KAVRO_ACTIONS_TYPED_LINE_H_
#define KAVRO_ACTIONS_TYPED_LINE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy.h"
#include "tmux/tmux.h"

namespace kavro::actions {

// The longest line followed; a longer one is refused.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// What a key, or a control byte in text, does to the line.
enum class LineEdit {
  kType,       // adds a character (a printable key such as "a" or "Space")
  kSubmit,     // Enter, C-m, C-j, KPEnter, CR, LF
  kErase,      // BSpace, C-h, ^?, DEL, BS: the last character
  kClear,      // C-u, C-c: the whole line
  kEraseWord,  // C-w: the last word
  kUnknown,    // anything else: the agent can no longer tell the line
};

// Whether tmux reads `name` as a key: modifiers (C-, M-, S- in any case, or
// a caret as in ^M) before a named key (any case) or one character.
bool IsKeyName(std::string_view name);
// What the key `name` does (IsKeyName holds), and for kType the character.
LineEdit EditOfKey(std::string_view name, std::string* typed = nullptr);
// What a byte of typed text does: kType for anything but a control byte.
LineEdit EditOfByte(char c);

struct Line {
  std::string text;
  bool unknown = false;  // a key came that the agent cannot follow
  bool empty() const { return text.empty() && !unknown; }
};

// One line that Enter would have submitted, and the verdict on it.
struct JudgedLine {
  std::string text;
  bool unknown = false;  // judged on what the agent saw of it
  policy::Decision decision;
};

struct Typing {
  // What tmux is to type and press, in order. A refused line's own text is
  // in it, followed by C-e and C-u that clear the line in place of Enter.
  std::vector<tmux::KeyInput> send;
  Line after;                     // the pane's line once `send` is done
  std::vector<JudgedLine> judged;  // each submitted line, in order
  // A line was refused (the last one judged) or grew past the bound; what
  // came after it was dropped.
  bool refused = false;
  bool too_long = false;
};

using Judge = std::function<policy::Decision(std::string_view line)>;

// Follows `keys` from the pane's `line`. Text items are typed as they stand
// (their control bytes count as keys); key items must be key names. A
// submit judges the line unless it is empty; a null `judge` means the pane
// shows the alternate screen, where typing is no shell line: nothing is
// judged or kept.
Typing Type(Line line, const std::vector<tmux::KeyInput>& keys, const Judge& judge,
            size_t max_bytes = kMaxLineBytes);

}  // namespace kavro::actions

#endif  // KAVRO_ACTIONS_TYPED_LINE_H_
