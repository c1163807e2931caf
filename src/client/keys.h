// `kavroctl watch --keys`: the bytes a terminal in raw mode sends for the
// keys pressed, turned into what the agent's "keys" message carries — runs
// of literal text, and tmux key names for everything else (Enter, arrows,
// Ctrl and Alt combinations, function keys).
#ifndef KAVRO_CLIENT_KEYS_H_
#define KAVRO_CLIENT_KEYS_H_

#include <string>
#include <string_view>
#include <vector>

namespace kavro::client {

struct KeyItem {
  enum class Kind { kText, kKey };
  Kind kind = Kind::kText;
  std::string value;  // the text, or the key's tmux name

  bool operator==(const KeyItem& o) const { return kind == o.kind && value == o.value; }
};

// Ctrl-] ends keys mode (as telnet's escape key): it is never sent.
inline constexpr char kLeaveKeysByte = 0x1d;

class KeyDecoder {
 public:
  // The keys in `bytes`. A sequence the read cut in two (an escape sequence
  // or a UTF-8 character) is kept for the next call; a lone Escape too,
  // since it may be the start of one: Flush gives it once no more bytes
  // came for a moment.
  std::vector<KeyItem> Feed(std::string_view bytes);
  // What Feed kept back, as the keys it stands for.
  std::vector<KeyItem> Flush();
  bool pending() const { return !held_.empty(); }

 private:
  std::string held_;
};

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_KEYS_H_
