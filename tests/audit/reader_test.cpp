// The backward reader: offsets, paging with next_before and at_start, chunk
// boundaries, malformed lines, and the file order across rotations.
#include <errno.h>

#include <cstdint>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_test_util.h"
#include "audit/logger.h"

namespace kavro::audit {
namespace {

// Unlike the helper of the same name in logger_test.cpp, this version records only the failure,
// without the error's message, and returns null on error.
std::unique_ptr<Logger> MustLogger(const std::string& dir, int64_t max_bytes = 0,
                                   int64_t max_files = 0) {
  auto l = NewLogger(dir, max_bytes, max_files);
  EXPECT_TRUE(l.has_value());
  return l ? std::move(*l) : nullptr;
}

// All fields are fixed except the command, so decoded entries can be compared whole against
// E(command).
Entry E(const std::string& command) {
  return Entry{"2025-03-01T09:15:02.31415Z", "http", "d-1", "main:0.1", "command",
               command, "sent", "", ""};
}

// This is the exact line the logger would write for E(command), including the line feed, so its
// length gives offsets.
std::string L(const std::string& command) { return EncodeEntry(E(command)) + "\n"; }

// On error, the failure is recorded and an empty page is returned, so callers carry on without a
// check.
BackwardPage MustRead(Logger& l, const std::string& file, int64_t before, int max) {
  auto r = l.ReadEntriesBackward(file, before, max);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : BackwardPage{};
}

std::vector<std::string> Commands(const BackwardPage& p) {
  std::vector<std::string> out;
  for (const auto& pe : p.entries) out.push_back(pe.entry.command);
  return out;
}

std::vector<int64_t> Offsets(const BackwardPage& p) {
  std::vector<int64_t> out;
  for (const auto& pe : p.entries) out.push_back(pe.offset);
  return out;
}

using Strings = std::vector<std::string>;
using Offs = std::vector<int64_t>;

// Each test gets a fresh directory and a logger with default limits. File writes data directly,
// without going through the logger.
class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { log_ = MustLogger(dir_.path()); }
  void File(const std::string& data, const std::string& name = "audit.log") {
    WriteAll(dir_ / name, data);
  }
  BackwardPage Read(int64_t before, int max, const std::string& file = "audit.log") {
    return MustRead(*log_, file, before, max);
  }

  TempDir dir_;
  std::unique_ptr<Logger> log_;
};

TEST_F(ReaderTest, ThreeLinesNewestFirstWithLineStarts) {
  const std::string a = L("A"), b = L("B"), c = L("C");
  File(a + b + c);
  const int64_t off_b = a.size(), off_c = a.size() + b.size();

  // A negative before means reading from the end of the file. Each offset is the byte at which
  // that entry's line starts.
  BackwardPage all = Read(-1, 10);
  EXPECT_EQ(Commands(all), (Strings{"C", "B", "A"}));
  EXPECT_EQ(Offsets(all), (Offs{off_c, off_b, 0}));
  // next_before is the offset of the oldest returned entry. at_start is set when nothing older
  // remains.
  EXPECT_EQ(all.next_before, 0);
  EXPECT_TRUE(all.at_start);
  for (const auto& pe : all.entries) {
    EXPECT_EQ(pe.file, "audit.log");
    EXPECT_EQ(pe.entry, E(pe.entry.command));
  }

  BackwardPage first = Read(-1, 2);
  EXPECT_EQ(Commands(first), (Strings{"C", "B"}));
  // Passing off_b back in reads strictly before B, so paging neither repeats nor skips an entry.
  EXPECT_EQ(first.next_before, off_b);
  EXPECT_FALSE(first.at_start);
  BackwardPage rest = Read(first.next_before, 2);
  EXPECT_EQ(Commands(rest), (Strings{"A"}));
  EXPECT_EQ(rest.next_before, 0);
  EXPECT_TRUE(rest.at_start);

  // The limit met exactly at the file's first line leaves nothing behind.
  BackwardPage exact = Read(-1, 3);
  // A starts at offset 0, so reaching it exactly at the limit still sets at_start.
  EXPECT_EQ(exact.entries.size(), 3u);
  EXPECT_TRUE(exact.at_start);

  // Only a blank first line left over: nothing older remains either.
  File("\n" + a + b);
  BackwardPage blank_first = Read(-1, 2);
  EXPECT_EQ(Commands(blank_first), (Strings{"B", "A"}));
  // A starts at offset 1. The one byte before it is a bare line feed, which counts as nothing
  // left, so at_start is set.
  EXPECT_EQ(blank_first.next_before, 1);
  EXPECT_TRUE(blank_first.at_start);
  // Unexamined bytes before the last entry: not at the start.
  File(" \n" + a + b);
  BackwardPage space_first = Read(-1, 2);
  EXPECT_EQ(Commands(space_first), (Strings{"B", "A"}));
  // The leading space is not examined once the limit is met, so at_start stays false. The next
  // call finds no entry, returns next_before 0 and sets at_start.
  EXPECT_FALSE(space_first.at_start);
  BackwardPage none = Read(space_first.next_before, 2);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.next_before, 0);
  EXPECT_TRUE(none.at_start);
}

