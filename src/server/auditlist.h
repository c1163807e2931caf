// The audit listing: GET /api/v1/audit, and its cursor token and time
// bounds (cursor.cpp).
#ifndef KAVRO_SERVER_AUDITLIST_H_
#define KAVRO_SERVER_AUDITLIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "server/http_types.h"

namespace kavro::audit {
class Logger;
}
namespace kavro::metrics {
class Collector;
}

namespace kavro::server {

// Pages through the audit trail newest first, across the active file and
// the rotated files, with filters (action, source, device_id, since, until)
// and an opaque cursor that names a file and a byte offset in it. Without a
// logger, an empty list.
void HandleListAudit(audit::Logger* log, metrics::Collector* metrics, ResponseWriter& w,
                     Request& r);

// The audit cursor: {"file":...,"before":...} compact, then unpadded
// base64url.
std::string EncodeAuditCursor(std::string_view file, int64_t before);
struct AuditCursor {
  std::string file;
  int64_t before = 0;
};
// A blank token gives the empty cursor; anything but the encoding above, or
// a negative offset, is an error.
common::Result<AuditCursor> DecodeAuditCursor(std::string_view raw);
// None for a blank value; otherwise the value, exactly as received, as an
// RFC 3339 date-time with seconds.
common::Result<std::optional<common::Time>> ParseOptionalTime(std::string_view raw);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_AUDITLIST_H_
