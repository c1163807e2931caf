// The tables and error lines made from the agent's answers.
#include "client/format.h"

#include <gtest/gtest.h>

namespace kavro::client {
namespace {

TEST(FormatTest, PaneTableIsAligned) {
  // Each column is as wide as its widest cell plus two spaces, and the last column is not padded.
  // ID is 9 wide ("work:12.3"), so its column is 11; the empty title leaves no trailing spaces
  // after "build <x>".
  auto t = FormatPanes(
      "{\"sessions\":[{\"id\":\"main:0.0\",\"pane_title\":\"host\",\"session_name\":\"main\","
      "\"window_name\":\"zsh\"},{\"id\":\"work:12.3\",\"pane_title\":\"\",\"session_name\":"
      "\"work\",\"window_name\":\"build \\u003cx\\u003e\"}]}\n");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t,
            "ID         SESSION  WINDOW     TITLE\n"
            "main:0.0   main     zsh        host\n"
            "work:12.3  work     build <x>\n");
  EXPECT_EQ(*FormatPanes("{\"sessions\":[]}\n"), "no panes (is tmux running?)\n");
  // A body without a sessions list is an error, not an empty table.
  EXPECT_FALSE(FormatPanes("{\"error\":\"x\"}"));
}

TEST(FormatTest, CellsCannotDriveTheTerminal) {
  // Widths are measured on the sanitized cells. "x?[2Jy" is 6 wide, so the first column is 8: "A"
  // plus seven spaces.
  EXPECT_EQ(Table({{"A", "B"}, {"x\x1b[2Jy", "\xc2\x9b" "1m"}}), "A       B\nx?[2Jy  ?1m\n");
}

TEST(FormatTest, DeviceTableAndPage) {
  auto t = FormatDevices(
      "{\"devices\":[{\"device_id\":\"d1\",\"token_hash\":\"h\",\"created_at\":\"2025-01-01T00:00:00Z\","
      "\"last_seen_at\":\"2025-01-02T00:00:00Z\",\"revoked\":true},"
      "{\"device_id\":\"d2\",\"created_at\":\"2025-01-01T00:00:00Z\","
      "\"last_seen_at\":\"2025-01-02T00:00:00Z\",\"revoked\":false,\"role\":\"watch\"}],"
      "\"meta\":{\"page\":2,\"per_page\":2,\"total_items\":4,\"total_pages\":2}}\n");
  ASSERT_TRUE(t) << t.error().message();
  // A device listed without a role (an older agent) drives.
  EXPECT_EQ(*t,
            "DEVICE ID  ROLE   CREATED               LAST SEEN             REVOKED\n"
            "d1         drive  2025-01-01T00:00:00Z  2025-01-02T00:00:00Z  yes\n"
            "d2         watch  2025-01-01T00:00:00Z  2025-01-02T00:00:00Z  no\n"
            "page 2 of 2 (4 devices, 2 per page)\n");
  auto empty = FormatDevices(
      "{\"devices\":[],\"meta\":{\"page\":4,\"per_page\":2,\"total_items\":5,\"total_pages\":3}}");
  ASSERT_TRUE(empty);
  // The footer comes from meta as it stands, even when page is beyond total_pages.
  EXPECT_EQ(*empty, "no devices on this page\npage 4 of 3 (5 devices, 2 per page)\n");
}

TEST(FormatTest, AuditPageRowsAndCursor) {
  auto page = ParseAuditPage(
      "{\"items\":[{\"action\":\"command\",\"command\":\"rm -rf /\",\"device_id\":\"d1\","
      "\"result\":\"blocked\",\"rule\":\"denylist\",\"session_id\":\"main:0.0\",\"source\":"
      "\"http\",\"ts\":\"2025-03-01T10:00:00Z\"},{\"action\":\"pair_start\",\"result\":"
      "\"rate_limited\",\"source\":\"http\",\"ts\":\"2025-03-01T09:00:00Z\"}],"
      "\"meta\":{\"cursor\":\"\",\"page_size\":2},\"next_cursor\":\"eyJmaWxlIjoiIn0\"}\n");
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->rows.size(), 2u);
  // The columns are ts, source, action, result, device_id and session_id, then the command and
  // rule joined as key="value" pairs.
  EXPECT_EQ(page->rows[0], (std::vector<std::string>{"2025-03-01T10:00:00Z", "http", "command",
                                                     "blocked", "d1", "main:0.0",
                                                     "command=\"rm -rf /\" rule=\"denylist\""}));
  // An item with no command or rule gets an empty last column.
  EXPECT_EQ(page->rows[1][6], "");
  EXPECT_EQ(page->next_cursor, "eyJmaWxlIjoiIn0");
  auto last = ParseAuditPage("{\"items\":[],\"meta\":{},\"next_cursor\":null}");
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->rows.empty());
  // A null next_cursor becomes "", which marks the last page.
  EXPECT_EQ(last->next_cursor, "");
  // Without a logger the agent answers only the items.
  EXPECT_TRUE(ParseAuditPage("{\"items\":[]}\n"));
}

TEST(FormatTest, ErrorTextIsTheAgentsOwn) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  // A JSON "error" field is returned alone whatever the status. An empty body gives only the
  // status. Other bodies are prefixed with "HTTP status N: ", except the 404 body, which is
  // returned as it stands. Trailing newlines are dropped and control bytes become '?'.
  const Case cases[] = {
      {401, "{\"error\":\"unauthorized\"}\n", "unauthorized"},
      {401, "{\"error\":\"invalid pair code\"}\n", "invalid pair code"},
      {429, "{\"error\":\"too many pairing attempts\"}\n", "too many pairing attempts"},
      {404, "404 page not found\n", "404 page not found"},
      {405, "", "HTTP status 405"},
      {403, "forbidden\n", "HTTP status 403: forbidden"},
      {502, "<html>\x1b[31m</html>", "HTTP status 502: <html>?[31m</html>"},
  };
  for (const Case& c : cases) {
    // The middle field of the aggregate is passed as an empty string in every case.
    EXPECT_EQ(AgentErrorText({c.status, "", c.body}), c.want) << c.body;
  }
}

}  // namespace
}  // namespace kavro::client
