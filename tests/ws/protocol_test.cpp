// The live channel's wire format: every event as exact bytes, and every
// message read, well formed or not.
#include "ws/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.h"

namespace kavro::ws {
namespace {

TEST(ProtocolTest, EventsAsExactBytes) {
  // The second pane's title "<y>" checks that escaping also reaches every entry of a session list.
  const std::vector<tmux::Pane> two = {{"a:0.0", "a", "w", "t"}, {"b:1.2", "b", "x", "<y>"}};
  // The expected output fixes the field order: 120 is cols, 40 rows, 0 cursor_x, 39 cursor_y, then
  // cursor_visible and alt_screen.
  const tmux::ScreenFacts less{120, 40, 0, 39, true, true};
  // Its false flags show that styled output still writes both booleans rather than dropping them.
  const tmux::ScreenFacts shell{80, 24, 7, 2, false, false};
  struct Case {
    const char* what;
    // The frame is dereferenced at the end of the test to get its text.
    Frame frame;
    std::string want;
  } cases[] = {
      {"auth_ok", EncodeAuthOk("2025-03-01T09:15:02Z", "drive"),
       R"({"type":"auth_ok","ts":"2025-03-01T09:15:02Z","payload":{"role":"drive"}})"},
      {"role", EncodeRole("t", "watch"), R"({"type":"role","ts":"t","payload":{"role":"watch"}})"},
      {"pong", EncodePong("2025-03-01T09:15:02Z"),
       R"({"type":"pong","ts":"2025-03-01T09:15:02Z"})"},
      {"auth_error, bad credentials", EncodeAuthError("t", Code::kInvalidCredentials),
       R"({"type":"auth_error","ts":"t","payload":{"code":"invalid_credentials"}})"},
      {"auth_error, rate limited", EncodeAuthError("t", Code::kRateLimited),
       R"({"type":"auth_error","ts":"t","payload":{"code":"rate_limited"}})"},
      {"status of an unreadable message", EncodeStatus("t", "incomplete JSON", {}),
       R"({"type":"status","ts":"t","payload":{"reason":"incomplete JSON",)"
       R"("state":"blocked"}})"},
      {"status of a refusal", EncodeStatus("t", "not authenticated", Code::kNotAuthenticated),
       R"({"type":"status","ts":"t","payload":{"reason":"not authenticated",)"
       R"("state":"blocked","code":"not_authenticated"}})"},
      {"status, reason escaped", EncodeStatus("t", "tmux [x]: \"<&>\"\n", Code::kTmuxError),
       R"({"type":"status","ts":"t","payload":{"reason":"tmux [x]: \"\u003c\u0026\u003e\"\n",)"
       R"("state":"blocked","code":"tmux_error"}})"},
      {"empty session_list", EncodeSessionList("t", {}),
       R"({"type":"session_list","ts":"t","payload":[]})"},
      {"session_list", EncodeSessionList("t", two),
       R"({"type":"session_list","ts":"t","payload":[)"
       R"({"id":"a:0.0","session_name":"a","window_name":"w","pane_title":"t"},)"
       R"({"id":"b:1.2","session_name":"b","window_name":"x","pane_title":"\u003cy\u003e"}]})"},
      {"command_blocked", EncodeCommandBlocked("t", "m:0.0", "rm", "x"),
       R"({"type":"command_blocked","ts":"t","session_id":"m:0.0",)"
       R"("payload":{"command":"rm","rule":"x"}})"},
      {"output, a tail",
       EncodeOutput("2025-03-01T09:15:02.31415Z", "main:0.1", {"a<b>&c\xff\n\"q\"", 7, false}),
       R"({"type":"output","ts":"2025-03-01T09:15:02.31415Z","session_id":"main:0.1",)"
       R"("payload":{"data":"a\u003cb\u003e\u0026c\ufffd\n\"q\"","seq":7,"full":false}})"},
      {"output, whole and empty", EncodeOutput("t", "p", {"", 18446744073709551615u, true}),
       R"({"type":"output","ts":"t","session_id":"p",)"
       R"("payload":{"data":"","seq":18446744073709551615,"full":true}})"},
      {"styled output: the escapes escaped, the facts flat",
       EncodeOutput("t", "p", {"\x1b[31mred\x1b[39m\x0elq\x0f\n", 3, true, &less}),
       R"({"type":"output","ts":"t","session_id":"p","payload":{)"
       R"("data":"\u001b[31mred\u001b[39m\u000elq\u000f\n","seq":3,"full":true,)"
       R"("styled":true,"cols":120,"rows":40,"cursor_x":0,"cursor_y":39,)"
       R"("cursor_visible":true,"alt_screen":true}})"},
      {"styled output, a tail", EncodeOutput("t", "p", {"x", 4, false, &shell}),
       R"({"type":"output","ts":"t","session_id":"p","payload":{"data":"x","seq":4,)"
       R"("full":false,"styled":true,"cols":80,"rows":24,"cursor_x":7,"cursor_y":2,)"
       R"("cursor_visible":false,"alt_screen":false}})"},
  };
  // Every frame is the JSON followed by one newline, so the expected text gets "\n" appended here,
  // and `what` names the failing case.
  for (const Case& c : cases) EXPECT_EQ(*c.frame, c.want + "\n") << c.what;
}

// For the ten codes listed, checks the wire name, that Refusal keeps the message text apart from
// the code, and that the code survives wrapping.
TEST(ProtocolTest, EveryCodeHasItsOwnNameAndTravelsInAnError) {
  const std::pair<Code, const char*> names[] = {
      {Code::kInvalidCredentials, "invalid_credentials"},
      {Code::kRateLimited, "rate_limited"},
      {Code::kNotAuthenticated, "not_authenticated"},
      {Code::kTooManySubscriptions, "too_many_subscriptions"},
      {Code::kSessionIdTooLong, "session_id_too_long"},
      {Code::kTmuxError, "tmux_error"},
      {Code::kPolicyDenied, "policy_denied"},
      {Code::kConfirmRequired, "confirm_required"},
      {Code::kWatchOnly, "watch_only"},
      {Code::kLineTooLong, "line_too_long"},
  };
  // Structured bindings give each table row's code and expected name.
  for (const auto& [code, name] : names) {
    EXPECT_EQ(CodeName(code), name);
    // The message is only "why": the code travels beside the text, not inside it.
    common::Error e = Refusal(code, "why");
    EXPECT_EQ(e.message(), "why");
    EXPECT_EQ(CodeOf(e), code) << name;
    // A caller that adds context keeps the code.
    EXPECT_EQ(CodeOf(common::Error::Wrap("context: why", e)), code) << name;
  }
  // An error built without Refusal carries no code, so CodeOf gives nullopt rather than some
  // default code.
  EXPECT_EQ(CodeOf(common::Error::New("tmux [list-panes]: exit status 1")), std::nullopt);
}

// AppendPane appends to the string it is given. It writes all four keys in one fixed order, even
// when every value is empty.
TEST(ProtocolTest, PanesAlwaysCarryEveryKeyInOrder) {
  std::string out;
  // The title "a<b>" shows that pane fields go through the same escaping as the event frames.
  AppendPane(out, tmux::Pane{"main:0.1", "main", "vim", "a<b>"});
  EXPECT_EQ(out,
            R"({"id":"main:0.1","session_name":"main","window_name":"vim","pane_title":"a\u003cb\u003e"})");
  // AppendPane appends, so the buffer is cleared before each check to compare only the new output.
  out.clear();
  AppendPane(out, tmux::Pane{});
  EXPECT_EQ(out, R"({"id":"","session_name":"","window_name":"","pane_title":""})");
  out.clear();
  // An empty pane list is written as "[]", never as an empty string or null.
  AppendPaneList(out, {});
  EXPECT_EQ(out, "[]");
}

TEST(ProtocolTest, NowIsAnRfc3339UtcStamp) {
  std::string ts = Now();
  // ASSERT stops the test here, so ts.back() below never runs on an empty string.
  ASSERT_TRUE(common::ParseRFC3339(ts)) << ts;
  EXPECT_EQ(ts.back(), 'Z');
}

// Reading is lenient in several ways. Key names match regardless of case ("TYPE"). With a
// duplicate key the later value wins ("x" then "input" gives kInput). Unknown fields are ignored.
// A payload of JSON null still counts as present. An unknown type, an empty object or a bare null
// is still read, as kOther.
TEST(ProtocolTest, EnvelopesAreReadLeniently) {
  struct Case {
    const char* text;
    MessageType type;
    // Whether the envelope held a "payload" key at all, null included.
    bool has_payload;
  } cases[] = {
      {R"({"type":"auth","payload":{}})", MessageType::kAuth, true},
      {R"({"TYPE":"ping"})", MessageType::kPing, false},
      {R"({"type":"x","type":"input","payload":null})", MessageType::kInput, true},
      {R"({"type":"resize","session_id":"a:0.0","other":[1,{}]})", MessageType::kResize, false},
      {R"({"type":"subscribe","payload":{"session_id":"a:0.0"}})", MessageType::kSubscribe, true},
      // Type names are matched exactly; anything else is for a later client.
      {R"({"type":"Auth","payload":{}})", MessageType::kOther, true},
      {R"({"type":"hello"})", MessageType::kOther, false},
      {R"({})", MessageType::kOther, false},
      {"null", MessageType::kOther, false},
  };
  // ASSERT stops each case early so that m is never dereferenced after a failed read.
  for (const Case& c : cases) {
    auto m = DecodeMessage(c.text);
    ASSERT_TRUE(m) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->type, c.type) << c.text;
    EXPECT_EQ(m->payload.has_value(), c.has_payload) << c.text;
  }
}

