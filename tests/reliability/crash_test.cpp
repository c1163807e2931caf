// Crash safety of the files the agent rewrites as it goes: a child process
// saves them in a loop and is killed with SIGKILL at a random moment, 200
// times over. After every kill the files must load and hold the state before
// or after the save that was under way, never a torn or empty file; the
// audit log may lose only the line that was being written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "audit/logger.h"
#include "auth/pair_limiter.h"
#include "auth/store.h"
#include "common/file.h"
#include "common/json.h"
#include "common/time.h"
#include "reliability/kill_loop.h"
#include "support/temp_dir.h"

namespace kavro::reliability {
namespace {

constexpr int kRounds = 200;

std::mt19937& Rng() {
  static std::mt19937 rng(std::random_device{}());
  return rng;
}

std::chrono::microseconds RandomDelay(int max_us) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max_us)(Rng()));
}

std::string Content(const std::string& path) {
  auto data = common::ReadFile(path);
  return data ? *data : "(unreadable: " + data.error().message() + ")";
}

// For failure messages: each audit file with the entry numbers of its last
// lines ("n=12 n=13" for two entries merged on one line) and their lengths.
std::string Tails(const std::string& dir) {
  std::string out;
  for (const auto& name : ListDir(dir)) {
    std::string c = Content(dir + "/" + name);
    out += "== " + name + (c.empty() || c.back() != '\n' ? " (no final line feed)" : "") + "\n";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < c.size()) {
      size_t lf = c.find('\n', start);
      if (lf == std::string::npos) lf = c.size();
      std::string_view line(c.data() + start, lf - start);
      std::string numbers;
      for (size_t at = line.find("\"n="); at != std::string::npos; at = line.find("\"n=", at + 1)) {
        numbers += std::string(line.substr(at + 1, line.find(' ', at) - at - 1)) + " ";
      }
      lines.push_back(fmt::format("{}({} bytes)", numbers, lf - start));
      start = lf + 1;
    }
    for (size_t i = lines.size() > 3 ? lines.size() - 3 : 0; i < lines.size(); ++i) {
      out += "   " + lines[i] + "\n";
    }
  }
  return out;
}

// For failure messages: where the entries next to number n are.
std::string Around(const std::string& dir, int64_t n) {
  std::string out;
  for (const auto& name : ListDir(dir)) {
    std::string c = Content(dir + "/" + name);
    for (int64_t k : {n - 1, n, n + 1}) {
      size_t at = c.find(fmt::format("\"n={} ", k));
      if (at == std::string::npos) continue;
      size_t lo = c.rfind('\n', at);
      lo = lo == std::string::npos ? 0 : lo + 1;
      out += fmt::format("{}: n={} in the line at {} of a file of {} bytes\n", name, k, lo,
                         c.size());
    }
  }
  return out;
}

std::string LastLines(const std::vector<std::string>& lines) {
  size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  return fmt::format("{}", fmt::join(lines.begin() + static_cast<long>(from), lines.end(), " | "));
}

// ---- devices.json ---------------------------------------------------------

// The registry as one comparable text: devices sorted by identifier, in the
// file's own JSON form.
std::string Canonical(std::vector<auth::Device> devices) {
  std::sort(devices.begin(), devices.end(),
            [](const auth::Device& a, const auth::Device& b) { return a.device_id < b.device_id; });
  std::string out;
  common::JsonWriter w(out);
  w.BeginArray();
  for (const auto& d : devices) auth::AppendDeviceJson(w, d);
  w.EndArray();
  return out;
}

std::map<std::string, auth::Device> ById(const std::vector<auth::Device>& list) {
  std::map<std::string, auth::Device> m;
  for (const auto& d : list) m[d.device_id] = d;
  return m;
}