TEST_F(ReaderTest, StartingPositions) {
  const std::string a = L("A"), b = L("B"), c = L("C");
  const std::string data = a + b + c;
  File(data);
  const int64_t off_b = a.size(), off_c = a.size() + b.size(), size = data.size();
  struct Case {
    const char* name;
    int64_t before;
    Strings want;
  };
  // A line cut by before is decoded from its start up to before. At B's own line feed, B is whole
  // and is returned. Ten bytes into B it is not, so only A is returned. A zero or negative before
  // is read as given or from the end, respectively.
  const std::vector<Case> cases = {
      {"zero", 0, {}},
      {"negative", -1, {"C", "B", "A"}},
      {"most negative", INT64_MIN, {"C", "B", "A"}},
      {"the size", size, {"C", "B", "A"}},
      {"beyond the end", size + 1000, {"C", "B", "A"}},
      {"at a line start", off_c, {"B", "A"}},
      {"at a line's own line feed", off_c - 1, {"B", "A"}},
      {"inside a line", off_b + 10, {"A"}},
      {"one byte in", 1, {}},
  };
  for (const auto& c : cases) {
    BackwardPage p = Read(c.before, 10);
    EXPECT_EQ(Commands(p), c.want) << c.name;
    EXPECT_TRUE(p.at_start) << c.name;
    // next_before is 0 for an empty page, otherwise the oldest entry's offset. at_start holds in
    // every case, because A is reached or nothing precedes before.
    EXPECT_EQ(p.next_before, p.entries.empty() ? 0 : p.entries.back().offset) << c.name;
  }
}

TEST_F(ReaderTest, HeadOfACutLineIsReturnedWhenItDecodes) {
  // A line whose first part is itself a JSON object.
  const std::string a = L("A");
  const std::string head = R"({"command":"head"})";
  File(a + head + R"( trailing)" + "\n");
  // Here before cuts the line just after a complete JSON object, so the cut part decodes and is
  // returned with its line's offset.
  BackwardPage p = Read(a.size() + head.size(), 10);
  EXPECT_EQ(Commands(p), (Strings{"head", "A"}));
  EXPECT_EQ(Offsets(p), (Offs{static_cast<int64_t>(a.size()), 0}));
}

