// The audit listing: GET /api/v1/audit.
#ifndef KAVRO_SERVER_AUDITLIST_H_
#define KAVRO_SERVER_AUDITLIST_H_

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

}  // namespace kavro::server

#endif  // KAVRO_SERVER_AUDITLIST_H_