// Each text fails with a non-empty message containing the listed fragment. The fragment names the
// offending path, such as incoming.type.
TEST(ProtocolTest, MalformedEnvelopesFailWithTheTextClientsSee) {
  struct Case {
    const char* text;
    const char* error;  // a part of it
  } cases[] = {
      {"not json", ""},
      {"", "incomplete JSON"},
      {R"({"type":"ping"} trailing)", ""},
      {"[1,2]", "incoming"},
      {R"("ping")", "incoming"},
      {R"({"type":5})", "incoming.type"},
      {R"({"type":"ping","session_id":7})", "incoming.session_id"},
  };
  for (const Case& c : cases) {
    auto m = DecodeMessage(c.text);
    ASSERT_FALSE(m) << c.text;
    // For the cases with an empty fragment, the find below always matches; this line is their real
    // check.
    EXPECT_FALSE(m.error().message().empty()) << c.text;
    EXPECT_NE(m.error().message().find(c.error), std::string::npos)
        << c.text << ": " << m.error().message();
  }
}

TEST(ProtocolTest, PayloadsOfEachMessage) {
  // DEVICE_ID matches device_id despite its case, and the extra "x" field is ignored.
  auto auth = DecodeAuth(
      *DecodeMessage(R"({"type":"auth","payload":{"DEVICE_ID":"d","device_token":"t","x":1}})"));
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->device_id, "d");
  EXPECT_EQ(auth->device_token, "t");
  // The payload's "session_id" ends up in the decoded pane_id field.
  auto input = DecodeInput(
      *DecodeMessage(R"({"type":"input","payload":{"session_id":"a:0.0","data":"ls\n"}})"));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->pane_id, "a:0.0");
  EXPECT_EQ(input->data, "ls\n");
  // Each key item holds either text or key. A key of null counts as absent, so
  // {"text":"Up","key":null} is text. "KEY" matches despite its case.
  auto keys = DecodeKeys(*DecodeMessage(
      R"({"type":"keys","payload":{"session_id":"a:0.0","keys":[{"text":"ls"},{"KEY":"Up"},)"
      R"({"text":"Up","key":null},{"key":"Enter","x":1}]}})"));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->pane_id, "a:0.0");
  using K = tmux::KeyInput;
  EXPECT_EQ(keys->keys, (std::vector<K>{{K::Kind::kText, "ls"}, {K::Kind::kKey, "Up"},
                                         {K::Kind::kText, "Up"}, {K::Kind::kKey, "Enter"}}));
  // Builds exactly kMaxKeysPerMessage text items, joined by commas, with the list left open so a
  // suffix can close it.
  std::string most = R"({"type":"keys","payload":{"keys":[)";
  for (size_t i = 0; i < kMaxKeysPerMessage; ++i) most += std::string(i ? "," : "") + R"({"text":"a"})";
  auto full = DecodeKeys(*DecodeMessage(most + "]}}"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->keys.size(), kMaxKeysPerMessage);
  // One item over the limit fails as a whole, with a message that names 256.
  auto over = DecodeKeys(*DecodeMessage(most + R"(,{"key":"a"}]}})"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many keys (at most 256)");
  // A negative rows value such as -2 is accepted when decoding; no range is checked at this step.
  auto resize = DecodeResize(
      *DecodeMessage(R"({"type":"resize","payload":{"session_id":"a:0.0","cols":80,"rows":-2}})"));
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->pane_id, "a:0.0");
  EXPECT_EQ(resize->cols, 80);
  EXPECT_EQ(resize->rows, -2);
  // from_seq takes the full unsigned 64-bit range, up to 18446744073709551615.
  auto sub = DecodeSubscribe(*DecodeMessage(
      R"({"type":"subscribe","payload":{"session_id":"a:0.0","from_seq":18446744073709551615}})"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->pane_id, "a:0.0");
  EXPECT_EQ(sub->from_seq, 18446744073709551615u);
  // styled defaults to false when absent, and "Styled" below matches despite its case.
  EXPECT_FALSE(sub->styled);
  auto styled = DecodeSubscribe(*DecodeMessage(
      R"({"type":"subscribe","payload":{"session_id":"a:0.0","from_seq":4,"Styled":true}})"));
  ASSERT_TRUE(styled);
  EXPECT_TRUE(styled->styled);
  EXPECT_EQ(styled->from_seq, 4u);
  // A null payload is an empty one; its fields keep their zero values.
  auto empty = DecodeSubscribe(*DecodeMessage(R"({"type":"subscribe","payload":null})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->pane_id, "");
  EXPECT_EQ(empty->from_seq, 0u);
}

// A payload that is missing is read as empty text, so "incomplete JSON" appears. A wrong-typed
// field fails even when a differently cased duplicate with the right type follows it. In keys, an
// item with both text and key, or with neither, fails.
TEST(ProtocolTest, MalformedPayloadsFail) {
  struct Case {
    const char* text;
    const char* error;  // a part of it
  } cases[] = {
      {R"({"type":"auth"})", "incomplete JSON"},  // as an empty text
      {R"({"type":"auth","payload":{"device_id":5}})", "authPayload.device_id"},
      {R"({"type":"auth","payload":[1]})", "authPayload"},
      {R"({"type":"auth","payload":{"device_id":5,"DEVICE_ID":"x"}})", "authPayload.device_id"},
      {R"({"type":"input","payload":{"session_id":"a","data":7}})", "inputPayload.data"},
      {R"({"type":"resize","payload":{"session_id":"a","cols":50.5,"rows":4}})",
       "resizePayload.cols"},
      {R"({"type":"subscribe","payload":{"session_id":"a","from_seq":-1}})",
       "subscribePayload.from_seq"},
      {R"({"type":"subscribe","payload":{"session_id":"a","styled":1}})",
       "subscribePayload.styled"},
      {R"({"type":"keys","payload":{"keys":{"text":"a"}}})", "keys is not a list"},
      {R"({"type":"keys","payload":{"keys":[{"text":"a","key":"b"}]}})", "one of text and key"},
      {R"({"type":"keys","payload":{"keys":[{}]}})", "one of text and key"},
      {R"({"type":"keys","payload":{"keys":["a"]}})", "keysPayload.keys"},
      {R"({"type":"keys","payload":{"keys":[{"key":5}]}})", "keysPayload.keys.key"},
  };
  for (const Case& c : cases) {
    auto m = DecodeMessage(c.text);
    ASSERT_TRUE(m) << c.text;
    common::Status st;
    // The subscribe cases have no case of their own and fall to the default branch, which uses
    // DecodeSubscribe.
    switch (m->type) {
      case MessageType::kAuth:
        // The decoder runs twice: once to test for success and once more to take its error.
        st = DecodeAuth(*m).has_value() ? common::Status{} : DecodeAuth(*m).error();
        break;
      case MessageType::kInput:
        st = DecodeInput(*m).has_value() ? common::Status{} : DecodeInput(*m).error();
        break;
      case MessageType::kKeys:
        st = DecodeKeys(*m).has_value() ? common::Status{} : DecodeKeys(*m).error();
        break;
      case MessageType::kResize:
        st = DecodeResize(*m).has_value() ? common::Status{} : DecodeResize(*m).error();
        break;
      default:
        st = DecodeSubscribe(*m).has_value() ? common::Status{} : DecodeSubscribe(*m).error();
        break;
    }
    // A false Status means failure. Its message must contain the case's fragment, for example
    // resizePayload.cols for 50.5.
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos)
        << c.text << ": " << st.error().message();
  }
}

}  // namespace
}  // namespace kavro::ws