TEST_F(ReaderTest, LineLongerThanSeveralChunks) {
  const std::string a = L("A"), big = L(std::string(200000, 'x')), c = L("C");
  // The middle line spans more than three 65536-byte stretches, so it must be joined across
  // several reads.
  ASSERT_GT(big.size(), 3u * 65536);
  File(a + big + c);
  BackwardPage p = Read(-1, 10);
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[1].entry.command, std::string(200000, 'x'));
  EXPECT_EQ(Offsets(p), (Offs{static_cast<int64_t>(a.size() + big.size()),
                              static_cast<int64_t>(a.size()), 0}));
  EXPECT_TRUE(p.at_start);

  // The long line first in the file, reached on a second call.
  File(big + c);
  // With a limit of 1 the reader stops after C. The whole long line before C keeps at_start false,
  // and the next call returns it from offset 0.
  BackwardPage one = Read(-1, 1);
  EXPECT_EQ(Commands(one), (Strings{"C"}));
  EXPECT_FALSE(one.at_start);
  BackwardPage two = Read(one.next_before, 1);
  ASSERT_EQ(two.entries.size(), 1u);
  EXPECT_EQ(two.entries[0].offset, 0);
  EXPECT_EQ(two.entries[0].entry.command.size(), 200000u);
  EXPECT_TRUE(two.at_start);
}

TEST_F(ReaderTest, LastLineWithoutLineFeed) {
  const std::string a = L("A"), b = L("B");
  std::string torn = L("C");
  // Half a line without its line feed does not decode and is skipped. The whole line without only
  // its line feed decodes as the newest entry.
  torn.resize(torn.size() / 2);
  File(a + b + torn);
  EXPECT_EQ(Commands(Read(-1, 10)), (Strings{"B", "A"}));

  std::string whole = L("C");
  whole.pop_back();
  File(a + b + whole);
  BackwardPage p = Read(-1, 10);
  EXPECT_EQ(Commands(p), (Strings{"C", "B", "A"}));
  EXPECT_EQ(p.entries[0].offset, static_cast<int64_t>(a.size() + b.size()));
}

TEST_F(ReaderTest, MalformedLinesAreSkippedWithoutMovingOffsets) {
  const std::string a = L("A"), b = L("B");
  std::string merged = L("M1");
  merged.pop_back();
  merged += L("M2");
  // The junk holds blank and whitespace lines, non-object JSON, two entries fused on one line (M1
  // lost its line feed) and a lone "{". None of it decodes.
  const std::string junk = "\n   \t\nnot json\n[1,2]\n\"text\"\n42\nnull\n" + merged + "{\n";
  File(a + junk + b);
  BackwardPage p = Read(-1, 10);
  EXPECT_EQ(Commands(p), (Strings{"B", "A"}));
  // B's offset still counts all the junk bytes, and skipped lines do not use up the limit.
  EXPECT_EQ(Offsets(p), (Offs{static_cast<int64_t>(a.size() + junk.size()), 0}));
  EXPECT_TRUE(p.at_start);

  // Skipped lines do not count toward the limit.
  BackwardPage one = Read(-1, 1);
  EXPECT_EQ(Commands(one), (Strings{"B"}));
  BackwardPage next = Read(one.next_before, 1);
  EXPECT_EQ(Commands(next), (Strings{"A"}));
  EXPECT_TRUE(next.at_start);
}

Entry Ts(std::string v) {
  Entry e;
  e.timestamp = std::move(v);
  return e;
}
Entry Action(std::string v) {
  Entry e;
  e.action = std::move(v);
  return e;
}
Entry Command(std::string v) {
  Entry e;
  e.command = std::move(v);
  return e;
}

struct DecodeCase {
  const char* name;
  std::string line;
  bool decodes;
  Entry want;
};

