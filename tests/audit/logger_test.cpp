// The audit writer: line format, time stamps, file modes, rotation by size
// and the cleanup of old rotated files.
#include "audit/logger.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit_test_util.h"
#include "common/file.h"
#include "common/time.h"

namespace kavro::audit {

// Gives the tests access to Logger's private limits and to RotateIfNeeded; RotateIfNeeded is run
// with l.mu_ held for the whole call.
class LoggerTestPeer {
 public:
  static int64_t MaxBytes(const Logger& l) { return l.max_bytes_; }
  static int64_t MaxFiles(const Logger& l) { return l.max_files_; }
  static common::Status RotateIfNeeded(Logger& l, int64_t incoming) {
    common::MutexLock lock(l.mu_);
    return l.RotateIfNeeded(incoming);
  }
};

namespace {

// A failed NewLogger is recorded as a non-fatal expectation carrying the error's message, and null
// is returned in that case.
std::unique_ptr<Logger> MustLogger(const std::string& dir, int64_t max_bytes = 0,
                                   int64_t max_files = 0) {
  auto l = NewLogger(dir, max_bytes, max_files);
  EXPECT_TRUE(l.has_value()) << (l ? "" : l.error().message());
  return l ? std::move(*l) : nullptr;
}

// Rotated files in dir (names "audit.log.<number>"), sorted by name.
std::vector<std::string> RotatedNames(const std::string& dir) {
  std::vector<std::string> out;
  // The name must match as a whole: an optional minus sign, then digits only. It is static so it
  // is compiled once for all calls.
  static const std::regex kRe(R"(audit\.log\.-?\d+)");
  for (const auto& n : Names(dir)) {
    if (std::regex_match(n, kRe)) out.push_back(n);
  }
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so results compare directly against 0700 or 0600.
  return st.st_mode & 07777;
}

// ---- line format -----------------------------------------------------------

struct EncodeCase {
  const char* name;
  Entry entry;
  std::string want;
};

TEST(EncodeEntryTest, LineFormat) {
  // The Entry initialisers list timestamp, source, device_id, the pane field (written as
  // session_id), action, command, result, rule and error. Empty fields are left out of the line
  // except ts, source, action and result, which are always written.
  const std::string ts = "2025-03-01T09:15:02.31415Z";
  const std::vector<EncodeCase> cases = {
      {"only source, action and result",
       {ts, "http", "", "", "pair_start", "", "rate_limited", "", ""},
       R"({"ts":"2025-03-01T09:15:02.31415Z","source":"http","action":"pair_start","result":"rate_limited"})"},
      {"refused websocket authentication",
       {ts, "ws", "d-1", "", "auth", "", "failed", "", ""},
       R"({"ts":"2025-03-01T09:15:02.31415Z","source":"ws","device_id":"d-1","action":"auth","result":"failed"})"},
      {"every field empty", {}, R"({"ts":"","source":"","action":"","result":""})"},
      {"every field set, in key order",
       {ts, "http", "d", "main:0.1", "command", "rm -rf /", "blocked", "denylist", "e"},
       R"({"ts":"2025-03-01T09:15:02.31415Z","source":"http","device_id":"d","session_id":"main:0.1",)"
       R"("action":"command","command":"rm -rf /","result":"blocked","rule":"denylist","error":"e"})"},
      {"escaping",
       {"", "", "", "", "", "<b>&x\xe2\x80\xa8\xe2\x80\xa9\xff\n\"\\\t\x01\xc3\xa9", "", "", ""},
       R"({"ts":"","source":"","action":"","command":"\u003cb\u003e\u0026x\u2028\u2029\ufffd\n\"\\\t\u0001)"
       "\xc3\xa9"
       R"(","result":""})"},
  };
  // Each case goes through both encoders. AppendEntryJson must append after the existing "prefix "
  // and leave that text unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeEntry(c.entry), c.want) << c.name;
    std::string out = "prefix ";
    AppendEntryJson(out, c.entry);
    EXPECT_EQ(out, "prefix " + c.want) << c.name;
  }
}