// Decodes a registry text of Canonical() (written by the child).
std::vector<auth::Device> FromCanonical(const std::string& text) {
  std::vector<auth::Device> out;
  auto v = boost::json::parse(text);
  for (const auto& o : v.as_array()) {
    auth::Device d;
    d.device_id = std::string(o.at("device_id").as_string());
    d.token_hash = std::string(o.at("token_hash").as_string());
    d.created_at = *common::ParseRFC3339(o.at("created_at").as_string());
    d.last_seen_at = *common::ParseRFC3339(o.at("last_seen_at").as_string());
    d.revoked = o.at("revoked").as_bool();
    out.push_back(d);
  }
  return out;
}

// The devices with their last-seen times set back to their creation.
std::vector<auth::Device> WithoutLastSeen(std::vector<auth::Device> devices) {
  for (auth::Device& d : devices) d.last_seen_at = d.created_at;
  return devices;
}

bool SameExcept(const std::map<std::string, auth::Device>& a,
                const std::map<std::string, auth::Device>& b, const std::string& except) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, d] : a) {
    auto it = b.find(id);
    if (it == b.end()) return false;
    if (id == except) continue;
    if (Canonical({d}) != Canonical({it->second})) return false;
  }
  return true;
}

// Whether `after` is `before` with the one operation `op` applied.
std::string CheckOneStep(const std::vector<auth::Device>& before_list,
                         const std::vector<auth::Device>& after_list, std::string_view op,
                         const std::string& id) {
  auto before = ById(before_list), after = ById(after_list);
  if (op == "create") {
    if (after.size() != before.size() + 1) return "create: not one device more";
    for (const auto& [aid, d] : after) {
      auto it = before.find(aid);
      if (it == before.end()) {
        if (d.revoked || d.created_at != d.last_seen_at || d.token_hash.size() != 64 ||
            d.device_id.size() != 36) {
          return "create: the new device is malformed: " + Canonical({d});
        }
      } else if (Canonical({d}) != Canonical({it->second})) {
        return "create: an existing device changed: " + aid;
      }
    }
    return "";
  }
  if (!SameExcept(before, after, id)) return fmt::format("{} {}: other devices changed", op, id);
  const auth::Device& b = before.at(id);
  const auth::Device& a = after.at(id);
  if (op == "validate") {
    if (a.last_seen_at < b.last_seen_at || a.revoked != b.revoked || a.token_hash != b.token_hash ||
        a.created_at != b.created_at) {
      return "validate changed more than last_seen_at";
    }
    return "";
  }
  if (op == "revoke") {
    if (!a.revoked || a.last_seen_at != b.last_seen_at || a.created_at != b.created_at) {
      return "revoke changed more than revoked";
    }
    return "";
  }
  return "unknown operation " + std::string(op);
}

