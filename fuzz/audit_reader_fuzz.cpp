// The audit file read backwards: arbitrary bytes, arbitrary start offsets and
// entry limits, with the input placed so that lines cross the 64 KiB chunk
// borders of the reader. Every returned entry decodes again from its own line
// at its offset; the entries are exactly the decodable lines before the start
// offset, newest first; paging on with nextBefore visits every such line once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "audit/logger.h"
#include "fuzz_support.h"

namespace {

using kavro::audit::Entry;
using kavro::audit::PositionedEntry;
using kavro::fuzz::Printable;

constexpr int64_t kChunk = 65536;

using MemberRecorder = kavro::fuzz::JsonTopMembers;

std::string* Field(Entry& e, std::string_view k) {
  if (k == "ts") return &e.Timestamp;
  if (k == "source") return &e.Source;
  if (k == "device_id") return &e.DeviceID;
  if (k == "session_id") return &e.SessionID;
  if (k == "action") return &e.Action;
  if (k == "command") return &e.Command;
  if (k == "result") return &e.Result;
  if (k == "rule") return &e.Rule;
  if (k == "error") return &e.Error;
  return nullptr;
}

// One line (untrimmed) as the reader must decode it: trimmed, one JSON
// object, every entry key holding a string (the last of duplicates wins),
// other members ignored.
std::optional<Entry> ReferenceDecode(std::string_view raw) {
  std::string_view line = kavro::fuzz::TrimUnicodeSpace(raw);
  if (line.empty()) return std::nullopt;
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  boost::json::basic_parser<MemberRecorder> p(opt);
  boost::json::error_code ec;
  size_t used = p.write_some(false, line.data(), line.size(), ec);
  if (ec || !p.done() || used != line.size() || p.handler().top != MemberRecorder::kObject) return std::nullopt;
  Entry e;
  for (auto& m : p.handler().members) {
    std::string* f = Field(e, m.key);
    if (f == nullptr) continue;
    if (m.kind != MemberRecorder::kString) return std::nullopt;
    *f = std::move(m.text);
  }
  return e;
}

struct Expected {
  Entry entry;
  int64_t offset;
};

// The decodable lines of content[0:end], newest first.
std::vector<Expected> ReferenceScan(std::string_view content, int64_t end) {
  std::vector<Expected> out;
  std::string_view head = content.substr(0, static_cast<size_t>(end));
  size_t hi = head.size();
  for (;;) {
    size_t lf = hi == 0 ? std::string_view::npos : head.rfind('\n', hi - 1);
    size_t lo = lf == std::string_view::npos ? 0 : lf + 1;
    if (auto e = ReferenceDecode(head.substr(lo, hi - lo))) {
      out.push_back({std::move(*e), static_cast<int64_t>(lo)});
    }
    if (lf == std::string_view::npos) break;
    hi = lf;
  }
  return out;
}

std::string DescribeEntry(const Entry& e) {
  return fmt::format("ts='{}' source='{}' action='{}' result='{}' command='{}'",
                     Printable(e.Timestamp, 40), Printable(e.Source, 40),
                     Printable(e.Action, 40), Printable(e.Result, 40),
                     Printable(e.Command, 40));
}

std::string Filler(FuzzedDataProvider& in, size_t length) {
  std::string out;
  out.reserve(length + 200);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // white space and empty lines
      while (out.size() < length) out += (out.size() % 7 == 0) ? "\n" : " ";
      break;
    case 1:  // short valid lines
      for (int i = 0; out.size() < length; ++i) {
        out += fmt::format(
            "{{\"ts\":\"2025-03-01T09:15:02.{}Z\",\"source\":\"ws\",\"action\":\"auth\","
            "\"result\":\"ok\"}}\n",
            i + 1);
      }
      break;
    case 2: {  // one line longer than a chunk
      out = "{\"ts\":\"2025-03-01T09:15:02Z\",\"source\":\"http\",\"action\":\"command\","
            "\"command\":\"";
      while (out.size() + 20 < length) out += "abcdefghij";
      out += "\",\"result\":\"sent\"}\n";
      break;
    }
    default:  // garbage bytes without line feeds
      while (out.size() < length) out += "x{\"]";
      break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = kavro::fuzz::ScratchDir() + "/audit";
  static std::unique_ptr<kavro::audit::Logger> logger = [] {
    auto l = kavro::audit::NewLogger(dir, 0, 0);
    if (!l) kavro::fuzz::Fail("NewLogger: " + l.error().message());
    return std::move(*l);
  }();

  FuzzedDataProvider in(data, size);
  const int layout = in.ConsumeIntegralInRange(0, 3);
  const int offsetMode = in.ConsumeIntegralInRange(0, 4);
  const int64_t offsetPick = in.ConsumeIntegral<int64_t>();
  int maxEntries = in.ConsumeIntegralInRange(-3, 40);
  if (in.ConsumeBool()) maxEntries = in.ConsumeIntegral<int>();
  const uint16_t shift = in.ConsumeIntegral<uint16_t>();
  std::string body = in.ConsumeRemainingBytesAsString();

  // Where the input lies relative to the chunk borders, which are counted
  // from the end of the scan.
  std::string content;
  if (layout == 0) {
    content = body;
  } else if (layout == 1) {
    // A chunk border falls `shift % len` bytes before the input's end.
    size_t back = body.empty() ? 0 : shift % (body.size() + 1);
    FuzzedDataProvider fill(data, size);
    content = body + Filler(fill, static_cast<size_t>(kChunk) - back);
  } else if (layout == 2) {
    FuzzedDataProvider fill(data, size);
    content = Filler(fill, static_cast<size_t>(kChunk) + shift % 512) + body;
  } else {
    // The input three times over, borders falling inside it.
    content = body + body + body;
    if (content.size() < static_cast<size_t>(kChunk)) {
      content += std::string(static_cast<size_t>(kChunk) - content.size() + shift % 64, '\n');
    }
  }
  kavro::fuzz::WriteWholeFile(logger->path(), content);

  const int64_t fileSize = static_cast<int64_t>(content.size());
  int64_t before;
  switch (offsetMode) {
    case 0: before = -1; break;
    case 1: before = fileSize; break;
    case 2: before = fileSize == 0 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(offsetPick) % static_cast<uint64_t>(fileSize + 1)); break;
    case 3: before = fileSize + (offsetPick & 0xff); break;
    default: before = offsetPick; break;
  }
  const int64_t end = (before >= 0 && before <= fileSize) ? before : fileSize;
  const size_t limit = maxEntries <= 0 ? 100 : (maxEntries > 2000 ? 2000 : static_cast<size_t>(maxEntries));