// The one line of dir/audit.log, checked to end in a single line feed.
std::string OnlyLine(const TempDir& dir) {
  std::string data = ReadAll(dir / "audit.log");
  EXPECT_FALSE(data.empty());
  EXPECT_EQ(data.back(), '\n');
  // Exactly one line feed, placed last, means the entry contains no raw line feed and was written
  // once.
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1) << data;
  return data.substr(0, data.size() - 1);
}

// Splits `{"ts":"<T>",<rest>` into T and rest, checking T's form and that it
// lies between `before` and `after`.
std::string CheckStamp(const std::string& line, common::Time before, common::Time after) {
  // The fraction is optional and ends in a non-zero digit, so the stamp carries no trailing zeros
  // and has no fraction when it is zero. Group 2 is that optional fraction, so the rest of the
  // line is group 3.
  static const std::regex kRe(R"re(^\{"ts":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)",(.*)$)re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(line, m, kRe)) << line;
  // After a failed match, m is empty and indexing it would be meaningless, so the function returns
  // early.
  if (m.empty()) return "";
  auto t = common::ParseRFC3339(m[1].str());
  EXPECT_TRUE(t.has_value());
  if (t) {
    EXPECT_LE(before, *t);
    EXPECT_LE(*t, after);
  }
  // The comma taken off by the pattern is put back, so callers can compare against the literal
  // tail of the line.
  return "," + m[3].str();
}

TEST(WriteTest, StampsTheTimeOfWritingOverTheCallers) {
  TempDir dir;
  auto l = MustLogger(dir.path());
  // The caller's 1999 stamp must be replaced by the time of writing, which has to fall between
  // before and after.
  Entry e{"1999-12-31T23:59:59Z", "http", "", "", "pair_start", "", "rate_limited", "", ""};
  common::Time before = common::Now();
  l->Write(e);
  common::Time after = common::Now();
  std::string line = OnlyLine(dir);
  EXPECT_EQ(line.find("1999"), std::string::npos);
  EXPECT_EQ(CheckStamp(line, before, after),
            R"(,"source":"http","action":"pair_start","result":"rate_limited"})");
}

TEST(WriteTest, EmptyEntryKeepsTheAlwaysWrittenKeys) {
  TempDir dir;
  auto l = MustLogger(dir.path());
  common::Time before = common::Now();
  l->Write(Entry{});
  common::Time after = common::Now();
  EXPECT_EQ(CheckStamp(OnlyLine(dir), before, after), R"(,"source":"","action":"","result":""})");
}

TEST(WriteTest, LineNeverHoldsARawLineFeed) {
  TempDir dir;
  auto l = MustLogger(dir.path());
  // Raw LF and CR, HTML-like characters, U+2028 and an invalid 0xfe byte all have to come out
  // escaped, so the entry stays on one line.
  l->Write(Entry{"", "ws", "d\n1", "", "input", "a\nb\r\n<script>&\xe2\x80\xa8\xfe", "sent", "", ""});
  std::string line = OnlyLine(dir);
  EXPECT_NE(line.find(R"("device_id":"d\n1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("command":"a\nb\r\n\u003cscript\u003e\u0026\u2028\ufffd")"),
            std::string::npos)
      << line;
}

TEST(WriteTest, AppendsOneLinePerEntry) {
  TempDir dir;
  auto l = MustLogger(dir.path());
  for (int i = 0; i < 3; ++i) {
    l->Write(Entry{"", "http", "", "", "command", "c" + std::to_string(i), "sent", "", ""});
  }
  auto lines = SplitLines(ReadAll(dir / "audit.log"));
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find("\"command\":\"c" + std::to_string(i) + "\""), std::string::npos);
  }
}

