// Human-readable forms of the agent's answers: aligned tables for the pane,
// device and audit listings, and the one-line text of an error answer.
// (With --json the answers are printed unchanged instead.)
#ifndef KAVRO_CLIENT_FORMAT_H_
#define KAVRO_CLIENT_FORMAT_H_

#include <string>
#include <string_view>
#include <vector>

#include "client/transport.h"
#include "common/error.h"

namespace kavro::client {

// Rows of cells as columns separated by two spaces; the first row is the
// header. The last column is not padded. Cells are sanitized for the
// terminal.
std::string Table(const std::vector<std::vector<std::string>>& rows);

// The pane listing ({"sessions": [...]}): ID, SESSION, WINDOW, TITLE.
common::Result<std::string> FormatPanes(std::string_view body);
// A created pane ({"pane": {...}}): "created pane ID (session S, window W)".
common::Result<std::string> FormatCreatedPane(std::string_view body);
// The device listing: one row per device and a line with the page.
common::Result<std::string> FormatDevices(std::string_view body);

// One page of the audit listing.
struct AuditPage {
  std::vector<std::vector<std::string>> rows;  // without the header
  std::string next_cursor;                     // "" when the page was the last
};
common::Result<AuditPage> ParseAuditPage(std::string_view body);
std::vector<std::string> AuditHeader();

// The message of an error answer: the "error" of its JSON body, else the
// status and whatever text the body holds ("404 page not found").
std::string AgentErrorText(const HttpReply& reply);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_FORMAT_H_