// Each line is written after a leading line feed, so a decoded entry always has offset 1.
TEST_F(ReaderTest, LineDecoding) {
  const std::string nbsp = "\xc2\xa0", ideo = "\xe3\x80\x80", ls = "\xe2\x80\xa8",
                    nel = "\xc2\x85";
  std::string many_escapes = R"({"command":")";
  for (int i = 0; i < 5000; ++i) many_escapes += R"(\n)";
  many_escapes += R"("})";
  // Known keys accept only strings; any other type rejects the whole line. Unknown keys may hold
  // any JSON. The last duplicate wins. ASCII and Unicode white space is trimmed around the line,
  // but a lone 0xa0 byte is not. Invalid UTF-8 inside a string is kept raw.
  const std::vector<DecodeCase> cases = {
      {"every key", EncodeEntry(Entry{"t", "s", "d", "p", "a", "c", "r", "u", "e"}), true,
       {"t", "s", "d", "p", "a", "c", "r", "u", "e"}},
      {"missing keys stay empty", R"({"action":"auth"})", true, Action("auth")},
      {"empty object", "{}", true, {}},
      {"other keys ignored, whatever they hold",
       R"({"x":1,"y":{"ts":5,"a":[1,{"b":null}]},"z":[true,"s"],"ts":"t","n":null,"f":1.5e3})", true,
       Ts("t")},
      {"keys are exact", R"({"TS":"t","Source":"s"})", true, {}},
      {"the last of duplicate keys wins", R"({"ts":"a","ts":"b"})", true, Ts("b")},
      {"escapes decoded", R"({"command":"\u003cb\u003e \u0026 \"q\" \u2028 \u00e9"})", true,
       Command("<b> & \"q\" " + ls + " \xc3\xa9")},
      {"escaped key", R"({"t\u0073":"a"})", true, Ts("a")},
      {"value longer than the parser's buffer", many_escapes, true,
       Command(std::string(5000, '\n'))},
      {"raw invalid UTF-8 kept", "{\"command\":\"\xff\"}", true,
       Command("\xff")},
      {"ASCII and Unicode white space around", "\t\r\v\f " + nbsp + ideo + R"({"ts":"t"})" + ls +
                                                   nel + "\r",
       true, Ts("t")},
      {"number for a key", R"({"ts":5})", false, {}},
      {"null for a key", R"({"rule":null})", false, {}},
      {"boolean for a key", R"({"error":false})", false, {}},
      {"object for a key", R"({"source":{}})", false, {}},
      {"array for a key", R"({"command":["ls"]})", false, {}},
      {"array line", R"([{"ts":"t"}])", false, {}},
      {"string line", R"("ts")", false, {}},
      {"number line", "7", false, {}},
      {"two objects on one line", R"({"ts":"a"}{"ts":"b"})", false, {}},
      {"trailing text", R"({"ts":"a"} x)", false, {}},
      {"trailing comma", R"({"ts":"a",})", false, {}},
      {"comment", R"({"ts":"a"} // c)", false, {}},
      {"truncated", R"({"ts":"a")", false, {}},
      {"invalid UTF-8 white space is not trimmed", "\xa0" R"({"ts":"t"})", false, {}},
  };
  for (const auto& c : cases) {
    File("\n" + c.line + "\n");
    BackwardPage p = Read(-1, 10);
    ASSERT_EQ(p.entries.size(), c.decodes ? 1u : 0u) << c.name;
    if (c.decodes) {
      EXPECT_EQ(p.entries[0].entry, c.want) << c.name;
      EXPECT_EQ(p.entries[0].offset, 1) << c.name;
    }
  }
}

TEST_F(ReaderTest, EntryLimitIsBounded) {
  std::string data;
  for (int i = 0; i < 2500; ++i) data += L(std::to_string(i));
  File(data);
  struct Case {
    int max;
    size_t want;
  };
  // A max of 0 or below becomes 100, and a max above 2000 is capped at 2000. With 2500 entries no
  // case reaches the start.
  for (const Case& c : {Case{0, 100}, Case{-5, 100}, Case{1, 1}, Case{2000, 2000},
                        Case{2001, 2000}, Case{5000, 2000}}) {
    BackwardPage p = Read(-1, c.max);
    ASSERT_EQ(p.entries.size(), c.want) << c.max;
    EXPECT_EQ(p.entries.front().entry.command, "2499");
    EXPECT_EQ(p.entries.back().entry.command, std::to_string(2500 - c.want));
    EXPECT_FALSE(p.at_start) << c.max;
    EXPECT_EQ(p.next_before, p.entries.back().offset);
  }
}