TEST(WriteTest, ALineCutShortByACrashDoesNotSwallowTheNextEntry) {
  // A process killed in the middle of writing an entry leaves it without its
  // line feed; the next entry must still be a line of its own.
  TempDir dir;
  // The existing file holds one whole line followed by the first 30 bytes of another line, with no
  // line feed after them, as a killed writer would leave it.
  const std::string whole = EncodeEntry(Entry{"2025-03-01T09:15:02Z", "ws", "", "", "auth", "", "ok", "", ""});
  WriteAll(dir / "audit.log", whole + "\n" + whole.substr(0, 30));
  auto l = MustLogger(dir.path());
  l->Write(Entry{"", "http", "", "", "command", "after", "sent", "", ""});
  auto lines = SplitLines(ReadAll(dir / "audit.log"));
  // Three lines are expected: the whole line, the torn fragment kept as it was, and the new entry
  // on a line of its own. So the logger must start a new line before writing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], whole.substr(0, 30));
  auto page = l->ReadEntriesBackward("audit.log", -1, 10);
  ASSERT_TRUE(page);
  // The torn fragment does not decode, so the reader skips it and returns only the two whole
  // entries, newest first.
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].entry.command, "after");
  EXPECT_EQ(page->entries[1].entry.action, "auth");
}

TEST(WriteTest, WriteOnlyFileIsStillAppendedTo) {
  TempDir dir;
  WriteAll(dir / "audit.log", "");
  // With mode 0200 the file is write-only, so appending must work without read permission.
  ASSERT_EQ(::chmod((dir / "audit.log").c_str(), 0200), 0);
  auto l = MustLogger(dir.path());
  l->Write(Entry{});
  l->Write(Entry{});
  // Read permission is restored so that ReadAll can check the result.
  ASSERT_EQ(::chmod((dir / "audit.log").c_str(), 0600), 0);
  EXPECT_EQ(SplitLines(ReadAll(dir / "audit.log")).size(), 2u);
}

// ---- construction and modes -------------------------------------------------

TEST(NewLoggerTest, LimitsDefaultWhenZeroOrNegative) {
  TempDir dir;
  struct Case {
    int64_t max_bytes, max_files, want_bytes, want_files;
  };
  // Zero or negative limits fall back to 10485760 bytes and 5 files. Any positive value, even 1,
  // is kept as given.
  for (const Case& c : {Case{0, 0, 10485760, 5}, Case{-1, -7, 10485760, 5},
                        Case{1, 1, 1, 1}, Case{2097152, 12, 2097152, 12}}) {
    auto l = MustLogger(dir.path(), c.max_bytes, c.max_files);
    EXPECT_EQ(LoggerTestPeer::MaxBytes(*l), c.want_bytes);
    EXPECT_EQ(LoggerTestPeer::MaxFiles(*l), c.want_files);
  }
}

TEST(NewLoggerTest, CreatesTheDirectoryButNotTheFile) {
  TempDir dir;
  const std::string data = dir / "a/b/data";
  auto l = MustLogger(data);
  EXPECT_EQ(l->path(), data + "/audit.log");
  // Every missing directory on the path is created with mode 0700. The log file itself appears
  // only on the first Write, with mode 0600.
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_FALSE(Exists(l->path()));

  l->Write(Entry{});
  EXPECT_EQ(ModeOf(l->path()), 0600u);
}

TEST(NewLoggerTest, LeavesAnExistingDirectoryAsItIs) {
  TempDir dir;
  // A directory that already exists keeps its mode of 0755 rather than being tightened.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto l = MustLogger(dir.path());
  EXPECT_EQ(ModeOf(dir.path()), 0755u);
}

TEST(NewLoggerTest, DirectoryFailureReturnsTheError) {
  TempDir dir;
  WriteAll(dir / "file", "x");
  // The path goes through a regular file, so it cannot be created, and the error must carry a
  // message.
  auto l = NewLogger(dir / "file/sub", 0, 0);
  ASSERT_FALSE(l.has_value());
  EXPECT_FALSE(l.error().message().empty());
}

TEST(WriteTest, ExistingFileKeepsItsMode) {
  TempDir dir;
  WriteAll(dir / "audit.log", "");
  ASSERT_EQ(::chmod((dir / "audit.log").c_str(), 0640), 0);
  auto l = MustLogger(dir.path());
  l->Write(Entry{});
  EXPECT_EQ(ModeOf(dir / "audit.log"), 0640u);
}

