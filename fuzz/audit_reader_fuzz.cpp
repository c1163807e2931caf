// The audit file read backwards: arbitrary bytes, arbitrary start offsets and
// entry limits, with the input placed so that lines cross the 64 KiB chunk
// borders of the reader. Every returned entry decodes again from its own line
// at its offset; the entries are exactly the decodable lines before the start
// offset, newest first; paging on with next_before visits every such line once.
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
  if (k == "ts") return &e.timestamp;
  if (k == "source") return &e.source;
  if (k == "device_id") return &e.device_id;
  if (k == "session_id") return &e.pane_id;
  if (k == "action") return &e.action;
  if (k == "command") return &e.command;
  if (k == "result") return &e.result;
  if (k == "rule") return &e.rule;
  if (k == "error") return &e.error;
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
                     Printable(e.timestamp, 40), Printable(e.source, 40),
                     Printable(e.action, 40), Printable(e.result, 40),
                     Printable(e.command, 40));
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
  static const std::string kDir = kavro::fuzz::ScratchDir() + "/audit";
  static std::unique_ptr<kavro::audit::Logger> logger = [] {
    auto l = kavro::audit::NewLogger(kDir, 0, 0);
    if (!l) kavro::fuzz::Fail("NewLogger: " + l.error().message());
    return std::move(*l);
  }();

  FuzzedDataProvider in(data, size);
  const int layout = in.ConsumeIntegralInRange(0, 3);
  const int offset_mode = in.ConsumeIntegralInRange(0, 4);
  const int64_t offset_pick = in.ConsumeIntegral<int64_t>();
  int max_entries = in.ConsumeIntegralInRange(-3, 40);
  if (in.ConsumeBool()) max_entries = in.ConsumeIntegral<int>();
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

  const int64_t file_size = static_cast<int64_t>(content.size());
  int64_t before;
  switch (offset_mode) {
    case 0: before = -1; break;
    case 1: before = file_size; break;
    case 2: before = file_size == 0 ? 0 : static_cast<int64_t>(static_cast<uint64_t>(offset_pick) % static_cast<uint64_t>(file_size + 1)); break;
    case 3: before = file_size + (offset_pick & 0xff); break;
    default: before = offset_pick; break;
  }
  const int64_t end = (before >= 0 && before <= file_size) ? before : file_size;
  const size_t limit = max_entries <= 0 ? 100 : (max_entries > 2000 ? 2000 : static_cast<size_t>(max_entries));

  auto page = logger->ReadEntriesBackward("audit.log", before, max_entries);
  FUZZ_CHECK(page.has_value(), "read failed: {}", page.error().message());

  const std::vector<Expected> want = ReferenceScan(content, end);
  const std::vector<PositionedEntry>& got = page->entries;
  FUZZ_CHECK(got.size() == std::min(limit, want.size()),
             "{} entries, want {} (limit {}, {} decodable lines before {})", got.size(),
             std::min(limit, want.size()), limit, want.size(), end);
  for (size_t i = 0; i < got.size(); ++i) {
    const PositionedEntry& pe = got[i];
    FUZZ_CHECK(pe.file == "audit.log", "file '{}'", Printable(pe.file));
    FUZZ_CHECK(pe.offset >= 0 && pe.offset < std::max<int64_t>(end, 1),
               "offset {} outside [0,{})", pe.offset, end);
    if (i > 0) FUZZ_CHECK(pe.offset < got[i - 1].offset, "offsets not strictly decreasing");
    FUZZ_CHECK(pe.offset == 0 || content[static_cast<size_t>(pe.offset) - 1] == '\n',
               "offset {} is not the start of a line", pe.offset);
    // Re-read the line at the offset, up to its line feed (or the scan's
    // start, for the head of a line that the start offset cut).
    size_t lf = content.find('\n', static_cast<size_t>(pe.offset));
    size_t stop = std::min(lf == std::string::npos ? content.size() : lf, static_cast<size_t>(end));
    std::optional<Entry> again =
        ReferenceDecode(std::string_view(content).substr(static_cast<size_t>(pe.offset),
                                                         stop - static_cast<size_t>(pe.offset)));
    FUZZ_CHECK(again.has_value(), "entry at {} does not decode from its own line '{}'",
               pe.offset, Printable(content.substr(static_cast<size_t>(pe.offset), stop - static_cast<size_t>(pe.offset))));
    FUZZ_CHECK(*again == pe.entry, "entry at {}: returned {}, its line holds {}", pe.offset,
               DescribeEntry(pe.entry), DescribeEntry(*again));
    FUZZ_CHECK(pe.offset == want[i].offset, "entry {} at offset {}, want {}", i, pe.offset,
               want[i].offset);
  }
  FUZZ_CHECK(page->next_before == (got.empty() ? 0 : got.back().offset), "next_before {}",
             page->next_before);
  if (want.size() < limit) {
    FUZZ_CHECK(page->at_start, "every line was read, but at_start is false");
  }
  if (page->at_start) {
    FUZZ_CHECK(got.size() == want.size(), "at_start with {} of {} entries", got.size(),
               want.size());
  } else {
    FUZZ_CHECK(!got.empty(), "not at the start, but no entry to continue from");
  }

  // Paging on from next_before visits every decodable line exactly once.
  if (!page->at_start && want.size() <= 40 * limit) {
    size_t seen = got.size();
    int64_t next = page->next_before;
    for (int pages = 0; pages < 60; ++pages) {
      auto more = logger->ReadEntriesBackward("audit.log", next, max_entries);
      FUZZ_CHECK(more.has_value(), "read failed: {}", more.error().message());
      for (const PositionedEntry& pe : more->entries) {
        FUZZ_CHECK(seen < want.size() && pe.offset == want[seen].offset &&
                       pe.entry == want[seen].entry,
                   "page {}: entry at {} is not line {} of the trail", pages, pe.offset, seen);
        ++seen;
      }
      if (more->at_start) {
        FUZZ_CHECK(seen == want.size(), "paging ended after {} of {} entries", seen,
                   want.size());
        break;
      }
      FUZZ_CHECK(!more->entries.empty(), "a page without entries that is not at the start");
      next = more->next_before;
    }
  }
  return 0;
}
