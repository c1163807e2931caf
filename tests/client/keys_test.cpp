/*
 * Checks KeyDecoder, which turns raw terminal input bytes into KeyItems: runs of text, or named
 * keys such as Enter, C-Up or M-b. Feed returns what the bytes decode to so far and keeps an
 * unfinished escape sequence pending for the next call; Flush settles what is pending once no more
 * input comes. Show renders a list as "kind:value " pieces so that mismatches print readably.
 */
#include "client/keys.h"

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

KeyItem T(std::string s) { return {KeyItem::Kind::kText, std::move(s)}; }
KeyItem K(std::string s) { return {KeyItem::Kind::kKey, std::move(s)}; }

// Each item ends with a space, so a search for "key:F1 " cannot match "key:F10 ".
std::string Show(const std::vector<KeyItem>& items) {
  std::string s;
  for (const KeyItem& k : items) {
    s += (k.kind == KeyItem::Kind::kText ? "text:" : "key:") + k.value + " ";
  }
  return s;
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<KeyItem> want;
};

// What xterm, the Linux console, tmux itself and macOS Terminal send.
TEST(KeyDecoderTest, TurnsTerminalBytesIntoTextAndKeyNames) {
  const std::vector<Case> cases = {
      {"plain text, UTF-8 kept whole", "ls -la \xc3\xa9\xe2\x82\xac", {T("ls -la \xc3\xa9\xe2\x82\xac")}},
      {"Enter, Tab, Backspace", "ab\r\t\x7f", {T("ab"), K("Enter"), K("Tab"), K("BSpace")}},
      {"control keys", std::string("\x03\x04\x1a\x01\x08\x0a\x00\x1c", 8),
       {K("C-c"), K("C-d"), K("C-z"), K("C-a"), K("C-h"), K("C-j"), K("C-Space"), K("C-\\")}},
      {"arrows, normal and application mode", "\x1b[A\x1b[B\x1bOC\x1bOD",
       {K("Up"), K("Down"), K("Right"), K("Left")}},
      {"Home, End, PgUp, PgDn, Insert, Delete", "\x1b[H\x1bOF\x1b[1~\x1b[4~\x1b[5~\x1b[6~\x1b[2~\x1b[3~",
       {K("Home"), K("End"), K("Home"), K("End"), K("PPage"), K("NPage"), K("IC"), K("DC")}},
      {"function keys", "\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[24~\x1b[11~",
       {K("F1"), K("F4"), K("F5"), K("F10"), K("F12"), K("F1")}},
      {"modified keys", "\x1b[1;5A\x1b[1;3D\x1b[1;2C\x1b[5;5~\x1b[1;6H\x1b[Z",
       {K("C-Up"), K("M-Left"), K("S-Right"), K("C-PPage"), K("C-S-Home"), K("BTab")}},
      {"Alt with letters, space, controls and UTF-8", "\x1b" "b\x1b \x1b\x7f\x1b\r\x1b\xc3\xa9",
       {K("M-b"), K("M-Space"), K("M-BSpace"), K("M-Enter"), K("M-\xc3\xa9")}},
      {"Escape twice", "\x1b\x1b[A", {K("Escape"), K("Up")}},
      {"unknown and private sequences are dropped", "a\x1b[?1;2c\x1b[99~\x1b[1;2;3Ab",
       {T("ab")}},
      {"keypad Enter in application mode", "\x1bOM", {K("KPEnter")}},
  };
  for (const Case& c : cases) {
    // Each case uses a fresh decoder, and nothing may stay pending, so every case is complete
    // input.
    KeyDecoder d;
    std::vector<KeyItem> got = d.Feed(c.bytes);
    EXPECT_FALSE(d.pending()) << c.name;
    EXPECT_EQ(Show(got), Show(c.want)) << c.name;
  }
}

TEST(KeyDecoderTest, ASequenceCutBetweenReadsWaitsForItsEnd) {
  const std::string all = "x\x1b[1;5C\xe2\x82\xac\x1bOPy";
  // Every cut position is tried, from 0 to the full length, including cuts inside the escape
  // sequences and inside the multi-byte character. Split text may come back as two items, so only
  // the joined text is compared, and no text item may start with ESC.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    KeyDecoder d;
    std::vector<KeyItem> got = d.Feed(all.substr(0, cut));
    for (KeyItem& k : d.Feed(all.substr(cut))) got.push_back(std::move(k));
    EXPECT_FALSE(d.pending()) << cut;
    std::string shown = Show(got);
    // The text may come in two items when the cut falls inside it.
    EXPECT_NE(shown.find("key:C-Right "), std::string::npos) << cut << ": " << shown;
    EXPECT_NE(shown.find("key:F1 "), std::string::npos) << cut << ": " << shown;
    EXPECT_EQ(shown.find("text:\x1b"), std::string::npos) << cut << ": " << shown;
    std::string text;
    for (const KeyItem& k : got) {
      if (k.kind == KeyItem::Kind::kText) text += k.value;
    }
    EXPECT_EQ(text, "x\xe2\x82\xacy") << cut;
  }
}

TEST(KeyDecoderTest, ALoneEscapeIsTheEscapeKeyOnceNothingFollows) {
  KeyDecoder d;
  // A lone ESC could still start a sequence, so Feed returns nothing and holds it until Flush
  // makes it the Escape key.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.pending());
  EXPECT_EQ(Show(d.Flush()), Show({K("Escape")}));
  EXPECT_FALSE(d.pending());

  // Alt-[ is the start of a sequence until nothing follows it.
  EXPECT_TRUE(d.Feed("\x1b[").empty());
  EXPECT_EQ(Show(d.Flush()), Show({K("M-[")}));
  // So is ESC O (Alt-O).
  EXPECT_TRUE(d.Feed("\x1bO").empty());
  EXPECT_EQ(Show(d.Flush()), Show({K("M-O")}));
}

}  // namespace
}  // namespace kavro::client