TEST(WriteTest, DropsTheEntryWhenTheFileCannotBeOpened) {
  TempDir dir;
  const std::string data = dir / "data";
  auto l = MustLogger(data);
  // The directory is removed after construction. Write must drop the entry rather than recreate
  // the directory.
  std::filesystem::remove_all(data);
  l->Write(Entry{});  // no directory: dropped, nothing created
  EXPECT_FALSE(Exists(data));
  // Once the directory exists again, writing resumes, and only the second entry is present.
  ASSERT_TRUE(common::MkdirAll(data, 0700));
  l->Write(Entry{});
  EXPECT_EQ(SplitLines(ReadAll(l->path())).size(), 1u);
}

// ---- rotation ----------------------------------------------------------------

TEST(RotateTest, LimitIsInclusive) {
  TempDir dir;
  auto l = MustLogger(dir.path(), 100, 5);
  // The active file starts at 60 bytes, counting the line feed.
  WriteAll(dir / "audit.log", std::string(59, 'x') + "\n");

  // 60 + 40 = 100: fits.
  ASSERT_TRUE(LoggerTestPeer::RotateIfNeeded(*l, 40));
  // RotateIfNeeded compares the current size plus the incoming bytes against max_bytes, and
  // rotates only when the sum is greater.
  EXPECT_TRUE(RotatedNames(dir.path()).empty());
  EXPECT_TRUE(Exists(dir / "audit.log"));

  // 60 + 41 > 100: moved aside with its content.
  common::Time before = common::Now();
  // The file is renamed to audit.log.<Unix nanoseconds at rotation>, so the number must lie
  // between the before and after clocks.
  ASSERT_TRUE(LoggerTestPeer::RotateIfNeeded(*l, 41));
  common::Time after = common::Now();
  EXPECT_FALSE(Exists(dir / "audit.log"));
  auto rotated = RotatedNames(dir.path());
  ASSERT_EQ(rotated.size(), 1u);
  int64_t n = std::stoll(rotated[0].substr(strlen("audit.log.")));
  EXPECT_LE(before.UnixNano(), n);
  EXPECT_LE(n, after.UnixNano());
  EXPECT_EQ(ReadAll(dir / rotated[0]), std::string(59, 'x') + "\n");

  // No active file: nothing to rotate, whatever the size.
  ASSERT_TRUE(LoggerTestPeer::RotateIfNeeded(*l, 1000));
  // Once the active file is gone, even 1000 incoming bytes leave the single rotated file as it is.
  EXPECT_EQ(RotatedNames(dir.path()).size(), 1u);
}

// Write with a 60-byte active file and a limit that the entry's line meets
// exactly (slack 0) or misses by one byte (slack -1). The time stamp's length
// varies with trailing zeros, so the limit is fitted to the line written.
void WriteAtTheLimit(int slack, bool want_rotation) {
  Entry e{"", "http", "", "", "command", "ls", "sent", "", ""};
  // The stamp's length changes with trimmed trailing zeros. The first guess comes from NowText and
  // is corrected below from the line actually written.
  size_t ts_len = common::NowText().size();
  for (int attempt = 0; attempt < 100; ++attempt) {
    TempDir dir;
    const std::string old = std::string(59, 'o') + "\n";
    WriteAll(dir / "audit.log", old);
    Entry probe = e;
    probe.timestamp = std::string(ts_len, 't');
    const int64_t line_len = static_cast<int64_t>(EncodeEntry(probe).size()) + 1;
    auto l = MustLogger(dir.path(), 60 + line_len + slack, 5);
    l->Write(e);

    std::string active = ReadAll(dir / "audit.log");
    std::string line = SplitLines(active).back();
    size_t q = line.find("\",\"source\"");
    ASSERT_NE(q, std::string::npos) << line;
    // The stamp length is measured from the written line. If it differs from the guess, the limit
    // was off, so the run is repeated with the measured length. For example, a guess of 27 against
    // a written stamp of 26 made the limit one byte too large.
    if (q - strlen("{\"ts\":\"") != ts_len) {
      ts_len = q - strlen("{\"ts\":\"");
      continue;
    }
    auto rotated = RotatedNames(dir.path());
    if (want_rotation) {
      ASSERT_EQ(rotated.size(), 1u);
      EXPECT_EQ(ReadAll(dir / rotated[0]), old);
      // After a rotation, the active file holds only the new line.
      EXPECT_EQ(static_cast<int64_t>(active.size()), line_len);
    } else {
      EXPECT_TRUE(rotated.empty());
      // Without rotation, the file is exactly 60 + line_len bytes, which with slack 0 equals the
      // limit.
      EXPECT_EQ(static_cast<int64_t>(active.size()), 60 + line_len);
      EXPECT_EQ(active.substr(0, old.size()), old);
    }
    return;
  }
  FAIL() << "time stamp length never repeated";
}