TEST(CrashSafety, DevicesJsonHoldsTheStateBeforeOrAfterTheSaveUnderWay) {
  kavro::testing::TempDir scratch;
  const std::string dir = scratch.path() + "/data";
  const std::string file = dir + "/devices.json";
  int killed_in_save = 0, completed_ops = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The registry grows by one device per cycle; start over now and then
    // so that every save stays small.
    if (round % 40 == 0) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    KillResult r = RunAndKill(
        [&](Reporter& rep) {
          auto s = auth::NewStore(dir);
          if (!s) _exit(5);
          auth::Store& store = **s;
          rep.Line("state " + Canonical(store.ListDevices()));
          rep.Line("ready");
          for (;;) {
            rep.Line("begin create");
            auto c = store.CreateDevice();
            if (!c) _exit(6);
            rep.Line("state " + Canonical(store.ListDevices()));
            rep.Line("begin validate " + c->device_id);
            if (!store.Validate(c->device_id, c->token)) _exit(7);
            rep.Line("state " + Canonical(store.ListDevices()));
            rep.Line("begin revoke " + c->device_id);
            if (!store.Revoke(c->device_id)) _exit(8);
            rep.Line("state " + Canonical(store.ListDevices()));
          }
        },
        RandomDelay(30000));
    ASSERT_TRUE(r.killed) << "the child ended on its own, status " << r.status;

    std::string last_state;
    std::string pending_op, pending_id;
    for (const std::string& line : r.lines) {
      if (line.rfind("state ", 0) == 0) {
        last_state = line.substr(6);
        if (!pending_op.empty()) ++completed_ops;
        pending_op.clear();
      } else if (line.rfind("begin ", 0) == 0) {
        pending_op = std::string(Word(line, 1));
        pending_id = std::string(Word(line, 2));
      }
    }
    ASSERT_FALSE(last_state.empty()) << "no state reported";

    // The file loads, and holds the last reported state or that state with
    // the pending operation applied.
    auto s = auth::NewStore(dir);
    ASSERT_TRUE(s) << "devices.json does not load after a kill: " << s.error().message()
                   << "\ncontent: " << Content(file);
    // Last-seen times are written by a timer, not by the operations: the file
    // may hold any time between creation and the one the child listed.
    const std::vector<auth::Device> listed = FromCanonical(last_state);
    std::vector<auth::Device> on_disk = (*s)->ListDevices();
    for (auth::Device& d : on_disk) {
      for (const auth::Device& l : listed) {
        if (l.device_id != d.device_id) continue;
        ASSERT_GE(d.last_seen_at, d.created_at) << d.device_id;
        ASSERT_LE(d.last_seen_at, l.last_seen_at) << d.device_id;
      }
    }
    const std::vector<auth::Device> written = WithoutLastSeen(listed);
    on_disk = WithoutLastSeen(on_disk);
    const std::string got = Canonical(on_disk);
    if (got != Canonical(written)) {
      ASSERT_FALSE(pending_op.empty())
          << "the file differs from the last saved state with no save under way";
      std::string why = CheckOneStep(written, on_disk, pending_op, pending_id);
      ASSERT_EQ(why, "") << "the file holds neither the state before nor after the "
                         << pending_op << " under way";
      ++killed_in_save;
    }
  }
  // Each round kills at most one save under way: temporary files of
  // interrupted saves must not pile up in the data directory.
  std::vector<std::string> names = ListDir(dir);
  size_t leftovers = 0;
  for (const auto& n : names) leftovers += n != "devices.json";
  EXPECT_LE(leftovers, 1u) << "temporary files left behind: " << names.size() - 1;
  std::printf("devices.json: %d kills, %d completed operations, %d kills between the "
              "state before and after a save\n",
              kRounds, completed_ops, killed_in_save);
}

// ---- audit.log --------------------------------------------------------------

// The number in an entry's command ("n=17 ...").
std::optional<int64_t> EntryNumber(const audit::Entry& e) {
  if (e.command.rfind("n=", 0) != 0) return std::nullopt;
  return std::stoll(e.command.substr(2));
}

