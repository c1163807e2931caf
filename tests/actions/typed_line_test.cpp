// The typed line of a pane: key names as tmux reads them, and what sequences
// of text and keys send to tmux and submit for judging.
#include "actions/typed_line.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavro::actions {
namespace {

using tmux::KeyInput;

// T makes text input and K a key named as tmux names it.
KeyInput T(std::string text) { return {KeyInput::Kind::kText, std::move(text)}; }
KeyInput K(std::string name) { return {KeyInput::Kind::kKey, std::move(name)}; }

// Joins inputs as space-separated "t:" and "k:" tokens so a whole send list compares as one
// string; {T("ls"), K("Enter")} renders "t:ls k:Enter".
std::string Render(const std::vector<KeyInput>& keys) {
  std::string out;
  for (const KeyInput& k : keys) {
    if (!out.empty()) out += ' ';
    out += (k.kind == KeyInput::Kind::kText ? "t:" : "k:") + k.value;
  }
  return out;
}

// Denies any line holding "rm -rf", as a denylist would.
policy::Decision Deny(std::string_view line) {
  // A substring test, so "rm -rf /" and "rm -rf /tmp" are both denied with the rule "denylist".
  if (line.find("rm -rf") != std::string_view::npos) return {false, "denylist"};
  return {true, ""};
}

// Accepted: names in any letter case, C-, M- and S- prefixes, caret forms, keypad and F keys up to
// F12, and a single character, even one of several bytes; rejected: empty, unknown prefixes, F13,
// a dangling prefix and a lone first byte of a character.
TEST(TypedLineTest, KeyNamesAsTmuxReadsThem) {
  for (const char* name : {"Enter", "enter", "ENTER", "C-m", "c-M", "^M", "^?", "KPEnter", "kp9",
                           "KP.", "F12", "S-Up", "M-C-x", "C--", "a", "^", "\xc3\xa9", "Space",
                           "BSpace", "PgDn", "Escape"}) {
    EXPECT_TRUE(IsKeyName(name)) << name;
  }
  for (const char* name : {"", "Ctrl-c", "C-", "Enterr", "ls", "F13", "X-a", "C-ab", "\xc3"}) {
    EXPECT_FALSE(IsKeyName(name)) << name;
  }
  struct Case {
    const char* name;
    LineEdit edit;
  };
  // Submit, erase and clear each have several spellings; a key that moves the cursor, completes,
  // recalls history or carries a modifier the line cannot follow is unknown.
  const Case cases[] = {
      {"Enter", LineEdit::kSubmit},   {"c-m", LineEdit::kSubmit},   {"^M", LineEdit::kSubmit},
      {"C-j", LineEdit::kSubmit},     {"KPEnter", LineEdit::kSubmit}, {"BSpace", LineEdit::kErase},
      {"C-h", LineEdit::kErase},      {"^?", LineEdit::kErase},     {"C-u", LineEdit::kClear},
      {"^U", LineEdit::kClear},       {"C-c", LineEdit::kClear},    {"C-w", LineEdit::kEraseWord},
      {"Space", LineEdit::kType},     {"x", LineEdit::kType},       {"Up", LineEdit::kUnknown},
      {"Tab", LineEdit::kUnknown},    {"M-b", LineEdit::kUnknown},  {"S-Enter", LineEdit::kUnknown},
      {"C-r", LineEdit::kUnknown},    {"Escape", LineEdit::kUnknown}, {"DC", LineEdit::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(EditOfKey(c.name), c.edit) << c.name;
}

TEST(TypedLineTest, LinesAreJudgedWholeAtEnter) {
  struct Judged {
    std::string text;
    bool allowed;
    bool unknown;
    bool operator==(const Judged&) const = default;
  };
  struct Case {
    const char* name;
    Line start;
    std::vector<KeyInput> keys;
    std::string send;
    std::vector<Judged> judged;
    Line after;
    bool refused = false;
  };
  // Sent in place of Enter for a refused line: C-e moves to the line's end and C-u erases back to
  // its start, so the line never runs.
  const std::string clear = "k:C-e k:C-u";
  // C-w traced: "rm -rf /tmp/x  " loses its trailing spaces and the word "/tmp/x", leaving "rm -rf
  // "; typing "/" makes "rm -rf /", which is refused. A paste stops at the refused line, so "echo
  // after" is never sent.
  const Case cases[] = {
      {"typed and entered", {}, {T("ls"), K("Enter")}, "t:ls k:Enter", {{"ls", true, false}}, {}},
      {"line break in text", {}, {T("ls\n")}, "t:ls k:Enter", {{"ls", true, false}}, {}},
      {"typing only: kept for later", {{"rm -"}}, {T("r")}, "t:r", {}, {"rm -r"}},
      {"denied, in pieces", {{"rm -r"}}, {T("f /\r")}, "t:f / " + clear,
       {{"rm -rf /", false, false}}, {}, true},
      {"Backspace corrections", {},
       {T("rm -rx"), K("BSpace"), T("f /"), K("Enter")}, "t:rm -rx k:BSpace t:f / " + clear,
       {{"rm -rf /", false, false}}, {}, true},
      {"control bytes in text", {}, {T("rm -rx\x7f" "f /\r")}, "t:rm -rx\x7f" "f / " + clear,
       {{"rm -rf /", false, false}}, {}, true},
      {"C-u and retyping", {}, {T("echo hi"), K("C-u"), T("rm -rf /"), K("C-m")},
       "t:echo hi k:C-u t:rm -rf / " + clear, {{"rm -rf /", false, false}}, {}, true},
      {"caret and letter case", {{"junk"}}, {K("^U"), T("rm -rf /"), K("c-M")},
       "k:^U t:rm -rf / " + clear, {{"rm -rf /", false, false}}, {}, true},
      {"C-w removes a word", {}, {T("rm -rf /tmp/x  "), K("C-w"), T("/"), K("KPEnter")},
       "t:rm -rf /tmp/x   k:C-w t:/ " + clear, {{"rm -rf /", false, false}}, {}, true},
      {"C-c drops the line", {{"rm -rf /"}}, {K("C-c"), T("ls"), K("C-j")},
       "k:C-c t:ls k:C-j", {{"ls", true, false}}, {}},
      {"a key typed by name", {}, {T("rm"), K("Space"), T("-rf /"), K("^M")},
       "t:rm k:Space t:-rf / " + clear, {{"rm -rf /", false, false}}, {}, true},
      {"one character per key", {},
       {K("r"), K("m"), K("Space"), K("-"), K("r"), K("f"), K("Space"), K("/"), K("Enter")},
       "k:r k:m k:Space k:- k:r k:f k:Space k:/ " + clear, {{"rm -rf /", false, false}}, {},
       true},
      {"completion makes the line unknown: judged on what was seen", {},
       {T("rm"), K("Tab"), T(" -rf /"), K("Enter")}, "t:rm k:Tab t: -rf / " + clear,
       {{"rm -rf /", false, true}}, {}, true},
      {"history recall: unknown, allowed", {}, {K("Up"), K("Enter")}, "k:Up k:Enter",
       {{"", true, true}}, {}},
      {"escape byte in text: unknown", {}, {T("ls\x1b" "b\n")}, "t:ls\x1b" "b k:Enter",
       {{"lsb", true, true}}, {}},
      {"a paste stops at the first refused line", {}, {T("ls\nrm -rf /\necho after\n")},
       "t:ls k:Enter t:rm -rf / " + clear, {{"ls", true, false}, {"rm -rf /", false, false}}, {},
       true},
      {"an empty line is not judged", {}, {K("Enter"), T("\n")}, "k:Enter k:Enter", {}, {}},
      {"a character erased whole", {}, {T("rm -rf /\xc3\xa9"), K("BSpace"), T("\n")},
       "t:rm -rf /\xc3\xa9 k:BSpace " + clear, {{"rm -rf /", false, false}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own Line and uses Deny as the judge, with no bound given.
    Typing t = Type(c.start, c.keys, Deny);
    EXPECT_EQ(Render(t.send), c.send);
    std::vector<Judged> judged;
    for (const JudgedLine& j : t.judged) {
      judged.push_back({j.text, j.decision.allowed, j.unknown});
      // Every refusal must name the rule Deny returned.
      if (!j.decision.allowed) EXPECT_EQ(j.decision.rule, "denylist");
    }
    EXPECT_EQ(judged, c.judged);
    EXPECT_EQ(t.after.text, c.after.text);
    EXPECT_EQ(t.after.unknown, c.after.unknown);
    EXPECT_EQ(t.refused, c.refused);
    EXPECT_FALSE(t.too_long);
  }
}

TEST(TypedLineTest, AlternateScreenAndTheBound) {
  // In an editor nothing is judged and nothing kept.
  Typing t = Type({"rm -"}, {T("rf /\n"), T("dd")}, nullptr);
  EXPECT_EQ(Render(t.send), "t:rf / k:Enter t:dd");
  EXPECT_TRUE(t.judged.empty());
  // Nothing is kept, so the line starts empty when the editor is left.
  EXPECT_TRUE(t.after.empty());

  // Past the bound the line is refused and cleared; the text that overflows
  // is never typed.
  t = Type({std::string(10, 'x')}, {T("ab"), T("cd\n"), K("Enter")}, Deny, 12);
  EXPECT_EQ(Render(t.send), "t:ab k:C-e k:C-u");
  EXPECT_TRUE(t.too_long);
  EXPECT_TRUE(t.refused);
  EXPECT_TRUE(t.judged.empty());
  EXPECT_TRUE(t.after.empty());
  // BSpace brings 12 down to 11 and "z" back to 12, within the bound, so Enter is sent as usual.
  t = Type({std::string(10, 'x')}, {T("ab"), K("BSpace"), K("z"), K("Enter")}, Deny, 12);
  EXPECT_EQ(Render(t.send), "t:ab k:BSpace k:z k:Enter");
  EXPECT_FALSE(t.too_long);
}

}  // namespace
}  // namespace kavro::actions