TEST(RotateTest, WriteFillsTheFileExactlyToTheLimit) { WriteAtTheLimit(0, false); }
TEST(RotateTest, WriteOneByteOverTheLimitRotatesFirst) { WriteAtTheLimit(-1, true); }

// The 200-byte command makes a line longer than the 100-byte limit used by the tests below. kShort
// fits easily.
const Entry kLong{"", "http", "", "", "command", std::string(200, 'L'), "sent", "", ""};
const Entry kShort{"", "http", "", "", "command", "s", "sent", "", ""};

TEST(RotateTest, MissingActiveFileIsNeverRotated) {
  TempDir dir;
  auto l = MustLogger(dir.path(), 100, 5);
  // With no active file, the oversized line is written in place and no rotation happens.
  l->Write(kLong);
  EXPECT_TRUE(RotatedNames(dir.path()).empty());
  const std::string first = ReadAll(dir / "audit.log");
  EXPECT_GT(first.size(), 100u);

  // The next write moves the oversized file aside.
  l->Write(kShort);
  // The second Write sees a file already over the limit plus incoming bytes, so it rotates that
  // file first.
  auto rotated = RotatedNames(dir.path());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadAll(dir / rotated[0]), first);
  EXPECT_NE(ReadAll(dir / "audit.log").find("\"command\":\"s\""), std::string::npos);
}

TEST(RotateTest, EmptyActiveFileIsRotatedForAnOversizedLine) {
  TempDir dir;
  // An existing file, even an empty one, counts. 0 plus the long line exceeds 100, so the empty
  // file is moved aside.
  WriteAll(dir / "audit.log", "");
  auto l = MustLogger(dir.path(), 100, 5);
  l->Write(kLong);
  auto rotated = RotatedNames(dir.path());
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadAll(dir / rotated[0]), "");
  EXPECT_EQ(SplitLines(ReadAll(dir / "audit.log")).size(), 1u);
}

TEST(CleanupTest, KeepsTheNewestMaxFiles) {
  TempDir dir;
  // Rotated files are ranked by their number, not by their name. By name, "5" would outrank "30"
  // and "100".
  for (const char* n : {"audit.log.5", "audit.log.30", "audit.log.100"}) WriteAll(dir / n, "r\n");
  WriteAll(dir / "audit.log", std::string(99, 'a') + "\n");
  // The active file is 100 bytes, already at the limit, so any line triggers rotation. The fresh
  // file's nanosecond number is the largest, so with max_files 2 it and 100 survive.
  auto l = MustLogger(dir.path(), 100, 2);
  l->Write(kShort);
  auto rotated = RotatedNames(dir.path());
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_TRUE(Exists(dir / "audit.log.100"));
  EXPECT_FALSE(Exists(dir / "audit.log.5"));
  EXPECT_FALSE(Exists(dir / "audit.log.30"));
  EXPECT_EQ(ReadAll(dir / "audit.log.100"), "r\n");
  // The survivor besides 100 is the file just rotated.
  std::string fresh = rotated[0] == "audit.log.100" ? rotated[1] : rotated[0];
  EXPECT_EQ(ReadAll(dir / fresh), std::string(99, 'a') + "\n");
  EXPECT_TRUE(Exists(dir / "audit.log"));
}