  auto page = logger->ReadEntriesBackward("audit.log", before, maxEntries);
  FUZZ_CHECK(page.has_value(), "read failed: {}", page.error().message());

  const std::vector<Expected> want = ReferenceScan(content, end);
  const std::vector<PositionedEntry>& got = page->entries;
  FUZZ_CHECK(got.size() == std::min(limit, want.size()),
             "{} entries, want {} (limit {}, {} decodable lines before {})", got.size(),
             std::min(limit, want.size()), limit, want.size(), end);
  for (size_t i = 0; i < got.size(); ++i) {
    const PositionedEntry& pe = got[i];
    FUZZ_CHECK(pe.File == "audit.log", "file '{}'", Printable(pe.File));
    FUZZ_CHECK(pe.Offset >= 0 && pe.Offset < std::max<int64_t>(end, 1),
               "offset {} outside [0,{})", pe.Offset, end);
    if (i > 0) FUZZ_CHECK(pe.Offset < got[i - 1].Offset, "offsets not strictly decreasing");
    FUZZ_CHECK(pe.Offset == 0 || content[static_cast<size_t>(pe.Offset) - 1] == '\n',
               "offset {} is not the start of a line", pe.Offset);
    // Re-read the line at the offset, up to its line feed (or the scan's
    // start, for the head of a line that the start offset cut).
    size_t lf = content.find('\n', static_cast<size_t>(pe.Offset));
    size_t stop = std::min(lf == std::string::npos ? content.size() : lf, static_cast<size_t>(end));
    std::optional<Entry> again =
        ReferenceDecode(std::string_view(content).substr(static_cast<size_t>(pe.Offset),
                                                         stop - static_cast<size_t>(pe.Offset)));
    FUZZ_CHECK(again.has_value(), "entry at {} does not decode from its own line '{}'",
               pe.Offset, Printable(content.substr(static_cast<size_t>(pe.Offset), stop - static_cast<size_t>(pe.Offset))));
    FUZZ_CHECK(*again == pe.Entry, "entry at {}: returned {}, its line holds {}", pe.Offset,
               DescribeEntry(pe.Entry), DescribeEntry(*again));
    FUZZ_CHECK(pe.Offset == want[i].offset, "entry {} at offset {}, want {}", i, pe.Offset,
               want[i].offset);
  }
  FUZZ_CHECK(page->nextBefore == (got.empty() ? 0 : got.back().Offset), "nextBefore {}",
             page->nextBefore);
  if (want.size() < limit) {
    FUZZ_CHECK(page->atStart, "every line was read, but atStart is false");
  }
  if (page->atStart) {
    FUZZ_CHECK(got.size() == want.size(), "atStart with {} of {} entries", got.size(),
               want.size());
  } else {
    FUZZ_CHECK(!got.empty(), "not at the start, but no entry to continue from");
  }

  // Paging on from nextBefore visits every decodable line exactly once.
  if (!page->atStart && want.size() <= 40 * limit) {
    size_t seen = got.size();
    int64_t next = page->nextBefore;
    for (int pages = 0; pages < 60; ++pages) {
      auto more = logger->ReadEntriesBackward("audit.log", next, maxEntries);
      FUZZ_CHECK(more.has_value(), "read failed: {}", more.error().message());
      for (const PositionedEntry& pe : more->entries) {
        FUZZ_CHECK(seen < want.size() && pe.Offset == want[seen].offset &&
                       pe.Entry == want[seen].entry,
                   "page {}: entry at {} is not line {} of the trail", pages, pe.Offset, seen);
        ++seen;
      }
      if (more->atStart) {
        FUZZ_CHECK(seen == want.size(), "paging ended after {} of {} entries", seen,
                   want.size());
        break;
      }
      FUZZ_CHECK(!more->entries.empty(), "a page without entries that is not at the start");
      next = more->nextBefore;
    }
  }
  return 0;
}
