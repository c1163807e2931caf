// What watch prints in its line-oriented and JSON forms.
#include "client/display.h"

#include <cstdio>

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

// A FILE* whose content can be read back.
class Capture {
 public:
  Capture() : f_(std::tmpfile()) {}
  ~Capture() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* f_;
};

TEST(PlainDisplayTest, PrintsEachChangeOnce) {
  Capture out, err;
  auto d = NewPlainDisplay(out.file(), err.file(), "main:0.0");
  PaneText model;
  auto apply = [&](uint64_t seq, bool full, std::string_view data) {
    PaneText::Change c = model.Apply(seq, full, data);
    if (c.outcome != PaneText::Outcome::kIgnored) d->Output(model, c, "");
  };
  apply(1, true, "$\n\n\n");
  apply(2, true, "$ echo hi\n\n\n");
  apply(3, true, "$ echo hi\nhi\n$\n\n");
  apply(3, true, "$ echo hi\nhi\n$\n\n");  // a repeat: nothing
  apply(4, true, "cleared\n");
  d->Notice("input blocked by the denylist rule: rm -rf /");
  EXPECT_EQ(out.Text(),
            "$\n"
            "$ echo hi\n"
            "hi\n"
            "$\n"
            "--- main:0.0 redrawn ---\n"
            "cleared\n");
  EXPECT_EQ(err.Text(), "kavroctl: input blocked by the denylist rule: rm -rf /\n");
  EXPECT_TRUE(d->Healthy());
}

TEST(JsonDisplayTest, PrintsEventsAsTheyCame) {
  Capture out, err;
  auto d = NewJsonDisplay(out.file(), err.file());
  PaneText model;
  std::string raw = "{\"type\":\"output\",\"ts\":\"t\",\"session_id\":\"p\","
                    "\"payload\":{\"data\":\"x\",\"seq\":1,\"full\":true}}\n";
  d->Output(model, {}, raw);
  d->Event("{\"type\":\"auth_ok\",\"ts\":\"t\"}\n");
  d->Event("{\"type\":\"x\"}");
  EXPECT_EQ(out.Text(), raw + "{\"type\":\"auth_ok\",\"ts\":\"t\"}\n{\"type\":\"x\"}\n");
}

TEST(SanitizeTest, KeepsTextAndTabsOnly) {
  EXPECT_EQ(SanitizeForTerminal("caf\xc3\xa9\tok"), "caf\xc3\xa9\tok");
  EXPECT_EQ(SanitizeForTerminal("a\x1b]0;pwned\x07z\r\x7f"), "a?]0;pwned?z??");
  EXPECT_EQ(SanitizeForTerminal("\xc2\x9b\xc2\xa0"), "?\xc2\xa0");
}

}  // namespace
}  // namespace kavro::client
