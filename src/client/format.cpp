/*
 * Renders the agent's HTTP answers as terminal text. Each listing function parses the body with
 * ParseObject and finds its list with ArrayMember. It turns every object item into a row of
 * strings with Str, skipping items that are not objects. Table then pads the sanitized cells into
 * columns. A body of the wrong shape becomes an error beginning "unexpected answer from the
 * agent". AgentErrorText instead falls back from the body's "error" string to its raw text and
 * then to the bare HTTP status.
 */
#include "client/format.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "client/display.h"
#include "common/json.h"

namespace kavro::client {

namespace json = boost::json;

namespace {

// Counts code points rather than bytes: every byte except a UTF-8 continuation byte (10xxxxxx)
// counts once, so the two-byte "é" has width 1.
size_t Width(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// Missing and null give "". Numbers, booleans and nested values come back as their JSON text (3
// gives "3", true gives "true"), so a cell never fails on an unexpected type.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return "";
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_null()) return "";
  return json::serialize(*v);
}

common::Result<json::object> ParseObject(std::string_view body) {
  auto v = common::ParseJsonValue(body);
  if (!v) return common::Error::New("unexpected answer from the agent: " + v.error().message());
  if (!v->is_object()) return common::Error::New("unexpected answer from the agent: not an object");
  return v->as_object();
}

common::Result<const json::array*> ArrayMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) {
    return common::Errorf("unexpected answer from the agent: no \"{}\" list", key);
  }
  return &v->as_array();
}

// Audit details in one cell: only the fields the entry has.
std::string Details(const json::object& e) {
  std::string out;
  // Each present, non-empty field is added as key="value" (quoted by common::Quote), separated by
  // spaces, always in the order command, rule, error.
  auto add = [&](std::string_view key) {
    std::string v = Str(e, key);
    if (v.empty()) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", key, common::Quote(v));
  };
  add("command");
  add("rule");
  add("error");
  return out;
}

}  // namespace

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: `widths` grows to the longest row, and shorter rows simply end
    // early.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      // Widths are measured on the sanitized text because that is what gets printed.
      widths[i] = std::max(widths[i], Width(SanitizeForTerminal(row[i])));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      std::string cell = SanitizeForTerminal(row[i]);
      line += cell;
      // The padding is the column width minus the cell's width plus two. For a column width of 5
      // and a cell of width 3 that gives 4 spaces; the last cell gets none.
      if (i + 1 < row.size()) line += std::string(widths[i] - Width(cell) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

common::Result<std::string> FormatPanes(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return obj.error();
  auto panes = ArrayMember(*obj, "sessions");
  if (!panes) return panes.error();
  // An empty list prints a hint instead of a bare header.
  if ((*panes)->empty()) return std::string("no panes (is tmux running?)\n");
  std::vector<std::vector<std::string>> rows{{"ID", "SESSION", "WINDOW", "TITLE"}};
  for (const json::value& v : **panes) {
    if (!v.is_object()) continue;
    const json::object& p = v.as_object();
    rows.push_back({Str(p, "id"), Str(p, "session_name"), Str(p, "window_name"),
                    Str(p, "pane_title")});
  }
  return Table(rows);
}

common::Result<std::string> FormatCreatedPane(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return obj.error();
  const json::value* pane = obj->if_contains("pane");
  if (pane == nullptr || !pane->is_object()) {
    return common::Error::New("unexpected answer from the agent: no \"pane\"");
  }
  const json::object& p = pane->as_object();
  return fmt::format("created pane {} (session {}, window {})\n",
                     SanitizeForTerminal(Str(p, "id")),
                     SanitizeForTerminal(Str(p, "session_name")),
                     SanitizeForTerminal(Str(p, "window_name")));
}

common::Result<std::string> FormatDevices(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return obj.error();
  auto devices = ArrayMember(*obj, "devices");
  if (!devices) return devices.error();
  std::vector<std::vector<std::string>> rows{
      {"DEVICE ID", "ROLE", "CREATED", "LAST SEEN", "REVOKED"}};
  for (const json::value& v : **devices) {
    if (!v.is_object()) continue;
    const json::object& d = v.as_object();
    const json::value* revoked = d.if_contains("revoked");
    // An agent from before roles lets every device drive.
    std::string role = Str(d, "role");
    if (role.empty()) role = "drive";
    rows.push_back({Str(d, "device_id"), role, Str(d, "created_at"), Str(d, "last_seen_at"),
                    revoked != nullptr && revoked->is_bool() && revoked->as_bool() ? "yes" : "no"});
  }
  // `rows` always holds the header, so a size of 1 means no device objects were found.
  std::string out = rows.size() > 1 ? Table(rows) : "no devices on this page\n";
  const json::value* meta = obj->if_contains("meta");
  if (meta != nullptr && meta->is_object()) {
    const json::object& m = meta->as_object();
    // The meta fields go through Str, so numbers print as their JSON text and missing ones print
    // empty. "device" is singular only when the total's text is exactly "1".
    std::string total = Str(m, "total_items");
    out += fmt::format("page {} of {} ({} {}, {} per page)\n", Str(m, "page"),
                       Str(m, "total_pages"), total, total == "1" ? "device" : "devices",
                       Str(m, "per_page"));
  }
  return out;
}

std::vector<std::string> AuditHeader() {
  return {"TIME", "SOURCE", "ACTION", "RESULT", "DEVICE", "PANE", "DETAILS"};
}

common::Result<AuditPage> ParseAuditPage(std::string_view body) {
  auto obj = ParseObject(body);
  if (!obj) return obj.error();
  auto items = ArrayMember(*obj, "items");
  if (!items) return items.error();
  AuditPage page;
  for (const json::value& v : **items) {
    if (!v.is_object()) continue;
    const json::object& e = v.as_object();
    page.rows.push_back({Str(e, "ts"), Str(e, "source"), Str(e, "action"), Str(e, "result"),
                         Str(e, "device_id"), Str(e, "session_id"), Details(e)});
  }
  // A missing, null or non-string cursor leaves next_cursor empty, which marks the last page.
  const json::value* next = obj->if_contains("next_cursor");
  if (next != nullptr && next->is_string()) page.next_cursor = std::string(next->as_string());
  return page;
}

std::string AgentErrorText(const HttpReply& reply) {
  auto v = common::ParseJsonValue(reply.body);
  if (v && v->is_object()) {
    const json::value* e = v->as_object().if_contains("error");
    if (e != nullptr && e->is_string() && !e->as_string().empty()) {
      return SanitizeForTerminal(std::string(e->as_string()));
    }
  }
  // Without a usable "error", the raw body is used: trailing CR, LF and spaces are trimmed, then
  // it is cut to 200 bytes and "..." is appended.
  std::string text(reply.body);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  std::string line = SanitizeForTerminal(text);
  // rfind(..., 0) tests whether the text starts with the status number. A body such as "404 page
  // not found" for status 404 is shown as it is. Otherwise the status is prefixed, so 502 with
  // "bad gateway" gives "HTTP status 502: bad gateway".
  if (line.empty() || line.rfind(std::to_string(reply.status), 0) != 0) {
    line = line.empty() ? fmt::format("HTTP status {}", reply.status)
                        : fmt::format("HTTP status {}: {}", reply.status, line);
  }
  return line;
}

}  // namespace kavro::client
