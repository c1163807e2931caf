/*
 * Tracks the shell line typed into a pane across one action's keys and text, and decides what tmux
 * is actually sent. Typist holds a single Typing result: keys and text go to `send`, their effect
 * on the line goes to `after`, and each submitted line is passed to the judge and recorded in
 * `judged`. On a submit, the line is judged before Enter is queued. A refused or over-long line is
 * replaced by C-e and C-u, and every later input is dropped. With a null judge, keys pass through
 * without being judged or kept.
 */
#include "actions/typed_line.h"

#include <array>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace kavro::actions {
namespace {

using tmux::KeyInput;

// tmux's key names besides single characters (it compares them ignoring
// case); mouse and focus events are not keys a client sends.
constexpr std::array<std::string_view, 46> kNamedKeys = {
    "F1",     "F2",       "F3",    "F4",    "F5",     "F6",     "F7",    "F8",    "F9",
    "F10",    "F11",      "F12",   "IC",    "Insert", "DC",     "Delete", "Home", "End",
    "NPage",  "PageDown", "PgDn",  "PPage", "PageUp", "PgUp",   "BTab",  "Space", "BSpace",
    "Enter",  "Escape",   "Tab",   "Up",    "Down",   "Left",   "Right", "KP/",   "KP*",
    "KP-",    "KP+",      "KP.",   "KP0",   "KP1",    "KP2",    "KP3",   "KP4",   "KP5",
    "KPEnter",
};

// Comparison ignores case. The table lists only KP0 to KP5, so the three-byte check covers KP6 to
// KP9.
bool IsNamedKey(std::string_view s) {
  if (s.size() == 3 && common::EqualFoldASCII(s.substr(0, 2), "KP") && s[2] >= '6' &&
      s[2] <= '9') {
    return true;
  }
  for (std::string_view k : kNamedKeys) {
    if (common::EqualFoldASCII(s, k)) return true;
  }
  return false;
}

// True only when the first UTF-8 character reaches the end. "é" (two bytes) passes, but "ab" stops
// after one byte and fails.
bool IsOneCharacter(std::string_view s) {
  if (s.empty()) return false;
  char32_t cp = 0;
  return common::DecodeRune(s, 0, cp) == s.size();
}

// A key name taken apart: its modifiers and what is left.
struct Parsed {
  bool ctrl = false;
  bool other = false;  // meta or shift
  std::string_view base;
};

// A caret counts as ctrl only when something follows it, so a lone "^" is parsed as a
// one-character key. Prefixes such as "C-M-x" are peeled off into ctrl, other and base "x". `out`
// is written only on success.
bool Parse(std::string_view name, Parsed* out) {
  Parsed p;
  std::string_view s = name;
  if (s.size() >= 2 && s[0] == '^') {
    p.ctrl = true;
    s.remove_prefix(1);
  } else {
    while (s.size() >= 3 && s[1] == '-') {
      const char m = common::LowerASCII(s[0]);
      if (m == 'c') {
        p.ctrl = true;
      } else if (m == 'm' || m == 's') {
        p.other = true;
      } else {
        break;
      }
      s.remove_prefix(2);
    }
  }
  if (!IsNamedKey(s) && !IsOneCharacter(s)) return false;
  p.base = s;
  *out = p;
  return true;
}

bool Is(std::string_view base, std::string_view name) {
  return common::EqualFoldASCII(base, name);
}

// Drops the last character (a whole UTF-8 sequence when there is one).
void EraseCharacter(std::string& text) {
  if (text.empty()) return;
  char32_t cp = 0;
  const size_t n = common::DecodeLastRune(text, cp);
  // When the tail does not decode (n is 0), one byte is dropped so the line still shrinks.
  text.resize(text.size() - (n == 0 ? 1 : n));
}

// As a shell's C-w: the blanks before the cursor, then the word before them.
void EraseWord(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && text.back() != ' ' && text.back() != '\t') text.pop_back();
}

class Typist {
 public:
  Typist(Line line, const Judge& judge, size_t max_bytes) : judge_(judge), max_bytes_(max_bytes) {
    out_.after = std::move(line);
  }

  // Each is false once the rest must be dropped.
  bool Text(std::string_view text) {
    size_t run = 0;   // the characters not yet in the line
    size_t sent = 0;  // the text not yet in `send`
    for (size_t i = 0; i < text.size(); ++i) {
      // Runs between control bytes join the line through Add. Non-submit control bytes stay inside
      // the sent text, so tmux types them along with their neighbours.
      const LineEdit edit = EditOfByte(text[i]);
      if (edit == LineEdit::kType) continue;
      if (!Add(text.substr(run, i - run))) return false;
      run = i + 1;
      if (edit != LineEdit::kSubmit) {
        // Typed with the text around it; its effect is followed here.
        Apply(edit);
        continue;
      }
      // The line break itself becomes Enter, pressed only if the line may run.
      EmitText(text.substr(sent, i - sent));
      sent = i + 1;
      // Submit empties `after`, so the next line starts fresh whatever the verdict.
      if (!Submit({KeyInput::Kind::kKey, "Enter"})) return false;
    }
    if (!Add(text.substr(run))) return false;
    EmitText(text.substr(sent));
    return true;
  }

  bool Key(const KeyInput& key) {
    std::string typed;
    const LineEdit edit = EditOfKey(key.value, &typed);
    if (edit == LineEdit::kSubmit) return Submit(key);
    if (edit == LineEdit::kType) {
      if (!Add(typed)) return false;
    } else {
      Apply(edit);
    }
    // The key is queued only after its effect is applied. A refused Add leaves it unsent.
    out_.send.push_back(key);
    return true;
  }