TEST(CrashSafety, AuditLogLosesAtMostTheLineBeingWritten) {
  kavro::testing::TempDir scratch;
  const std::string dir = scratch.path() + "/data";
  // Small files, so that rotations and cleanups happen under the kills too.
  constexpr int64_t kMaxBytes = 8192;
  constexpr int kMaxFiles = 8;
  int64_t next = 0;               // the number the next child starts with
  std::set<int64_t> may_be_lost;  // entries under way at a kill
  int64_t last_done = -1;         // the last entry a child finished
  size_t torn_lines = 0;          // lines cut short, in the files kept
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int64_t first = next;
    KillResult r = RunAndKill(
        [&](Reporter& rep) {
          auto logger = audit::NewLogger(dir, kMaxBytes, kMaxFiles);
          if (!logger) _exit(5);
          std::mt19937 pad_rng(static_cast<unsigned>(first));
          rep.Line("ready");
          for (int64_t n = first;; ++n) {
            audit::Entry e;
            e.source = "ws";
            e.device_id = "device";
            e.pane_id = "main:0.1";
            e.action = "input";
            // Entries of varying length, some with characters the writer
            // escapes.
            e.command = fmt::format("n={} {}", n,
                                    std::string(pad_rng() % 300, "xy<&>"[pad_rng() % 5]));
            e.result = "sent";
            rep.Line(fmt::format("begin {}", n));
            (*logger)->Write(e);
            rep.Line(fmt::format("done {}", n));
          }
        },
        RandomDelay(8000));
    ASSERT_TRUE(r.killed) << "the child ended on its own, status " << r.status;
    int64_t done = last_done;
    std::optional<int64_t> pending;
    for (const std::string& line : r.lines) {
      if (line == "ready") continue;
      int64_t n = std::stoll(std::string(Word(line, 1)));
      if (Word(line, 0) == "done") {
        done = n;
        pending.reset();
      } else {
        pending = n;
      }
    }
    if (pending) may_be_lost.insert(*pending);

    // Every line of every audit file decodes, except the active file's last
    // line when an entry was under way.
    auto logger = audit::NewLogger(dir, kMaxBytes, kMaxFiles);
    ASSERT_TRUE(logger);
    auto files = (*logger)->ListFilesNewestFirst();
    ASSERT_TRUE(files);
    std::vector<int64_t> numbers;  // newest first
    size_t undecodable = 0;
    for (const std::string& name : *files) {
      auto content = common::ReadFile(dir + "/" + name);
      if (!content) continue;  // the active file before its first entry
      size_t lines = std::count(content->begin(), content->end(), '\n') +
                     (!content->empty() && content->back() != '\n');
      size_t decoded = 0;
      int64_t before = -1;
      for (;;) {
        auto page = (*logger)->ReadEntriesBackward(name, before, 2000);
        ASSERT_TRUE(page) << page.error().message();
        for (const auto& pe : page->entries) {
          auto n = EntryNumber(pe.entry);
          ASSERT_TRUE(n) << "an entry that no child wrote: " << pe.entry.command;
          numbers.push_back(*n);
        }
        decoded += page->entries.size();
        if (page->at_start) break;
        before = page->next_before;
      }
      undecodable += lines - decoded;
    }
    // A line that does not decode is an entry cut short by a kill, at most
    // one per kill.
    torn_lines = std::max(torn_lines, undecodable);
    ASSERT_LE(undecodable, may_be_lost.size())
        << "lines that do not decode: " << undecodable << "\n"
        << Tails(dir);
    // Numbers run without gaps and without repeats from the oldest kept
    // entry on, except entries that were under way at a kill.
    std::sort(numbers.begin(), numbers.end());
    ASSERT_TRUE(std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
        << "an entry appears twice: "
        << Around(dir, *std::adjacent_find(numbers.begin(), numbers.end()) + 1);
    if (numbers.empty()) {
      // Killed before any entry was ever finished.
      ASSERT_EQ(done, -1) << "entries were written and none is left";
      next = std::max(first, std::max(done, pending.value_or(done)) + 1);
      continue;
    }
    ASSERT_GE(numbers.back(), done) << "the last finished entry is missing; the files end\n"
                                    << Tails(dir) << "reported: " << LastLines(r.lines);
    ASSERT_LE(numbers.back(), std::max(first - 1, pending.value_or(done)))
        << "an entry no child began; reported: " << LastLines(r.lines) << "\n"
        << Around(dir, numbers.back() - 1);
    std::set<int64_t> present(numbers.begin(), numbers.end());
    for (int64_t n = numbers.front(); n <= done; ++n) {
      ASSERT_TRUE(present.count(n) || may_be_lost.count(n))
          << "entry " << n << " was written completely and is gone\n" << Around(dir, n)
          << Tails(dir) << "reported: " << LastLines(r.lines);
    }
    next = std::max(first, std::max(done, pending.value_or(done)) + 1);
    last_done = done;
  }
  std::printf("audit.log: %d kills, %lld entries written, %zu under way at a kill, up to %zu "
              "lines cut short in the kept files\n",
              kRounds, static_cast<long long>(next), may_be_lost.size(), torn_lines);
}