TEST_F(ReaderTest, FileOrderPutsTheActiveFileFirst) {
  auto files = log_->ListFilesNewestFirst();
  ASSERT_TRUE(files.has_value());
  // The active file is listed first even before it exists.
  EXPECT_EQ(*files, (Strings{"audit.log"}));

  File("r\n", "audit.log.7");
  File("r\n", "audit.log.12");
  files = log_->ListFilesNewestFirst();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (Strings{"audit.log", "audit.log.12", "audit.log.7"}));

  for (const char* n : {"audit.log.-1", "audit.log.+100", "audit.log.old", "audit.log.5.gz",
                        "audit.log.99999999999999999999", "audit.log.0010"}) {
    File("r\n", n);
  }
  File("a\n");
  files = log_->ListFilesNewestFirst();
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (Strings{"audit.log", "audit.log.+100", "audit.log.12", "audit.log.0010",
                             "audit.log.7", "audit.log.-1"}));
}

TEST_F(ReaderTest, MissingFileIsAnError) {
  auto files = log_->ListFilesNewestFirst();
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->front(), "audit.log");
  auto r = log_->ReadEntriesBackward("audit.log", -1, 10);
  ASSERT_FALSE(r.has_value());
  // A missing file yields an error matching ENOENT whose message names the file.
  EXPECT_TRUE(r.error().Is(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_NE(r.error().message().find("audit.log"), std::string::npos);
}

TEST_F(ReaderTest, RotatedFileEntriesCarryTheirFileName) {
  File(L("old"), "audit.log.42");
  BackwardPage p = Read(-1, 10, "audit.log.42");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].file, "audit.log.42");
}

// Pages through a file with every limit in `limits`, starting from the end,
// and returns every entry's (command, offset) in the order found.
std::vector<std::pair<std::string, int64_t>> PageThrough(Logger& l, int limit) {
  std::vector<std::pair<std::string, int64_t>> out;
  int64_t before = -1;
  // The guard ends a run that never reaches at_start. An empty page that is not at the start would
  // also mean no progress, which the check at 988 catches.
  for (int guard = 0; guard < 100000; ++guard) {
    BackwardPage p = MustRead(l, "audit.log", before, limit);
    EXPECT_LE(p.entries.size(), static_cast<size_t>(limit));
    for (const auto& pe : p.entries) out.emplace_back(pe.entry.command, pe.offset);
    if (p.at_start) return out;
    EXPECT_FALSE(p.entries.empty());
    before = p.next_before;
  }
  ADD_FAILURE() << "paging did not end";
  return out;
}

TEST_F(ReaderTest, RandomFilesPageExactlyOnceAcrossChunkBoundaries) {
  // The fixed seed makes every round's file reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    // Lines of varied length, some blank or garbage, sizes around chunk
    // multiples; the expected result comes from a forward split.
    std::string data;
    std::vector<std::pair<std::string, int64_t>> want;
    // The file size is about 1, 2 or 3 times 65536 bytes, give or take 100, so chunk boundaries
    // fall at varied points in the lines.
    const size_t target = 65536 * (1 + round % 3) + (rng() % 200) - 100;
    int n = 0;
    while (data.size() < target) {
      const int64_t off = data.size();
      // About 10% of lines are blank, 10% are garbage and 10% are long lines of up to 150000 extra
      // bytes; the rest are short entries.
      switch (rng() % 10) {
        case 0: data += "\n"; break;
        case 1: data += "garbage " + std::to_string(rng()) + "\n"; break;
        case 2: {
          std::string cmd = "long" + std::to_string(n++) + std::string(rng() % 150000, 'z');
          want.emplace_back(cmd, off);
          data += L(cmd);
          break;
        }
        default: {
          std::string cmd = "c" + std::to_string(n++) + std::string(rng() % 300, 'y');
          want.emplace_back(cmd, off);
          data += L(cmd);
        }
      }
    }
    // Odd rounds drop the final line feed. A last entry still decodes without it, and last garbage
    // is skipped either way.
    if (round % 2 == 1 && !want.empty() && data.back() == '\n') data.pop_back();
    File(data);
    // want was built in forward order, so it is reversed to match the reader's newest-first order.
    std::reverse(want.begin(), want.end());
    for (int limit : {1, 3, 17, 2000}) {
      auto got = PageThrough(*log_, limit);
      ASSERT_EQ(got.size(), want.size()) << "round " << round << " limit " << limit;
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].second, want[i].second) << "round " << round << " limit " << limit;
        ASSERT_EQ(got[i].first, want[i].first);
      }
    }
  }
}

