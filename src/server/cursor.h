// The audit cursor token and the optional time bounds of the audit listing.
#ifndef KAVRO_SERVER_CURSOR_H_
#define KAVRO_SERVER_CURSOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace kavro::server {

// The audit cursor: {"file":...,"before":...} compact, then unpadded
// base64url.
std::string encodeAuditCursor(std::string_view file, int64_t before);
struct AuditCursor {
  std::string file;
  int64_t before = 0;
};
// A blank token gives the empty cursor; anything but the encoding above, or
// a negative offset, is an error.
common::Result<AuditCursor> decodeAuditCursor(std::string_view raw);
// None for a blank value; otherwise the value, exactly as received, as an
// RFC 3339 date-time with seconds.
common::Result<std::optional<common::Time>> parseOptionalTime(std::string_view raw);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_CURSOR_H_
