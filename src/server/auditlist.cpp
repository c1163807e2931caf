#include "server/auditlist.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "audit/logger.h"
#include "metrics/metrics.h"
#include "server/query.h"
#include "server/reply.h"
#include "server/textutil.h"

namespace kavro::server {
namespace {

constexpr int64_t kDefaultPageSize = 100;
constexpr int64_t kMaxPageSize = 500;
constexpr std::string_view kActiveFile = "audit.log";

bool fileMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void HandleListAudit(audit::Logger* log, metrics::Collector* metrics, ResponseWriter& w,
                     Request& r) {
  if (metrics != nullptr) metrics->IncAuditReadRequests();
  Query q(r);
  int64_t pageSize = kDefaultPageSize;
  if (std::string_view v = q.Get("limit"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n) {
      writeErr(w, 400, "invalid limit");
      return;
    }
    pageSize = *n;
  }
  if (std::string_view v = q.Get("page_size"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n) {
      writeErr(w, 400, "invalid page_size");
      return;
    }
    pageSize = *n;
  }
  if (pageSize < 1 || pageSize > kMaxPageSize) {
    writeErr(w, 400, "page_size must be 1..500");
    return;
  }
  const std::string cursorText(common::TrimSpace(q.Get("cursor")));
  if (log == nullptr) {
    writeJSON(w, 200, R"({"items":[]})");
    return;
  }
  auto since = parseOptionalTime(q.Get("since"));
  if (!since) {
    writeErr(w, 400, "invalid since; use RFC3339");
    return;
  }
  auto until = parseOptionalTime(q.Get("until"));
  if (!until) {
    writeErr(w, 400, "invalid until; use RFC3339");
    return;
  }
  const std::string_view action = common::TrimSpace(q.Get("action"));
  const std::string_view source = common::TrimSpace(q.Get("source"));
  const std::string_view deviceID = common::TrimSpace(q.Get("device_id"));
  auto cursor = decodeAuditCursor(cursorText);
  if (!cursor) {
    writeErr(w, 400, "invalid cursor");
    return;
  }
  auto files = log->ListFilesNewestFirst();
  if (!files) {
    writeErr(w, 500, files.error().message());
    return;
  }
  size_t fileIdx = 0;
  if (!cursor->file.empty()) {
    fileIdx = files->size();
    for (size_t i = 0; i < files->size(); ++i) {
      if ((*files)[i] == cursor->file) {
        fileIdx = i;
        break;
      }
    }
    if (fileIdx == files->size()) {
      writeErr(w, 400, "cursor expired");
      return;
    }
  }
  int64_t offset = cursorText.empty() ? -1 : cursor->before;

  std::vector<audit::PositionedEntry> page;
  page.reserve(static_cast<size_t>(pageSize));
  bool olderThanSince = false;
  const int maxRead = static_cast<int>(pageSize * 8);  // the reader caps it at 2000
  while (fileIdx < files->size() && static_cast<int64_t>(page.size()) < pageSize &&
         !olderThanSince) {
    const std::string& file = (*files)[fileIdx];
    auto read = log->ReadEntriesBackward(file, offset, maxRead);
    audit::BackwardPage chunk;
    if (read) {
      chunk = std::move(*read);
    } else if (file == kActiveFile && fileMissing(log->path())) {
      // An active file that was never written (or was just rotated away)
      // holds no entries; the rotated files are still read.
      chunk.at_start = true;
    } else {
      writeErr(w, 500, read.error().message());
      return;
    }
    // A read that found nothing and did not reach the start cannot make
    // progress; treat it as the file's end so the loop always advances.
    if (chunk.entries.empty()) chunk.at_start = true;
    for (audit::PositionedEntry& pe : chunk.entries) {
      const audit::Entry& e = pe.entry;
      if (!action.empty() && e.action != action) continue;
      if (!source.empty() && e.source != source) continue;
      if (!deviceID.empty() && e.device_id != deviceID) continue;
      auto ts = common::ParseRFC3339(e.timestamp);
      if (!ts) continue;
      if (*until && *ts > **until) continue;
      if (*since && *ts < **since) {
        olderThanSince = true;
        break;
      }
      page.push_back(std::move(pe));
      if (static_cast<int64_t>(page.size()) >= pageSize) break;
    }
    if (chunk.at_start) {
      ++fileIdx;
      offset = -1;
    } else {
      int64_t next = chunk.next_before < 0 ? 0 : chunk.next_before;
      if (offset >= 0 && next >= offset) {
        ++fileIdx;  // no progress within this file: go on with the next
        offset = -1;
      } else {
        offset = next;
      }
    }
  }

  std::string body;
  common::JsonWriter jw(body);
  jw.BeginObject().Key("items").BeginArray();
  for (const audit::PositionedEntry& pe : page) {
    std::string entry;
    audit::AppendEntryJson(entry, pe.entry);
    jw.Raw(entry);
  }
  jw.EndArray();
  jw.Key("meta").BeginObject().Key("cursor").String(cursorText).Key("page_size").Int(pageSize)
      .EndObject();
  jw.Key("next_cursor");
  // The next page starts before the last entry taken; a page cut short has
  // nothing after it.
  if (!page.empty() && static_cast<int64_t>(page.size()) == pageSize) {
    jw.String(encodeAuditCursor(page.back().file, page.back().offset));
  } else {
    jw.Null();
  }
  jw.EndObject();
  writeJSON(w, 200, body);
}

}  // namespace kavro::server