TEST_F(ReaderTest, LineFeedExactlyAtAChunkBoundary) {
  // The last 65536 bytes of the file begin one byte before, at, and one byte
  // after the start of a line.
  for (int64_t shift : {-1, 0, 1}) {
    const std::string first = L("first");
    std::string rest;
    int lines = 0;
    // The file is first + rest, so the last 65536 bytes start at first.size() + shift: on first's
    // line feed, at rest's first line, or one byte into it.
    const size_t want = 65536 + shift;
    while (want - rest.size() > 400) {
      rest += L(std::to_string(lines++));
    }
    // One more line, padded to end exactly at `want` bytes.
    const size_t bare = L("p").size();
    // The padding brings rest to exactly want bytes. For example, with 300 bytes left, the padding
    // line gets 300 - bare 'q's.
    rest += L("p" + std::string(want - rest.size() - bare, 'q'));
    ++lines;
    ASSERT_EQ(rest.size(), want);
    File(first + rest);
    auto got = PageThrough(*log_, 2000);
    ASSERT_EQ(got.size(), static_cast<size_t>(lines + 1)) << shift;
    // got is newest first, so index lines - 1 is rest's first line, which starts right after
    // first.
    EXPECT_EQ(got[lines - 1].second, static_cast<int64_t>(first.size())) << shift;
    EXPECT_EQ(got.back().second, 0);
    EXPECT_EQ(got.back().first, "first");
  }
}

TEST(ReaderPagingTest, TenThousandEntriesAcrossRotatedFilesOnceEachNewestFirst) {
  TempDir dir;
  // The 64 KiB limit forces rotations, and 1000 files keeps cleanup from deleting any, so all
  // 10000 entries stay.
  auto l = MustLogger(dir.path(), 64 * 1024, 1000);
  constexpr int kEntries = 10000;
  for (int i = 0; i < kEntries; ++i) {
    l->Write(Entry{"", "http", "d", "main:0.1", "command", std::to_string(i), "sent", "", ""});
  }
  auto files = l->ListFilesNewestFirst();
  ASSERT_TRUE(files.has_value());
  ASSERT_GT(files->size(), 5u);

  std::vector<int> seen;
  size_t fi = 0;
  int64_t before = -1;
  int calls = 0;
  while (fi < files->size()) {
    ++calls;
    ASSERT_LT(calls, 100000);
    auto page = l->ReadEntriesBackward((*files)[fi], before, 333);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& pe : page->entries) {
      EXPECT_EQ(pe.file, (*files)[fi]);
      seen.push_back(std::stoi(pe.entry.command));
    }
    // At the start of a file, reading moves to the next older file from its end. Otherwise it
    // continues before the oldest entry returned.
    if (page->at_start) {
      ++fi;
      before = -1;
    } else {
      before = page->next_before;
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kEntries));
  // The entries come back exactly from 9999 down to 0, so rotation keeps the order across files
  // with nothing repeated or lost.
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(seen[i], kEntries - 1 - i);
}

}  // namespace
}  // namespace kavro::audit
