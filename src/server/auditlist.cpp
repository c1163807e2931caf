/*
 * Serves the audit listing by walking the logger's files newest first and reading each one
 * backward in chunks from a byte offset, filtering entries as they arrive. The walk stops when the
 * page is full, the files run out, or an entry older than `since` turns up. The resume point
 * travels in the cursor token as a file name plus a byte offset; without a cursor the walk starts
 * at the end of the newest file. A next cursor is issued only for a full page and is built from
 * the file and offset of the last entry taken.
 */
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

// True only when stat fails with ENOENT; any other stat failure counts as present, so the read
// error is reported instead.
bool FileMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void HandleListAudit(audit::Logger* log, metrics::Collector* metrics, ResponseWriter& w,
                     Request& r) {
  if (metrics != nullptr) metrics->IncAuditReadRequests();
  Query q(r);
  int64_t page_size = kDefaultPageSize;
  // `limit` and `page_size` set the same value; `page_size` is read second and wins, so
  // limit=10&page_size=20 gives 20.
  if (std::string_view v = q.Get("limit"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n) {
      WriteErr(w, 400, "invalid limit");
      return;
    }
    page_size = *n;
  }
  if (std::string_view v = q.Get("page_size"); !v.empty()) {
    auto n = ParseDecimal(v);
    if (!n) {
      WriteErr(w, 400, "invalid page_size");
      return;
    }
    page_size = *n;
  }
  // The range is checked only after both are parsed, so limit=0&page_size=5 passes with 5.
  if (page_size < 1 || page_size > kMaxPageSize) {
    WriteErr(w, 400, "page_size must be 1..500");
    return;
  }
  // Copied and trimmed because it is echoed back in meta and decides below whether the walk starts
  // at a file's end.
  const std::string cursor_text(common::TrimSpace(q.Get("cursor")));
  // On this path since, until and cursor are not parsed, so any values there still get a 200.
  if (log == nullptr) {
    WriteJson(w, 200, R"({"items":[]})");
    return;
  }
  auto since = ParseOptionalTime(q.Get("since"));
  if (!since) {
    WriteErr(w, 400, "invalid since; use RFC3339");
    return;
  }
  auto until = ParseOptionalTime(q.Get("until"));
  if (!until) {
    WriteErr(w, 400, "invalid until; use RFC3339");
    return;
  }
  const std::string_view action = common::TrimSpace(q.Get("action"));
  const std::string_view source = common::TrimSpace(q.Get("source"));
  const std::string_view device_id = common::TrimSpace(q.Get("device_id"));
  auto cursor = DecodeAuditCursor(cursor_text);
  if (!cursor) {
    WriteErr(w, 400, "invalid cursor");
    return;
  }
  auto files = log->ListFilesNewestFirst();
  if (!files) {
    WriteErr(w, 500, files.error().message());
    return;
  }
  size_t file_idx = 0;
  // A cursor naming a file that is no longer in the list cannot be resumed.
  if (!cursor->file.empty()) {
    file_idx = files->size();
    for (size_t i = 0; i < files->size(); ++i) {
      if ((*files)[i] == cursor->file) {
        file_idx = i;
        break;
      }
    }
    if (file_idx == files->size()) {
      WriteErr(w, 400, "cursor expired");
      return;
    }
  }
  // -1 asks the reader to start at the file's end; a non-blank cursor resumes before its byte
  // offset.
  int64_t offset = cursor_text.empty() ? -1 : cursor->before;

  std::vector<audit::PositionedEntry> page;
  page.reserve(static_cast<size_t>(page_size));
  bool older_than_since = false;
  // Reading more than a page per call lets filtered-out entries still leave enough to fill the
  // page; page_size 100 asks for up to 800 entries.
  const int max_read = static_cast<int>(page_size * 8);  // the reader caps it at 2000
  while (file_idx < files->size() && static_cast<int64_t>(page.size()) < page_size &&
         !older_than_since) {
    const std::string& file = (*files)[file_idx];
    auto read = log->ReadEntriesBackward(file, offset, max_read);
    audit::BackwardPage chunk;
    if (read) {
      chunk = std::move(*read);
    } else if (file == kActiveFile && FileMissing(log->path())) {
      // An active file that was never written (or was just rotated away)
      // holds no entries; the rotated files are still read.
      chunk.at_start = true;
    } else {
      WriteErr(w, 500, read.error().message());
      return;
    }
    // A read that found nothing and did not reach the start cannot make
    // progress; treat it as the file's end so the loop always advances.
    if (chunk.entries.empty()) chunk.at_start = true;
    for (audit::PositionedEntry& pe : chunk.entries) {
      const audit::Entry& e = pe.entry;
      if (!action.empty() && e.action != action) continue;
      if (!source.empty() && e.source != source) continue;
      if (!device_id.empty() && e.device_id != device_id) continue;
      auto ts = common::ParseRFC3339(e.timestamp);
      if (!ts) continue;
      if (*until && *ts > **until) continue;
      // The first entry older than `since` ends the whole walk, not just this file: the flag also
      // stops the outer loop.
      if (*since && *ts < **since) {
        older_than_since = true;
        break;
      }
      page.push_back(std::move(pe));
      // Stopping mid-chunk is harmless: the next cursor points before the last entry taken, so the
      // untaken rest of this chunk is read again on the next page.
      if (static_cast<int64_t>(page.size()) >= page_size) break;
    }
    // Reaching the start of a file moves on to the next, older file, read from its end.
    if (chunk.at_start) {
      ++file_idx;
      offset = -1;
    } else {
      int64_t next = chunk.next_before < 0 ? 0 : chunk.next_before;
      // On a file's first read (offset -1) any next offset is accepted; afterwards it must go
      // down. For example, offset 500 with next 500 skips to the next file instead of looping.
      if (offset >= 0 && next >= offset) {
        ++file_idx;  // no progress within this file: go on with the next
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
  jw.Key("meta").BeginObject().Key("cursor").String(cursor_text).Key("page_size").Int(page_size)
      .EndObject();
  jw.Key("next_cursor");
  // The next page starts before the last entry taken; a page cut short has
  // nothing after it.
  if (!page.empty() && static_cast<int64_t>(page.size()) == page_size) {
    jw.String(EncodeAuditCursor(page.back().file, page.back().offset));
  } else {
    jw.Null();
  }
  jw.EndObject();
  WriteJson(w, 200, body);
}

}  // namespace kavro::server
