#include "client/keys.h"

namespace kavro::client {

namespace {

constexpr unsigned char kEsc = 0x1b;

void AddText(std::vector<KeyItem>& out, std::string_view text) {
  if (text.empty()) return;
  if (!out.empty() && out.back().kind == KeyItem::Kind::kText) {
    out.back().value.append(text);
    return;
  }
  out.push_back({KeyItem::Kind::kText, std::string(text)});
}

void AddKey(std::vector<KeyItem>& out, std::string name) {
  if (!name.empty()) out.push_back({KeyItem::Kind::kKey, std::move(name)});
}

// The key a control byte or DEL stands for. Terminals send Enter as CR and
// Backspace as DEL; C-h and C-j stay themselves.
std::string ControlKey(unsigned char c) {
  switch (c) {
    case '\r':
      return "Enter";
    case '\t':
      return "Tab";
    case 0x7f:
      return "BSpace";
    case kEsc:
      return "Escape";
    case 0x00:
      return "C-Space";
    default:
      break;
  }
  if (c >= 1 && c <= 26) return std::string("C-") + static_cast<char>('a' + c - 1);
  static constexpr const char* kRest[] = {"C-\\", "C-]", "C-^", "C-_"};
  return kRest[c - 0x1c];
}

// The length of the UTF-8 character `lead` starts; 1 for a byte that
// starts none (it goes on as it is).
size_t CharacterLength(unsigned char lead) {
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 1;
}

bool IsTextByte(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// "C-", "M-" and "S-" for the modifier parameter of xterm's sequences
// (1 + shift 1, alt 2, ctrl 4).
std::string Modifiers(int param) {
  if (param < 2 || param > 16) return "";
  const int bits = param - 1;
  std::string s;
  if (bits & 4) s += "C-";
  if (bits & 2) s += "M-";
  if (bits & 1) s += "S-";
  return s;
}

// Cursor, Home/End and F1-F4 by their final letter (CSI and SS3 alike).
const char* LetterKey(char final) {
  switch (final) {
    case 'A':
      return "Up";
    case 'B':
      return "Down";
    case 'C':
      return "Right";
    case 'D':
      return "Left";
    case 'H':
      return "Home";
    case 'F':
      return "End";
    case 'P':
      return "F1";
    case 'Q':
      return "F2";
    case 'R':
      return "F3";
    case 'S':
      return "F4";
    default:
      return nullptr;
  }
}

// The keys of "CSI n ~".
const char* TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return "Home";
    case 2:
      return "IC";
    case 3:
      return "DC";
    case 4:
    case 8:
      return "End";
    case 5:
      return "PPage";
    case 6:
      return "NPage";
    case 11:
      return "F1";
    case 12:
      return "F2";
    case 13:
      return "F3";
    case 14:
      return "F4";
    case 15:
      return "F5";
    case 17:
      return "F6";
    case 18:
      return "F7";
    case 19:
      return "F8";
    case 20:
      return "F9";
    case 21:
      return "F10";
    case 23:
      return "F11";
    case 24:
      return "F12";
    default:
      return nullptr;
  }
}

// The key of a CSI sequence: `params` between "ESC [" and `final`; empty
// for one this does not know (a private or malformed one), which is dropped
// rather than typed into the pane as text.
std::string CsiKey(std::string_view params, char final) {
  int values[2] = {-1, -1};
  int count = 0;
  int value = -1;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 9999) return "";
    } else if (c == ';') {
      if (count < 2) values[count] = value;
      ++count;
      value = -1;
    } else {
      return "";
    }
  }
  if (count < 2) values[count] = value;
  if (count > 1) return "";
  const int first = values[0] < 0 ? 1 : values[0];
  const std::string mods = Modifiers(values[1] < 0 ? 1 : values[1]);
  if (final == 'Z') return params.empty() ? "BTab" : "";
  if (final == '~') {
    const char* key = TildeKey(first);
    return key == nullptr ? "" : mods + key;
  }
  const char* key = LetterKey(final);
  if (key == nullptr || first != 1) return "";
  return mods + key;
}

// Alt with the key `s` starts with (after the Escape): the bytes it took,
// 0 when `s` ends before the character does.
size_t AltKey(std::string_view s, std::vector<KeyItem>& out) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (!IsTextByte(c)) {
    AddKey(out, "M-" + ControlKey(c));
    return 1;
  }
  if (c == ' ') {
    AddKey(out, "M-Space");
    return 1;
  }
  const size_t n = CharacterLength(c);
  if (s.size() < n) return 0;
  AddKey(out, "M-" + std::string(s.substr(0, n)));
  return n;
}

// The sequence at the start of `s` (which starts with Escape): the bytes it
// took, 0 when `s` ends before it does.
size_t EscapeSequence(std::string_view s, std::vector<KeyItem>& out) {
  if (s.size() < 2) return 0;
  const char b = s[1];
  if (b == '[') {
    size_t i = 2;
    while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3f) ++i;
    while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2f) ++i;
    if (i == s.size()) return 0;
    if (s[i] >= 0x40 && s[i] <= 0x7e) AddKey(out, CsiKey(s.substr(2, i - 2), s[i]));
    return i + 1;
  }
  if (b == 'O') {
    if (s.size() < 3) return 0;
    if (s[2] == 'M') {
      AddKey(out, "KPEnter");
    } else if (const char* key = LetterKey(s[2])) {
      AddKey(out, key);
    }
    return 3;
  }
  if (static_cast<unsigned char>(b) == kEsc) {
    // Escape pressed twice: the first is a key, the second starts anew.
    AddKey(out, "Escape");
    return 1;
  }
  const size_t n = AltKey(s.substr(1), out);
  return n == 0 ? 0 : n + 1;
}

}  // namespace

std::vector<KeyItem> KeyDecoder::Feed(std::string_view bytes) {
  held_.append(bytes);
  std::vector<KeyItem> out;
  const std::string_view s = held_;
  size_t i = 0;
  size_t text_start = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (IsTextByte(c)) {
      const size_t n = CharacterLength(c);
      if (i + n > s.size()) break;
      i += n;
      continue;
    }
    AddText(out, s.substr(text_start, i - text_start));
    text_start = i;
    if (c == kEsc) {
      const size_t n = EscapeSequence(s.substr(i), out);
      if (n == 0) break;
      i += n;
    } else {
      AddKey(out, ControlKey(c));
      ++i;
    }
    text_start = i;
  }
  // What was complete goes out; a cut sequence waits.
  if (text_start < i) AddText(out, s.substr(text_start, i - text_start));
  held_.erase(0, i);
  return out;
}

std::vector<KeyItem> KeyDecoder::Flush() {
  std::vector<KeyItem> out;
  if (held_.empty()) return out;
  if (static_cast<unsigned char>(held_[0]) != kEsc) {
    AddText(out, held_);  // a character the terminal never finished
  } else if (held_.size() == 1) {
    AddKey(out, "Escape");
  } else if (held_.size() == 2) {
    // Alt with '[' or 'O', which could have started a sequence.
    AltKey(std::string_view(held_).substr(1), out);
  }
  // A longer sequence left unfinished is dropped.
  held_.clear();
  return out;
}

}  // namespace kavro::client