  Typing Done() && { return std::move(out_); }

 private:
  // Typed characters join the line, within the bound.
  bool Add(std::string_view chars) {
    // With no judge the line is not kept, so no bound applies.
    if (judge_ == nullptr) return true;
    // Checked before appending. With 65530 bytes held, a 10-byte run exceeds 65536, so it is
    // refused instead of appended.
    if (out_.after.text.size() + chars.size() > max_bytes_) {
      out_.too_long = true;
      Refuse();
      return false;
    }
    out_.after.text.append(chars);
    return true;
  }

  void Apply(LineEdit edit) {
    std::string& text = out_.after.text;
    switch (edit) {
      case LineEdit::kErase:
        EraseCharacter(text);
        break;
      case LineEdit::kClear:
        text.clear();
        // Clearing removes whatever was unfollowed, so `unknown` resets too.
        out_.after.unknown = false;
        break;
      case LineEdit::kEraseWord:
        EraseWord(text);
        break;
      case LineEdit::kUnknown:
        out_.after.unknown = true;
        break;
      case LineEdit::kType:
      case LineEdit::kSubmit:
        break;
    }
  }

  void EmitText(std::string_view text) {
    if (text.empty()) return;
    if (!out_.send.empty() && out_.send.back().kind == KeyInput::Kind::kText) {
      out_.send.back().value.append(text);
      return;
    }
    out_.send.push_back({KeyInput::Kind::kText, std::string(text)});
  }

  bool Submit(const KeyInput& enter) {
    Line line = std::exchange(out_.after, Line{});
    // An empty line means no text and no unknown key, so Enter goes out without a verdict.
    if (judge_ == nullptr || line.empty()) {
      out_.send.push_back(enter);
      return true;
    }
    JudgedLine judged{line.text, line.unknown, judge_(line.text)};
    const bool allowed = judged.decision.allowed;
    // Recorded before the check, so a refused line is the last entry in `judged`.
    out_.judged.push_back(std::move(judged));
    if (!allowed) {
      Refuse();
      return false;
    }
    out_.send.push_back(enter);
    return true;
  }

  // Clears the pane's line in place of Enter: C-u alone would keep what is
  // right of the cursor.
  void Refuse() {
    out_.send.push_back({KeyInput::Kind::kKey, "C-e"});
    out_.send.push_back({KeyInput::Kind::kKey, "C-u"});
    out_.after = Line{};
    out_.refused = true;
  }

  const Judge& judge_;
  const size_t max_bytes_;
  Typing out_;
};

}  // namespace

bool IsKeyName(std::string_view name) {
  Parsed p;
  return Parse(name, &p);
}

LineEdit EditOfKey(std::string_view name, std::string* typed) {
  Parsed p;
  if (!Parse(name, &p)) return LineEdit::kUnknown;
  const std::string_view b = p.base;
  // Meta and shift combinations leave the line untrackable.
  if (p.other) return LineEdit::kUnknown;
  if (p.ctrl) {
    if (Is(b, "m") || Is(b, "j")) return LineEdit::kSubmit;
    // "^?" parses to base "?", which is compared exactly since case does not apply.
    if (Is(b, "h") || b == "?") return LineEdit::kErase;
    if (Is(b, "u") || Is(b, "c")) return LineEdit::kClear;
    if (Is(b, "w")) return LineEdit::kEraseWord;
    return LineEdit::kUnknown;
  }
  if (Is(b, "Enter") || Is(b, "KPEnter")) return LineEdit::kSubmit;
  if (Is(b, "BSpace")) return LineEdit::kErase;
  // Accepts a printable single character: the first byte is at least 0x20 and is not DEL.
  // Multi-byte characters pass, since their lead byte is at least 0xC0.
  if (Is(b, "Space") || (IsOneCharacter(b) && static_cast<unsigned char>(b[0]) >= 0x20 &&
                         b[0] != 0x7f)) {
    if (typed != nullptr) *typed = Is(b, "Space") ? " " : std::string(b);
    return LineEdit::kType;
  }
  return LineEdit::kUnknown;
}

LineEdit EditOfByte(char c) {
  switch (c) {
    case '\r':
    case '\n':
      return LineEdit::kSubmit;
    case 0x7f:
    case 0x08:
      return LineEdit::kErase;
    case 0x15:
    case 0x03:
      return LineEdit::kClear;
    case 0x17:
      return LineEdit::kEraseWord;
    default:
      // Any other byte below 0x20 is unknown. Bytes from 0x80 up are typed, thanks to the unsigned
      // cast.
      return static_cast<unsigned char>(c) < 0x20 ? LineEdit::kUnknown : LineEdit::kType;
  }
}

Typing Type(Line line, const std::vector<tmux::KeyInput>& keys, const Judge& judge,
            size_t max_bytes) {
  Typist t(std::move(line), judge, max_bytes);
  for (const KeyInput& k : keys) {
    // Input stops at the first refusal. What comes after it is never sent.
    const bool go = k.kind == KeyInput::Kind::kText ? t.Text(k.value) : t.Key(k);
    if (!go) break;
  }
  Typing out = std::move(t).Done();
  // Nothing is kept for a non-shell screen, so the returned line is blank.
  if (judge == nullptr) out.after = Line{};
  return out;
}

}  // namespace kavro::actions