TEST(CleanupTest, OnlyRotatedNamesCountAndOnlyTheyAreDeleted) {
  TempDir dir;
  // Counted: -1, +3, 0 (as -0) and the smallest int64. Not counted: the rest.
  const std::vector<std::string> counted = {"audit.log.-1", "audit.log.+3", "audit.log.-0",
                                            "audit.log.-9223372036854775808"};
  // These are kept because they do not parse as one whole signed 64-bit number: an overflowing
  // value, hex, spaces, a double sign, a suffix, underscores, a trailing line feed, or a different
  // prefix.
  const std::vector<std::string> ignored = {
      "audit.log.old",  "audit.log.5.gz", "audit.log.bak",   "audit.log. 7",
      "audit.log.7 ",   "audit.log.",     "audit.log..5",    "audit.log.9223372036854775808",
      "audit.log.0x10", "audit.logx.5",   "audit.log.+-5",   "audit.log.--5",
      "audit.log.+",    "audit.log.-",    "audit.log.1_000", "xaudit.log.5",
      "audit.log.5\n"};
  for (const auto& n : counted) WriteAll(dir / n, "r\n");
  for (const auto& n : ignored) WriteAll(dir / n, "i\n");
  WriteAll(dir / "audit.log", std::string(99, 'a') + "\n");
  auto l = MustLogger(dir.path(), 100, 1);
  l->Write(kShort);

  std::set<std::string> names = Names(dir.path());
  for (const auto& n : counted) EXPECT_FALSE(names.count(n)) << n;
  for (const auto& n : ignored) EXPECT_TRUE(names.count(n)) << n;
  // What remains: the active file, the ignored names and one rotated file.
  EXPECT_EQ(names.size(), ignored.size() + 2);
}

TEST(CleanupTest, DirectoryNamesAreTakenLiterally) {
  TempDir dir;
  // A data directory whose name reads as a pattern must not reach into the
  // sibling that the pattern would match.
  const std::string data = dir / "logs[1]*";
  // Read as a glob, "logs[1]*" would match "logs1x". Cleanup must list only the data directory
  // itself.
  const std::string sibling = dir / "logs1x";
  ASSERT_TRUE(common::MkdirAll(sibling, 0700));
  WriteAll(sibling + "/audit.log.1", "s\n");
  auto l = MustLogger(data, 100, 1);
  WriteAll(data + "/audit.log.1", "r\n");
  WriteAll(data + "/audit.log.2", "r\n");
  WriteAll(data + "/audit.log", std::string(99, 'a') + "\n");
  l->Write(kShort);
  EXPECT_EQ(RotatedNames(data).size(), 1u);
  EXPECT_FALSE(Exists(data + "/audit.log.1"));
  EXPECT_FALSE(Exists(data + "/audit.log.2"));
  EXPECT_TRUE(Exists(sibling + "/audit.log.1"));

  auto files = l->ListFilesNewestFirst();
  ASSERT_TRUE(files.has_value());
  // The two files are the active file and the one rotated file left by max_files 1.
  EXPECT_EQ(files->size(), 2u);
}

TEST(WriteTest, ConcurrentWritersNeverSplitOrInterleaveLines) {
  TempDir dir;
  // The 2000-byte limit forces many rotations, and 100000 files means cleanup never deletes any.
  auto l = MustLogger(dir.path(), 2000, 100000);
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        l->Write(Entry{"", "ws", "d", "main:0.1", "input",
                       std::to_string(t) + "-" + std::to_string(i), "sent", "", ""});
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  auto files = l->ListFilesNewestFirst();
  ASSERT_TRUE(files.has_value());
  for (const auto& f : *files) {
    const std::string data = ReadAll(dir / f);
    // Every file is within the limit and ends in a line feed. Every line decodes, because the
    // entry count equals the line count. The 1000 distinct commands show that nothing was lost or
    // merged.
    EXPECT_LE(data.size(), 2000u) << f;
    ASSERT_FALSE(data.empty()) << f;
    EXPECT_EQ(data.back(), '\n') << f;
    auto page = l->ReadEntriesBackward(f, -1, 2000);
    ASSERT_TRUE(page.has_value());
    // A file of at most 2000 bytes holds fewer than 2000 entries, so one read reaches its start.
    EXPECT_TRUE(page->at_start);
    EXPECT_EQ(page->entries.size(), SplitLines(data).size()) << f;
    for (const auto& pe : page->entries) seen.insert(pe.entry.command);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kavro::audit