// ---- pair_limiter.json --------------------------------------------------------

TEST(CrashSafety, PairLimiterFileHoldsTheStateBeforeOrAfterTheSaveUnderWay) {
  kavro::testing::TempDir scratch;
  const std::string dir = scratch.path() + "/data";
  const std::string file = dir + "/pair_limiter.json";
  const std::string shadow = scratch.path() + "/shadow/pair_limiter.json";
  int killed_in_save = 0, saves = 0;
  int64_t tick = 0;       // the clock of the next child starts where the last one stopped
  std::string last_file;  // the file as the last round left it
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const int64_t start = tick;
    KillResult r = RunAndKill(
        [&](Reporter& rep) {
          // One simulated second per attempt: with a window of 20 s and three
          // admitted attempts per client, buckets fill, refuse and drain.
          auto now = std::make_shared<int64_t>(start);
          auto clock = [now] {
            return common::Time::FromUnixNano(
                (1'700'000'000 + *now) * int64_t{1'000'000'000} + 123'456'789);
          };
          auto limiter = auth::NewPairLimiter(std::chrono::seconds(20), 3, 0, file, clock);
          // The same limiter saving elsewhere tells what the next save writes.
          std::error_code ec;
          std::filesystem::remove(shadow, ec);
          if (auto cur = common::ReadFile(file)) {
            if (!common::WriteFileAtomic(shadow, *cur, 0600, false)) _exit(5);
          }
          auto twin = auth::NewPairLimiter(std::chrono::seconds(20), 3, 0, shadow, clock);
          rep.Line("ready");
          for (;; ++*now) {
            const std::string address = fmt::format("10.0.0.{}", *now % 5);
            twin->Allow(address);
            auto next = common::ReadFile(shadow);
            if (!next) _exit(6);
            rep.Line("next " + *next);
            limiter->Allow(address);
            auto saved = common::ReadFile(file);
            if (!saved || *saved != *next) _exit(7);
            rep.Line(fmt::format("saved {}", *now));
          }
        },
        RandomDelay(30000));
    ASSERT_TRUE(r.killed) << "the child ended on its own, status " << r.status;

    std::string before = last_file, after;
    bool pending = false;
    for (const std::string& line : r.lines) {
      if (line.rfind("next ", 0) == 0) {
        after = line.substr(5);
        pending = true;
      } else if (line.rfind("saved ", 0) == 0) {
        before = after;
        pending = false;
        tick = std::stoll(line.substr(6)) + 1;
        ++saves;
      }
    }
    if (pending) tick = std::max(tick, start) + 1;

    auto content = common::ReadFile(file);
    if (!content) {
      ASSERT_TRUE(before.empty()) << "pair_limiter.json is gone: " << content.error().message();
      continue;  // no save has ever completed
    }
    ASSERT_TRUE(common::ParseJsonValue(*content)) << "torn file: " << *content;
    if (*content != before) {
      ASSERT_TRUE(pending && *content == after)
          << "neither the state before nor after the save under way:\n"
          << *content << "\nbefore: " << before << "\nafter: " << after;
      ++killed_in_save;
    }
    last_file = *content;
  }
  std::vector<std::string> names = ListDir(dir);
  size_t leftovers = 0;
  for (const auto& n : names) leftovers += n != "pair_limiter.json";
  EXPECT_LE(leftovers, 1u) << "temporary files left behind: " << leftovers;
  std::printf("pair_limiter.json: %d kills, %d completed saves, %d kills between the state "
              "before and after a save\n",
              kRounds, saves, killed_in_save);
}

}  // namespace
}  // namespace kavro::reliability
