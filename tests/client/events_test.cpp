// The WebSocket messages as they travel: events from the agent read back,
// messages to the agent written in its expected form.
#include "client/events.h"

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

TEST(EventsTest, ReadsOutputEvents) {
  auto ev = ParseAgentEvent(
      "{\"type\":\"output\",\"ts\":\"2025-03-01T10:15:30.5Z\",\"session_id\":\"main:0.1\","
      "\"payload\":{\"data\":\"a\\u003cb\\n\",\"seq\":18446744073709551615,\"full\":false}}\n");
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->type, "output");
  EXPECT_EQ(ev->ts, "2025-03-01T10:15:30.5Z");
  EXPECT_EQ(ev->session_id, "main:0.1");
  EXPECT_EQ(ev->data, "a<b\n");
  EXPECT_EQ(ev->seq, UINT64_MAX);
  EXPECT_FALSE(ev->full);
}

TEST(EventsTest, ReadsTheOtherEventTypes) {
  auto blocked = ParseAgentEvent(
      "{\"type\":\"command_blocked\",\"ts\":\"t\",\"session_id\":\"p:0.0\","
      "\"payload\":{\"command\":\"rm -rf /\",\"rule\":\"denylist\"}}\n");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->command, "rm -rf /");
  EXPECT_EQ(blocked->rule, "denylist");

  // A status without session_id or code leaves both as empty strings.
  auto status = ParseAgentEvent(
      "{\"type\":\"status\",\"ts\":\"t\",\"payload\":{\"reason\":\"not authenticated\","
      "\"state\":\"blocked\"}}\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->reason, "not authenticated");
  EXPECT_EQ(status->session_id, "");
  EXPECT_EQ(status->code, "");
  auto refused = ParseAgentEvent(
      "{\"type\":\"status\",\"ts\":\"t\",\"payload\":{\"reason\":\"too many subscriptions\","
      "\"state\":\"blocked\",\"code\":\"too_many_subscriptions\"}}\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, "too_many_subscriptions");

  // A session_list's payload array becomes panes, one entry per element.
  auto list = ParseAgentEvent(
      "{\"type\":\"session_list\",\"ts\":\"t\",\"payload\":[{\"id\":\"main:0.0\","
      "\"session_name\":\"main\",\"window_name\":\"zsh\",\"pane_title\":\"host\"}]}\n");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->panes.size(), 1u);
  EXPECT_EQ(list->panes[0].id, "main:0.0");
  EXPECT_EQ(list->panes[0].window_name, "zsh");

  auto empty = ParseAgentEvent("{\"type\":\"session_list\",\"ts\":\"t\",\"payload\":[]}\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->panes.empty());

  // Events of other types, including an unknown one with a non-object payload, still parse, so a
  // new event type does not break the client.
  for (const char* text : {"{\"type\":\"auth_ok\",\"ts\":\"t\"}\n",
                           "{\"type\":\"pong\",\"ts\":\"t\"}\n",
                           "{\"type\":\"something_new\",\"ts\":\"t\",\"payload\":7}\n"}) {
    EXPECT_TRUE(ParseAgentEvent(text)) << text;
  }
}

// Refused: empty or non-JSON text, a non-object, a missing or non-string type, output without a
// payload, and output payloads with seq missing, negative or fractional, a non-boolean full, or
// non-string data.
TEST(EventsTest, RefusesMalformedEvents) {
  for (const char* text :
       {"", "not json", "[]", "{\"ts\":\"t\"}", "{\"type\":7}",
        "{\"type\":\"output\",\"ts\":\"t\"}",
        "{\"type\":\"output\",\"payload\":{\"data\":\"x\",\"full\":true}}",
        "{\"type\":\"output\",\"payload\":{\"data\":\"x\",\"seq\":-1,\"full\":true}}",
        "{\"type\":\"output\",\"payload\":{\"data\":\"x\",\"seq\":1.5,\"full\":true}}",
        "{\"type\":\"output\",\"payload\":{\"data\":\"x\",\"seq\":1,\"full\":\"yes\"}}",
        "{\"type\":\"output\",\"payload\":{\"data\":3,\"seq\":1,\"full\":true}}"}) {
    EXPECT_FALSE(ParseAgentEvent(text)) << text;
  }
}

TEST(EventsTest, WritesClientMessages) {
  // Messages are compact JSON with no trailing newline, and quotes inside values are escaped.
  EXPECT_EQ(AuthMessage("dev", "tok\"en"),
            "{\"type\":\"auth\",\"payload\":{\"device_id\":\"dev\",\"device_token\":\"tok\\\"en\"}}");
  EXPECT_EQ(SubscribeMessage("main:0.1", 42),
            "{\"type\":\"subscribe\",\"payload\":{\"session_id\":\"main:0.1\",\"from_seq\":42}}");
  // The styled key appears only when it is requested.
  EXPECT_EQ(SubscribeMessage("main:0.1", 42, true),
            "{\"type\":\"subscribe\",\"payload\":{\"session_id\":\"main:0.1\",\"from_seq\":42,"
            "\"styled\":true}}");
  EXPECT_EQ(SubscribeMessage("p", UINT64_MAX),
            "{\"type\":\"subscribe\",\"payload\":{\"session_id\":\"p\","
            "\"from_seq\":18446744073709551615}}");
  EXPECT_EQ(InputMessage("main:0.1", "ls -l\n"),
            "{\"type\":\"input\",\"payload\":{\"session_id\":\"main:0.1\",\"data\":\"ls -l\\n\"}}");
  EXPECT_EQ(PingMessage(), "{\"type\":\"ping\"}");
  // Each key item becomes an object with a single "text" or "key" member, chosen by its kind.
  EXPECT_EQ(KeysMessage("main:0.1", {{KeyItem::Kind::kText, "q\""}, {KeyItem::Kind::kKey, "C-c"}}),
            "{\"type\":\"keys\",\"payload\":{\"session_id\":\"main:0.1\",\"keys\":"
            "[{\"text\":\"q\\\"\"},{\"key\":\"C-c\"}]}}");
}

}  // namespace
}  // namespace kavro::client
