/*
 * Exercises the hub that turns tmux pane captures into numbered "output" events, keeps a bounded
 * replay buffer per pane and sends frames to subscribers. Most tests drive a hub whose poller
 * never runs with PushIfChanged or PushStyledIfChanged, record what a RecordingSubscriber
 * receives, decode it with Parse and inspect internals through HubPeer. Poll tests run single
 * cycles with HubPeer::PollOnce against tmux::MemoryTmux, whose call log shows what was listed and
 * captured. Wake tests start the poller with event waking, and the HubTmuxTest cases and the
 * FakeTmux case go through a process-backed tmux. Tests that start a poller stop it and unregister
 * their subscribers before those go out of scope.
 */
#include "ws/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/time.h"
#include "metrics/metrics.h"
#include "support/fake_tmux.h"
#include "support/tmux_server.h"
#include "support/wait.h"
#include "tmux/memory.h"
#include "tmux/process.h"
#include "ws/hub_peer.h"

namespace kavro::ws {
namespace {

using namespace std::chrono_literals;
using kavro::testing::WaitUntil;

// A subscriber that keeps every frame it is sent.
class RecordingSubscriber : public Subscriber {
 public:
  // DeviceID returns this string, and CloseDevice selects subscribers by it; the default empty
  // string is the anonymous case.
  explicit RecordingSubscriber(std::string device = "") : device_(std::move(device)) {}

  void SendLive(const Frame& frame) override { Keep(frame); }
  // Everything but the frames is ignored, so replayed and live frames land in one list in arrival
  // order and are told apart only by their seq.
  void SendReplay(const std::string&, bool, uint64_t, std::vector<Frame> frames) override {
    for (const Frame& f : frames) Keep(f);
  }
  std::string DeviceID() const override { return device_; }
  // Only counts, so a test can check how often the hub closed a subscriber without anything
  // actually disconnecting.
  void Close() override { closed_.fetch_add(1); }

  // Returns a copy taken under the lock, so a test may read while the poller thread is still
  // delivering.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  // Empties the list as it returns it, so later checks see only what arrived after this call.
  std::vector<Frame> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(frames_, {});
  }
  int Closed() const { return closed_.load(); }

 protected:
  // Protected so that BlockingSubscriber can record a frame after its own wait.
  void Keep(const Frame& frame) {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(frame);
  }

 private:
  std::string device_;
  std::mutex mu_;
  std::vector<Frame> frames_;
  std::atomic<int> closed_{0};
};

// An "output" event as the client reads it.
struct Output {
  std::string ts, session_id, data;
  uint64_t seq = 0;
  bool full = false;
};

// Shape checks use EXPECT, so a malformed frame fails the test but still returns an Output; when
// the JSON does not parse, every field keeps its default and seq is 0. Each frame is expected to
// be a single JSON object followed by a newline.
Output Parse(const Frame& frame) {
  Output out;
  EXPECT_FALSE(frame->empty());
  EXPECT_EQ(frame->back(), '\n');
  auto v = common::ParseJsonValue(*frame);
  EXPECT_TRUE(v) << *frame;
  if (!v) return out;
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("type").as_string(), "output");
  out.ts = o.at("ts").as_string();
  out.session_id = o.at("session_id").as_string();
  const auto& p = o.at("payload").as_object();
  out.data = p.at("data").as_string();
  out.seq = p.at("seq").to_number<uint64_t>();
  out.full = p.at("full").as_bool();
  return out;
}

std::vector<uint64_t> Seqs(const std::vector<Frame>& frames) {
  std::vector<uint64_t> out;
  for (const auto& f : frames) out.push_back(Parse(f).seq);
  return out;
}

// A tmux without panes, for hubs whose poller never runs.
tmux::MemoryTmux& NoPanes() {
  // A function-local static, so every TestHub and BoundedHub shares one empty MemoryTmux; their
  // pollers are never started, so nothing is listed from it.
  static tmux::MemoryTmux none;
  return none;
}

std::unique_ptr<Hub> TestHub(std::string mode = "snapshot") {
  // NoPanes gives the hub nothing to list. The third value, a line count, shows up as the Capture
  // argument in the poll tests (50 gives "50").
  return NewHub(NoPanes(), 500, 2000, nullptr, std::move(mode));
}

// Seven pushes: repeats are skipped, but a return to an earlier text is a change, because only the
// previous text is compared. That gives four changes numbered 1 to 4 with data a, b, c, a, each
// sent whole in snapshot mode.
TEST(HubTest, NumbersChangesFromOneWithoutGapsAndSkipsUnchangedText) {
  auto hub = TestHub();
  RecordingSubscriber s;
  hub->Register(&s);
  hub->Subscribe(&s, "main:0.0", 0);
  for (const char* text : {"a", "a", "b", "b", "b", "c", "a"}) hub->PushIfChanged("main:0.0", text);
  auto frames = s.Frames();
  EXPECT_EQ(Seqs(frames), (std::vector<uint64_t>{1, 2, 3, 4}));
  std::vector<std::string> data;
  for (const auto& f : frames) {
    Output o = Parse(f);
    EXPECT_EQ(o.session_id, "main:0.0");
    EXPECT_TRUE(o.full);
    EXPECT_TRUE(common::ParseRFC3339(o.ts)) << o.ts;
    data.push_back(o.data);
  }
  EXPECT_EQ(data, (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(HubPeer::Seq(*hub, "main:0.0"), 4u);
  // A size of 4 shows that every change is kept, not only the distinct texts.
  EXPECT_EQ(HubPeer::BufferSize(*hub, "main:0.0"), 4u);
}

// Subscribe works here without a prior Register. Each pane counts on its own: b's first change is
// seq 1 though a already has one.
TEST(HubTest, PanesAreNumberedIndependently) {
  auto hub = TestHub();
  RecordingSubscriber s;
  hub->Subscribe(&s, "a:0.0", 0);
  hub->Subscribe(&s, "b:0.0", 0);
  hub->PushIfChanged("a:0.0", "x");
  hub->PushIfChanged("b:0.0", "x");
  hub->PushIfChanged("a:0.0", "y");
  hub->PushIfChanged("c:0.0", "unwatched");
  auto frames = s.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(Parse(frames[0]).session_id, "a:0.0");
  EXPECT_EQ(Parse(frames[1]).session_id, "b:0.0");
  EXPECT_EQ(Parse(frames[1]).seq, 1u);
  EXPECT_EQ(Parse(frames[2]).seq, 2u);
  // c has no subscriber but is still numbered, so numbering does not depend on anyone watching.
  EXPECT_EQ(HubPeer::Seq(*hub, "c:0.0"), 1u);
}

// In both modes an empty text before any capture is not a change and creates no state. After text,
// an empty text is a change, sent whole because nothing of "hello\n" is left to extend.
TEST(HubTest, EmptyTextBeforeFirstChangeAndAfterText) {
  for (const char* mode : {"snapshot", "delta"}) {
    SCOPED_TRACE(mode);
    auto hub = TestHub(mode);
    RecordingSubscriber s;
    hub->Subscribe(&s, "p:0.0", 0);
    hub->PushIfChanged("p:0.0", "");
    hub->PushIfChanged("p:0.0", "");
    EXPECT_TRUE(s.Frames().empty());
    EXPECT_FALSE(HubPeer::HasPaneState(*hub, "p:0.0"));

    hub->PushIfChanged("p:0.0", "hello\n");
    hub->PushIfChanged("p:0.0", "");
    hub->PushIfChanged("p:0.0", "");
    auto frames = s.Frames();
    ASSERT_EQ(frames.size(), 2u);
    Output first = Parse(frames[0]), cleared = Parse(frames[1]);
    EXPECT_EQ(first.seq, 1u);
    EXPECT_EQ(first.data, "hello\n");
    EXPECT_TRUE(first.full);
    EXPECT_EQ(cleared.seq, 2u);
    EXPECT_EQ(cleared.data, "");
    EXPECT_TRUE(cleared.full);
  }
}

// Each case primes the pane with prev, discards that frame, pushes next and checks the single
// frame it makes. A tail is sent (full false) only in the mode spelled exactly "delta" and only
// when next is longer than prev and starts with it byte for byte: "abc\n" then "abc\ndef\n" sends
// "def\n". Any other change, and any other mode text, sends the whole text.
TEST(HubTest, WhatIsSentForAChange) {
  struct Case {
    const char* name;
    std::string mode, prev, next, data;
    bool full;
  } cases[] = {
      {"delta tail", "delta", "abc\n", "abc\ndef\n", "def\n", false},
      {"delta first byte differs", "delta", "abc\n", "xbc\ndef\n", "xbc\ndef\n", true},
      {"delta shrink", "delta", "abc\ndef\n", "abc\n", "abc\n", true},
      {"delta same length, differs", "delta", "abc\n", "abd\n", "abd\n", true},
      {"delta first capture", "delta", "", "abc\n", "abc\n", true},
      {"snapshot grows", "snapshot", "abc\n", "abc\ndef\n", "abc\ndef\n", true},
      {"capital Delta is snapshot", "Delta", "abc\n", "abc\ndef\n", "abc\ndef\n", true},
      {"other mode text is snapshot", "tail", "abc\n", "abc\ndef\n", "abc\ndef\n", true},
      {"empty mode is snapshot", "", "abc\n", "abc\ndef\n", "abc\ndef\n", true},
      {"delta bytes, not characters", "delta", "caf\xc3", "caf\xc3\xa9!", "\xef\xbf\xbd!",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = TestHub(c.mode);
    RecordingSubscriber s;
    hub->Subscribe(&s, "p:1.2", 0);
    // An empty prev is not pushed, since an empty first text is ignored anyway; that case
    // therefore checks a first capture.
    if (!c.prev.empty()) hub->PushIfChanged("p:1.2", c.prev);
    // Take drops the primer's frame so that only next's frame is examined.
    s.Take();
    hub->PushIfChanged("p:1.2", c.next);
    auto frames = s.Frames();
    ASSERT_EQ(frames.size(), 1u);
    Output o = Parse(frames[0]);
    EXPECT_EQ(o.data, c.data);
    EXPECT_EQ(o.full, c.full);
    // The replay carries exactly what was sent live.
    RecordingSubscriber late;
    // Subscribing from one below the live frame's seq replays exactly that change, so the replay
    // has to match the live frame in data, full flag and seq.
    hub->Subscribe(&late, "p:1.2", o.seq - 1);
    ASSERT_EQ(late.Frames().size(), 1u);
    Output replayed = Parse(late.Frames()[0]);
    EXPECT_EQ(replayed.data, o.data);
    EXPECT_EQ(replayed.full, o.full);
    EXPECT_EQ(replayed.seq, o.seq);
  }
}

// The default bound keeps 5000 changes per pane: after 5001 pushes, seq 1 is gone and a replay
// runs 2 to 5001 with no gap.
TEST(HubTest, The5001stChangeDropsTheOldest) {
  auto hub = TestHub();
  // The texts "1" to "5001" are all distinct, so every push is a change.
  for (int i = 1; i <= 5001; ++i) hub->PushIfChanged("p:0.0", std::to_string(i));
  EXPECT_EQ(HubPeer::BufferSize(*hub, "p:0.0"), 5000u);
  RecordingSubscriber s;
  hub->Subscribe(&s, "p:0.0", 0);
  auto frames = s.Frames();
  ASSERT_EQ(frames.size(), 5000u);
  EXPECT_EQ(Parse(frames.front()).seq, 2u);
  EXPECT_EQ(Parse(frames.front()).data, "2");
  EXPECT_EQ(Parse(frames.back()).seq, 5001u);
  EXPECT_EQ(Parse(frames.back()).data, "5001");
  auto seqs = Seqs(frames);
  for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
}

// A replay sends changes numbered strictly above from: 3 gives 4 and 5. A from at or past the
// current number, UINT64_MAX included, gives nothing, and so does an unknown pane.
TEST(HubTest, ReplayAfterFromSeq) {
  auto hub = TestHub();
  // Texts of growing length, so each of the five pushes is a change.
  for (int i = 1; i <= 5; ++i) hub->PushIfChanged("p:0.0", std::string(i, 'x'));
  struct Case {
    uint64_t from;
    std::vector<uint64_t> want;
  } cases[] = {
      {0, {1, 2, 3, 4, 5}}, {3, {4, 5}}, {5, {}}, {6, {}}, {UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    RecordingSubscriber s;
    hub->Subscribe(&s, "p:0.0", c.from);
    EXPECT_EQ(Seqs(s.Frames()), c.want) << "from " << c.from;
  }
  RecordingSubscriber none;
  hub->Subscribe(&none, "no:such.pane", 0);
  EXPECT_TRUE(none.Frames().empty());
}

// Dropping the oldest whole text takes the tails built on it along: a replay
// never starts with a tail whose base is gone. Here every change after the
// first is a tail, so the 5001st change leaves only the newest, as whole text.
TEST(HubTest, DroppingABaseDropsItsTailsAndReplayStartsWithWholeText) {
  auto hub = TestHub("delta");
  std::string text = "x";
  hub->PushIfChanged("p:0.0", text);
  // The text grows by one "y" per push, so in delta mode each of these 4999 changes is a one-byte
  // tail, and with the first they fill the 5000 entries exactly.
  for (int i = 0; i < 4999; ++i) hub->PushIfChanged("p:0.0", text += "y");
  EXPECT_EQ(HubPeer::BufferSize(*hub, "p:0.0"), 5000u);
  RecordingSubscriber live;
  // From 5000 nothing is replayed, so live receives only what follows.
  hub->Subscribe(&live, "p:0.0", 5000);
  hub->PushIfChanged("p:0.0", text += "y");
  // Live subscribers have the base: they still get the tail.
  auto frames = live.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Parse(frames[0]).data, "y");
  EXPECT_FALSE(Parse(frames[0]).full);

  RecordingSubscriber s;
  // From 1 would ask for 2 to 5001, but the base of all those tails is gone, so only 5001 is left,
  // resent as the whole 5001-byte text.
  hub->Subscribe(&s, "p:0.0", 1);
  frames = s.Frames();
  ASSERT_EQ(frames.size(), 1u);
  Output first = Parse(frames.front());
  EXPECT_EQ(first.seq, 5001u);
  EXPECT_EQ(first.data, text);
  EXPECT_TRUE(first.full);
  // The kept whole text is the last capture itself, not a copy.
  EXPECT_EQ(HubPeer::Buffered(*hub, "p:0.0")[0].data.get(), HubPeer::LastCapture(*hub, "p:0.0"));
}

TEST(HubTest, ReplayThenLiveAndRepeatedSubscribe) {
  auto hub = TestHub();
  hub->PushIfChanged("p:0.0", "one");
  hub->PushIfChanged("p:0.0", "two");
  RecordingSubscriber s;
  hub->Subscribe(&s, "p:0.0", 0);
  hub->PushIfChanged("p:0.0", "three");
  // Replay and live feed join without gap or repeat: 1 and 2 are replayed and 3 arrives live.
  EXPECT_EQ(Seqs(s.Take()), (std::vector<uint64_t>{1, 2, 3}));
  // A second subscription replays again but is not a second live feed.
  hub->Subscribe(&s, "p:0.0", 1);
  hub->PushIfChanged("p:0.0", "four");
  // From 1 replays 2 and 3, and 4 arrives only once, so a subscriber has at most one subscription
  // per pane.
  EXPECT_EQ(Seqs(s.Take()), (std::vector<uint64_t>{2, 3, 4}));
  // Each replayed event is stamped when it is sent.
  RecordingSubscriber late;
  hub->Subscribe(&late, "p:0.0", 0);
  for (const auto& f : late.Frames()) EXPECT_TRUE(common::ParseRFC3339(Parse(f).ts));
}

// A from beyond anything the pane has numbered does not hold back the pane's first change: it
// still arrives as seq 1, whole, even in delta mode.
TEST(HubTest, SubscriptionToAPaneNotYetSeenDeliversItsFirstChange) {
  auto hub = TestHub("delta");
  RecordingSubscriber s;
  hub->Subscribe(&s, "later:3.1", 42);
  hub->PushIfChanged("later:3.1", "first\n");
  auto frames = s.Frames();
  ASSERT_EQ(frames.size(), 1u);
  Output o = Parse(frames[0]);
  EXPECT_EQ(o.seq, 1u);
  EXPECT_TRUE(o.full);
  EXPECT_EQ(o.data, "first\n");
}

// Subscribers of one pane receive the same Frame object, compared by pointer, so a change is
// encoded once with one timestamp. The text, which holds markup characters and a raw high byte,
// still has to produce a frame that Parse accepts.
TEST(HubTest, AllSubscribersShareOneFrame) {
  auto hub = TestHub();
  RecordingSubscriber a, b, other;
  hub->Subscribe(&a, "p:0.0", 0);
  hub->Subscribe(&b, "p:0.0", 0);
  hub->Subscribe(&other, "q:0.0", 0);
  hub->PushIfChanged("p:0.0", "text <b>\xff");
  ASSERT_EQ(a.Frames().size(), 1u);
  ASSERT_EQ(b.Frames().size(), 1u);
  EXPECT_EQ(a.Frames()[0].get(), b.Frames()[0].get());
  EXPECT_EQ(Parse(a.Frames()[0]).ts, Parse(b.Frames()[0]).ts);
  EXPECT_TRUE(other.Frames().empty());
}

// The buffered entry and the last-capture record hold the same pointer, so a change's text is
// stored once and shared by both.
TEST(HubTest, ChangeTextIsStoredOnce) {
  auto hub = TestHub();
  hub->PushIfChanged("p:0.0", std::string(1000, 'a'));
  auto kept = HubPeer::Buffered(*hub, "p:0.0");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].data.get(), HubPeer::LastCapture(*hub, "p:0.0"));
}

// The same hub as TestHub, with byte bounds for each pane and for all panes together; the other
// ReplayBounds fields keep their defaults.
std::unique_ptr<Hub> BoundedHub(std::string mode, int64_t pane_bytes, int64_t total_bytes) {
  ReplayBounds bounds;
  bounds.pane_bytes = pane_bytes;
  bounds.total_bytes = total_bytes;
  return NewHub(NoPanes(), 500, 2000, nullptr, std::move(mode), bounds);
}

// A buffered change reduced to its number, whether it is whole text and its size in bytes,
// compared with the defaulted == in the bound tests.
struct Kept {
  uint64_t seq;
  bool full;
  size_t bytes;
  bool operator==(const Kept&) const = default;
};

std::vector<Kept> KeptOf(Hub& hub, const std::string& pane) {
  std::vector<Kept> out;
  for (const auto& item : HubPeer::Buffered(hub, pane)) {
    out.push_back({item.seq, item.full, item.data->size()});
  }
  return out;
}

// What a client that subscribes from 0 ends up showing.
std::string Replayed(Hub& hub, const std::string& pane) {
  RecordingSubscriber s;
  EXPECT_TRUE(hub.Subscribe(&s, pane, 0));
  std::string shown;
  auto frames = s.Frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    Output o = Parse(frames[i]);
    if (i == 0) {
      EXPECT_TRUE(o.full) << "replay starts with a tail";
    }
    // Rebuilds the screen as a client would: a whole-text event replaces what is shown, and a tail
    // is appended to it.
    shown = o.full ? o.data : shown + o.data;
  }
  // Unregistered because s is destroyed on return and the hub must not keep it.
  hub.Unregister(&s);
  return shown;
}

// With a 100-byte pane bound, the oldest entries are dropped until the pane fits, but the newest
// always stays. Snapshot: four 30-byte texts make 120, so seq 1 goes and 90 remain. Delta: at 110
// bytes, dropping seq 1 (40) also drops its tail seq 2 (10), leaving 60. At 105 bytes, dropping
// seq 3 takes tails 4 to 7 along, so the newest change is kept as whole text.
TEST(HubTest, PaneByteBoundDropsTheOldestAndKeepsTheNewest) {
  const std::string b40(40, 'B'), c30(30, 'C'), d10 = "0123456789", e35(35, 'e');
  struct Step {
    std::string text;
    std::vector<Kept> want;  // the buffer afterwards
  };
  struct Case {
    const char* mode;
    std::vector<Step> steps;
  } cases[] = {
      {"snapshot",
       {{std::string(30, 'a'), {{1, true, 30}}},
        {std::string(30, 'b'), {{1, true, 30}, {2, true, 30}}},
        {std::string(30, 'c'), {{1, true, 30}, {2, true, 30}, {3, true, 30}}},
        {std::string(30, 'd'), {{2, true, 30}, {3, true, 30}, {4, true, 30}}},
        // Larger than the bound alone: only the newest is left.
        {std::string(500, 'e'), {{5, true, 500}}},
        // Once a newer change exists, the large one is over the bound too.
        {std::string(10, 'f'), {{6, true, 10}}}}},
      {"delta",
       {{b40, {{1, true, 40}}},
        {b40 + d10, {{1, true, 40}, {2, false, 10}}},
        {c30, {{1, true, 40}, {2, false, 10}, {3, true, 30}}},
        {c30 + d10, {{1, true, 40}, {2, false, 10}, {3, true, 30}, {4, false, 10}}},
        {c30 + d10 + d10,
         {{1, true, 40}, {2, false, 10}, {3, true, 30}, {4, false, 10}, {5, false, 10}}},
        // 110 bytes: the oldest whole text goes and its tail with it.
        {c30 + d10 + d10 + d10, {{3, true, 30}, {4, false, 10}, {5, false, 10}, {6, false, 10}}},
        {c30 + d10 + d10 + d10 + e35,
         {{3, true, 30}, {4, false, 10}, {5, false, 10}, {6, false, 10}, {7, false, 35}}},
        // Over the bound with no whole text after the oldest: only the newest
        // stays, as the pane's whole text.
        {c30 + d10 + d10 + d10 + e35 + d10, {{8, true, 105}}},
        {c30 + d10 + d10 + d10 + e35 + d10 + "z", {{9, true, 106}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // An overall bound of 2^30 bytes is never reached here, so only the 100-byte pane bound acts.
    auto hub = BoundedHub(c.mode, 100, int64_t{1} << 30);
    for (const auto& step : c.steps) {
      hub->PushIfChanged("p:0.0", step.text);
      ASSERT_EQ(KeptOf(*hub, "p:0.0"), step.want) << "after " << step.text.size() << " bytes";
      int64_t bytes = 0;
      for (const auto& k : step.want) bytes += static_cast<int64_t>(k.bytes);
      EXPECT_EQ(HubPeer::BufferBytes(*hub, "p:0.0"), bytes);
      // With one pane, the hub-wide byte count equals this pane's, which checks that drops update
      // the total too.
      EXPECT_EQ(HubPeer::ReplayBytes(*hub), bytes);
      // Whatever was dropped, a replay from 0 still has to rebuild the latest text exactly.
      EXPECT_EQ(Replayed(*hub, "p:0.0"), step.text);
    }
  }
}

// Pane bound 1000 and overall bound 100: a holds 80 bytes and b 20. b's third change makes 110,
// and the hub drops a's oldest 40 bytes because a holds the most, leaving 70. c's 200-byte change
// is over the bound on its own, so drops go on until each pane has only its newest: 40 + 10 + 200
// = 250, still over the bound.
TEST(HubTest, OverallByteBoundDropsFromThePaneHoldingTheMostBytes) {
  auto hub = BoundedHub("snapshot", 1000, 100);
  hub->PushIfChanged("a:0.0", std::string(40, 'a'));
  hub->PushIfChanged("a:0.0", std::string(40, 'A'));
  hub->PushIfChanged("b:0.0", std::string(10, 'b'));
  hub->PushIfChanged("b:0.0", std::string(10, 'B'));
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 100);
  // Over by 10: the pane with 80 bytes gives up its oldest change, not the
  // pane that grew.
  hub->PushIfChanged("b:0.0", std::string(10, 'c'));
  EXPECT_EQ(KeptOf(*hub, "a:0.0"), (std::vector<Kept>{{2, true, 40}}));
  EXPECT_EQ(KeptOf(*hub, "b:0.0"), (std::vector<Kept>{{1, true, 10}, {2, true, 10}, {3, true, 10}}));
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 70);
  // A newest change over the whole bound: every pane keeps its newest.
  hub->PushIfChanged("c:0.0", std::string(200, 'c'));
  EXPECT_EQ(KeptOf(*hub, "a:0.0"), (std::vector<Kept>{{2, true, 40}}));
  EXPECT_EQ(KeptOf(*hub, "b:0.0"), (std::vector<Kept>{{3, true, 10}}));
  EXPECT_EQ(KeptOf(*hub, "c:0.0"), (std::vector<Kept>{{1, true, 200}}));
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 250);
}

// a's 50-byte base plus 10-byte tail and b's 45 bytes make 105, over 100. a holds the most, so its
// base goes; its tail cannot stay a tail and is kept as the 60-byte whole text. That leaves 105,
// still over, because each pane keeps its newest.
TEST(HubTest, OverallBoundLeavesAnotherPaneWholeTextFirst) {
  auto hub = BoundedHub("delta", 1000, 100);
  const std::string base(50, 'a');
  hub->PushIfChanged("a:0.0", base);
  hub->PushIfChanged("a:0.0", base + "0123456789");
  hub->PushIfChanged("b:0.0", std::string(45, 'b'));
  // Pane a lost its base: its tail is now kept as the whole text.
  EXPECT_EQ(KeptOf(*hub, "a:0.0"), (std::vector<Kept>{{2, true, 60}}));
  EXPECT_EQ(Replayed(*hub, "a:0.0"), base + "0123456789");
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 105);
}

TEST(HubTest, SubscriptionsAndPaneIdentifiersAreBounded) {
  ReplayBounds bounds;
  bounds.subscriptions = 3;
  bounds.pane_id_bytes = 10;
  auto hub = NewHub(NoPanes(), 500, 2000, nullptr, "snapshot", bounds);
  RecordingSubscriber s, t;
  for (auto* s_ : {&s, &t}) hub->Register(s_);
  // Subscribing again to "a" takes no new slot, so these four calls use three of the three
  // allowed.
  for (const char* pane : {"a", "b", "c", "a"}) EXPECT_TRUE(hub->Subscribe(&s, pane, 0)) << pane;
  auto refused = hub->Subscribe(&s, "d", 0);
  // A fourth distinct pane is refused and leaves no subscriber entry for "d".
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "too many subscriptions");
  hub->PushIfChanged("d", "x");
  hub->PushIfChanged("c", "x");
  // d's change reaches no one, so c's is the only frame s gets.
  EXPECT_EQ(s.Frames().size(), 1u);
  EXPECT_FALSE(HubPeer::HasSubscriberEntry(*hub, "d"));

  const std::string longest(10, 'p');
  // Pane identifiers may be up to pane_id_bytes long: ten bytes are accepted, eleven are refused.
  auto too_long = hub->Subscribe(&t, longest + "q", 0);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "session_id too long");
  EXPECT_TRUE(hub->Subscribe(&t, longest, 0));
  EXPECT_TRUE(hub->Subscribe(&t, "d", 0));

  // The bound is per subscriber and ends with it.
  hub->Unregister(&s);
  hub->Register(&s);
  EXPECT_TRUE(hub->Subscribe(&s, "d", 0));
  hub->Unregister(&s);
  hub->Unregister(&t);
}

// Unregistering a subscriber that never subscribed still removes its connection. Unregistering a
// removes p's subscriber entry, since a was its only subscriber, but keeps q's for b. Pane numbers
// and buffers stay, so a later subscriber is replayed p's 1 and 2 before 3 arrives live.
TEST(HubTest, UnregisterRemovesTheSubscriberButKeepsPaneState) {
  auto hub = TestHub();
  RecordingSubscriber a, b, never;
  for (auto* s : {&a, &b, &never}) hub->Register(s);
  hub->Subscribe(&a, "p:0.0", 0);
  hub->Subscribe(&a, "q:0.0", 0);
  hub->Subscribe(&b, "q:0.0", 0);
  hub->PushIfChanged("p:0.0", "1");
  hub->PushIfChanged("q:0.0", "1");

  hub->Unregister(&never);
  EXPECT_EQ(HubPeer::Conns(*hub), 2u);
  EXPECT_TRUE(HubPeer::HasSubscriberEntry(*hub, "p:0.0"));

  hub->Unregister(&a);
  EXPECT_EQ(HubPeer::Conns(*hub), 1u);
  EXPECT_FALSE(HubPeer::HasSubscriberEntry(*hub, "p:0.0"));
  EXPECT_TRUE(HubPeer::HasSubscriberEntry(*hub, "q:0.0"));
  hub->PushIfChanged("p:0.0", "2");
  hub->PushIfChanged("q:0.0", "2");
  EXPECT_EQ(a.Frames().size(), 2u);  // nothing after Unregister
  EXPECT_EQ(Seqs(b.Frames()), (std::vector<uint64_t>{1, 2}));

  hub->Unregister(&b);
  EXPECT_FALSE(HubPeer::HasSubscriberEntry(*hub, "q:0.0"));
  EXPECT_EQ(HubPeer::Seq(*hub, "q:0.0"), 2u);
  EXPECT_EQ(HubPeer::BufferSize(*hub, "p:0.0"), 2u);
  RecordingSubscriber next;
  hub->Subscribe(&next, "p:0.0", 0);
  hub->PushIfChanged("p:0.0", "3");
  EXPECT_EQ(Seqs(next.Frames()), (std::vector<uint64_t>{1, 2, 3}));
}

// A subscriber whose sends block until released.
class BlockingSubscriber : public RecordingSubscriber {
 public:
  void SendLive(const Frame& frame) override {
    entered_.set_value();
    release_.get_future().wait();
    Keep(frame);
  }
  std::promise<void> entered_, release_;
};

// While the poller thread sits inside SendLive, Unregister on another thread must not return. Once
// released, both threads finish and the frame is recorded. Destroying s and pushing again then
// checks that the hub does not call into it.
TEST(HubTest, UnregisterWaitsForALiveSendToTheSubscriber) {
  auto hub = TestHub();
  auto s = std::make_unique<BlockingSubscriber>();
  hub->Register(s.get());
  hub->Subscribe(s.get(), "p:0.0", 0);
  auto entered = s->entered_.get_future();
  std::thread poller([&] { hub->PushIfChanged("p:0.0", "x"); });
  entered.wait();
  std::atomic<bool> unregistered{false};
  std::thread reader([&] {
    hub->Unregister(s.get());
    unregistered = true;
  });
  // A fixed wait gives Unregister the chance to return too early, which would show as unregistered
  // being true.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(unregistered.load());
  s->release_.set_value();
  reader.join();
  poller.join();
  EXPECT_TRUE(unregistered.load());
  EXPECT_EQ(s->Frames().size(), 1u);
  s.reset();  // the hub no longer refers to it
  hub->PushIfChanged("p:0.0", "y");
}

// CloseDevice closes each registered subscriber whose DeviceID matches, once. An empty name closes
// nothing, anonymous subscribers included, and an unknown name does nothing. unregistered shares
// "d1" but was never registered, so it stays open.
TEST(HubTest, CloseDeviceClosesOnlyThatDevicesRegisteredSubscribers) {
  auto hub = TestHub();
  RecordingSubscriber d1a("d1"), d1b("d1"), d2("d2"), anon(""), unregistered("d1");
  for (auto* s : {&d1a, &d1b, &d2, &anon}) hub->Register(s);
  hub->CloseDevice("d1");
  EXPECT_EQ(d1a.Closed(), 1);
  EXPECT_EQ(d1b.Closed(), 1);
  EXPECT_EQ(d2.Closed(), 0);
  EXPECT_EQ(anon.Closed(), 0);
  EXPECT_EQ(unregistered.Closed(), 0);
  hub->CloseDevice("");
  EXPECT_EQ(anon.Closed(), 0);
  hub->CloseDevice("d3");
  EXPECT_EQ(d2.Closed(), 0);
  // Closing does not unregister: its connection does that when its reader ends.
  EXPECT_EQ(HubPeer::Conns(*hub), 4u);
}

// An in-memory tmux holding `panes` with their texts.
void AddPanes(tmux::MemoryTmux& t, const std::vector<std::pair<std::string, std::string>>& panes) {
  // The three fields after the id are the same for every pane added here.
  for (const auto& [id, text] : panes) t.AddPane({id, "s", "w", "t"}, text);
}

// The panes captured so far, with the line counts asked for.
std::vector<std::pair<std::string, std::string>> Captures(const tmux::MemoryTmux& t) {
  std::vector<std::pair<std::string, std::string>> out;
  // Reads MemoryTmux's call log: args[0] is the pane and args[1] the line count passed to Capture.
  for (const auto& call : t.Calls()) {
    if (call.op == "Capture") out.emplace_back(call.args[0], call.args[1]);
  }
  return out;
}

// The error a failing ListPanes is given in these tests.
const common::Error kListingFails = common::Error::New("tmux [list-panes]: exit status 1 ()");

// Two cycles over three panes make six captures in listing order. The line count 0 given to NewHub
// appears as "1" in the capture call. The texts do not change on the second cycle, so the
// subscriber gets only seq 1, and each cycle counts once.
TEST(HubPollTest, CycleCapturesEveryListedPaneInOrder) {
  tmux::MemoryTmux fake;
  AddPanes(fake, {{"a:0.0", "A"}, {"a:0.1", "B"}, {"b:1.0", "C"}});
  auto collector = metrics::NewCollector();
  auto hub = NewHub(fake, 500, 0, collector.get(), "");
  RecordingSubscriber s;
  hub->Subscribe(&s, "a:0.1", 0);
  HubPeer::PollOnce(*hub);
  HubPeer::PollOnce(*hub);
  const auto captures = Captures(fake);
  ASSERT_EQ(captures.size(), 6u);
  EXPECT_EQ(captures[0], (std::pair<std::string, std::string>{"a:0.0", "1"}));
  EXPECT_EQ(captures[2].first, "b:1.0");
  EXPECT_EQ(Seqs(s.Frames()), (std::vector<uint64_t>{1}));
  EXPECT_EQ(collector->tmux_poll_cycles.load(), 2u);
  EXPECT_EQ(collector->tmux_poll_errors.load(), 0u);
  EXPECT_EQ(collector->tmux_capture_errors.load(), 0u);
}

// A failed listing counts a cycle and a poll error and captures nothing, so the new texts are not
// seen. A failed capture counts a capture error and leaves that pane's number and last capture as
// they were, while the next pane is still captured.
TEST(HubPollTest, FailuresOnlyMoveTheirCounters) {
  tmux::MemoryTmux fake;
  AddPanes(fake, {{"a:0.0", "A"}, {"a:0.1", "B"}});
  auto collector = metrics::NewCollector();
  auto hub = NewHub(fake, 500, 2000, collector.get(), "snapshot");
  HubPeer::PollOnce(*hub);

  fake.Fail("ListPanes", kListingFails);
  fake.SetText("a:0.0", "A2");
  fake.SetText("a:0.1", "B2");
  HubPeer::PollOnce(*hub);
  EXPECT_EQ(collector->tmux_poll_cycles.load(), 2u);
  EXPECT_EQ(collector->tmux_poll_errors.load(), 1u);
  // Both captures come from the first cycle; the failed listing added none.
  EXPECT_EQ(Captures(fake).size(), 2u);
  EXPECT_EQ(HubPeer::Seq(*hub, "a:0.0"), 1u);

  // A failed capture leaves that pane as it was; the next pane goes on.
  fake.Fail("ListPanes", std::nullopt);
  fake.Fail("Capture", common::Error::New("tmux [capture-pane]: no pane"), "a:0.0");
  HubPeer::PollOnce(*hub);
  EXPECT_EQ(collector->tmux_capture_errors.load(), 1u);
  EXPECT_EQ(HubPeer::Seq(*hub, "a:0.0"), 1u);
  EXPECT_EQ(*HubPeer::LastCapture(*hub, "a:0.0"), "A");
  EXPECT_EQ(HubPeer::Seq(*hub, "a:0.1"), 2u);

  // Without a collector nothing is counted and nothing else changes.
  auto quiet = NewHub(fake, 500, 2000, nullptr, "snapshot");
  fake.Fail("ListPanes", kListingFails);
  HubPeer::PollOnce(*quiet);
  fake.Fail("ListPanes", std::nullopt);
  HubPeer::PollOnce(*quiet);
  // With a null collector, the failed and the good cycle run as they do with one: a:0.1 gets its
  // first number.
  EXPECT_EQ(HubPeer::Seq(*quiet, "a:0.1"), 1u);
}

// A pane missing from a successful listing loses its last capture and its buffer but keeps its
// number. When it comes back with the same text, there is no last capture to compare with, so that
// text is a change, numbered 3 and sent whole even in delta mode.
TEST(HubPollTest, PaneThatLeavesTheListingIsForgottenButKeepsItsNumber) {
  tmux::MemoryTmux fake;
  AddPanes(fake, {{"a:0.0", std::string(100, 'a')}, {"b:0.0", std::string(300, 'b')}});
  auto hub = NewHub(fake, 500, 2000, nullptr, "delta");
  HubPeer::PollOnce(*hub);
  const std::string b_text = std::string(300, 'b') + "more";
  fake.SetText("b:0.0", b_text);
  HubPeer::PollOnce(*hub);
  EXPECT_EQ(HubPeer::Seq(*hub, "b:0.0"), 2u);
  // 100 for a, 300 for b's whole text and 4 for its delta tail "more".
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 404);

  // A failed listing forgets nothing.
  fake.Fail("ListPanes", kListingFails);
  HubPeer::PollOnce(*hub);
  EXPECT_EQ(HubPeer::BufferSize(*hub, "b:0.0"), 2u);

  fake.Fail("ListPanes", std::nullopt);
  fake.RemovePane("b:0.0");
  HubPeer::PollOnce(*hub);
  EXPECT_EQ(HubPeer::BufferSize(*hub, "b:0.0"), 0u);
  EXPECT_EQ(HubPeer::LastCapture(*hub, "b:0.0"), nullptr);
  // b's 304 bytes left the total, and a's 100 remain.
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 100);
  EXPECT_EQ(HubPeer::BufferSize(*hub, "a:0.0"), 1u);

  // The identifier comes back with the same text: a change, numbered on,
  // and whole text for a subscriber.
  RecordingSubscriber s;
  // From 2 means the subscriber already has everything b was numbered, so only the returning
  // change is expected.
  ASSERT_TRUE(hub->Subscribe(&s, "b:0.0", 2));
  AddPanes(fake, {{"b:0.0", b_text}});
  HubPeer::PollOnce(*hub);
  auto frames = s.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Parse(frames[0]).seq, 3u);
  EXPECT_TRUE(Parse(frames[0]).full);
  EXPECT_EQ(Parse(frames[0]).data, b_text);
}

// With a 10 ms interval the poller runs cycles by itself, and the loop waits up to 30 s for three
// of them. After Stop, the count must stay the same over 100 ms.
TEST(HubPollTest, PollerPollsOnEveryTickUntilStopped) {
  tmux::MemoryTmux fake;
  AddPanes(fake, {{"a:0.0", ""}});
  auto collector = metrics::NewCollector();
  auto hub = NewHub(fake, 10, 2000, collector.get(), "snapshot");
  hub->Start();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (collector->tmux_poll_cycles.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  hub->Stop();
  const uint64_t cycles = collector->tmux_poll_cycles.load();
  EXPECT_GE(cycles, 3u);
  // Stopped means stopped: no cycle runs after Stop returns.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(collector->tmux_poll_cycles.load(), cycles);
}


// Searches the decoded data rather than the raw JSON, so escaping inside the frame cannot hide a
// match.
bool AnyFrameContains(RecordingSubscriber& s, std::string_view text) {
  for (const auto& f : s.Frames()) {
    if (Parse(f).data.find(text) != std::string::npos) return true;
  }
  return false;
}

// Typed input is captured shortly after, and once more a little later,
// without waiting for the poll interval (ten minutes here); other panes
// wait for it.
TEST(HubPollTest, APaneTypedIntoIsCapturedSoonAfterWhilePolling) {
  tmux::MemoryTmux fake;
  AddPanes(fake, {{"a:0.0", "one"}, {"a:0.1", "other"}});
  auto hub = NewHub(fake, 600000, 2000, nullptr, "snapshot");
  RecordingSubscriber s;
  hub->Register(&s);
  hub->Start();
  ASSERT_TRUE(hub->Subscribe(&s, "a:0.0", 0));
  auto captures = [&](const std::string& pane) {
    int n = 0;
    for (const auto& call : fake.Calls()) n += call.op == "Capture" && call.args.at(0) == pane;
    return n;
  };
  fake.SetText("a:0.0", "one two");
  hub->Typed("a:0.0");
  EXPECT_TRUE(WaitUntil([&] { return AnyFrameContains(s, "one two"); }));
  EXPECT_TRUE(WaitUntil([&] { return captures("a:0.0") == 2; }));
  // Each input gets its captures again.
  fake.SetText("a:0.0", "one two three");
  hub->Typed("a:0.0");
  EXPECT_TRUE(WaitUntil([&] { return AnyFrameContains(s, "one two three"); }));
  EXPECT_TRUE(WaitUntil([&] { return captures("a:0.0") == 4; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(captures("a:0.0"), 4);
  EXPECT_EQ(captures("a:0.1"), 0);
  hub->Stop();
  hub->Unregister(&s);
}

// SetUp starts a tmux server through testing::TmuxServer, and process_ is the process-backed tmux
// the hubs talk to.
class HubTmuxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmux_.Start()); }
  testing::TmuxServer tmux_;
  tmux::ProcessTmux process_;
};

// The interval is 20 ms and the line count 50. Every frame has to be whole and numbered 1, 2, 3
// and so on in order.
TEST_F(HubTmuxTest, PaneOutputArrivesAsNumberedChanges) {
  auto collector = metrics::NewCollector();
  auto hub = NewHub(process_, 20, 50, collector.get(), "snapshot");
  RecordingSubscriber s;
  hub->Register(&s);
  hub->Subscribe(&s, "main:0.0", 0);
  hub->Start();
  ASSERT_TRUE(WaitUntil([&] { return !s.Frames().empty(); }));
  // The typed line holds "$((6*7))", not the result, so "hub-marker-42" shows up only once the
  // shell has run the command.
  tmux_.TmuxOrFail({"send-keys", "-t", "main:0.0", "echo hub-marker-$((6*7))", "C-m"});
  ASSERT_TRUE(WaitUntil([&] { return AnyFrameContains(s, "hub-marker-42"); }));
  hub->Stop();
  hub->Unregister(&s);
  auto frames = s.Frames();
  ASSERT_GE(frames.size(), 2u);
  for (size_t i = 0; i < frames.size(); ++i) {
    Output o = Parse(frames[i]);
    EXPECT_EQ(o.seq, i + 1);
    EXPECT_EQ(o.session_id, "main:0.0");
    EXPECT_TRUE(o.full);
  }
  EXPECT_GE(collector->tmux_poll_cycles.load(), 2u);
  EXPECT_EQ(collector->tmux_poll_errors.load(), 0u);
  EXPECT_EQ(collector->tmux_capture_errors.load(), 0u);

  // Once the shell is quiet, a cycle brings no new number.
  EXPECT_TRUE(WaitUntil([&] {
    const uint64_t before = HubPeer::Seq(*hub, "main:0.0");
    HubPeer::PollOnce(*hub);
    return HubPeer::Seq(*hub, "main:0.0") == before;
  }));
}

// For one cycle PATH points at a directory with no tmux: the listing fails, counting one poll
// error and no capture error, and no pane state is made. With PATH restored, the next cycle lists
// the pane and numbers main:0.0 as 1.
TEST_F(HubTmuxTest, ListingWithoutTmuxOnPathOnlyCounts) {
  auto collector = metrics::NewCollector();
  auto hub = NewHub(process_, 500, 50, collector.get(), "snapshot");
  {
    testing::ScopedEnv path("PATH", tmux_.dir());  // holds no tmux
    HubPeer::PollOnce(*hub);
  }
  EXPECT_EQ(collector->tmux_poll_cycles.load(), 1u);
  EXPECT_EQ(collector->tmux_poll_errors.load(), 1u);
  EXPECT_EQ(collector->tmux_capture_errors.load(), 0u);
  EXPECT_FALSE(HubPeer::HasPaneState(*hub, "main:0.0"));

  HubPeer::PollOnce(*hub);
  EXPECT_EQ(collector->tmux_poll_errors.load(), 1u);
  EXPECT_EQ(HubPeer::Seq(*hub, "main:0.0"), 1u);
}

TEST(HubPollTest, FailingListingAndCaptureOnlyMoveTheirCounters) {
  tmux::MemoryTmux fake;
  auto collector = metrics::NewCollector();
  auto hub = NewHub(fake, 500, 50, collector.get(), "snapshot");
  RecordingSubscriber s;
  hub->Subscribe(&s, "main:0.0", 0);
  hub->Subscribe(&s, "main:0.1", 0);

  fake.Fail("ListPanes", kListingFails);
  HubPeer::PollOnce(*hub);
  EXPECT_EQ(collector->tmux_poll_errors.load(), 1u);
  // Only the failed listing is in the log; no capture follows it.
  EXPECT_EQ(fake.Calls().size(), 1u);

  fake.Fail("ListPanes", std::nullopt);
  // Clearing the log lets the next check see one cycle's calls only.
  fake.ClearCalls();
  AddPanes(fake, {{"main:0.0", ""}, {"main:0.1", "$ ls\n"}});
  fake.Fail("Capture", common::Error::New("can't find pane: main:0.0"), "main:0.0");
  HubPeer::PollOnce(*hub);
  // The exact log shows that main:0.0's failed capture does not stop main:0.1's capture in the
  // same cycle.
  EXPECT_EQ(fake.Calls(), (std::vector<tmux::MemoryTmux::Call>{
                              {"ListPanes", {}},
                              {"Capture", {"main:0.0", "50"}},
                              {"Capture", {"main:0.1", "50"}}}));
  EXPECT_EQ(collector->tmux_poll_cycles.load(), 2u);
  EXPECT_EQ(collector->tmux_poll_errors.load(), 1u);
  EXPECT_EQ(collector->tmux_capture_errors.load(), 1u);
  EXPECT_FALSE(HubPeer::HasPaneState(*hub, "main:0.0"));
  auto frames = s.Frames();
  ASSERT_EQ(frames.size(), 1u);
  Output o = Parse(frames[0]);
  EXPECT_EQ(o.session_id, "main:0.1");
  EXPECT_EQ(o.seq, 1u);
  EXPECT_EQ(o.data, "$ ls\n");
}

// A capture that never ends is cut at the call deadline; the poller counts
// it and goes on with the next pane in the same cycle.
TEST(HubFakeTmuxTest, AHungCaptureIsCutAtTheDeadlineAndThePollerGoesOn) {
  // The fake answers call 0, the listing, with two panes and every other call with "$ ls\n", but
  // its script makes any call naming main:0.0 sleep. ProcessTmux's 3 s call timeout cuts that
  // capture, which counts as a capture error, and main:0.1 is captured next. That makes three
  // calls: the listing and two captures.
  testing::FakeTmux fake;
  // Long enough for the stand-in's listing to answer on a loaded machine.
  tmux::ProcessTmux process(std::chrono::seconds(3));
  auto collector = metrics::NewCollector();
  auto hub = NewHub(process, 500, 50, collector.get(), "snapshot");
  RecordingSubscriber s;
  hub->Subscribe(&s, "main:0.1", 0);
  fake.SetCallResult(0, "|main:0.0|main|sh|host|\n|main:0.1|main|sh|host|\n");
  fake.SetResult("$ ls\n");
  fake.SetScript("case \"$*\" in *main:0.0*) exec sleep 100000 ;; esac");

  const auto start = std::chrono::steady_clock::now();
  HubPeer::PollOnce(*hub);
  // Without a deadline the cycle would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(collector->tmux_capture_errors.load(), 1u);
  EXPECT_FALSE(HubPeer::HasPaneState(*hub, "main:0.0"));
  auto frames = s.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Parse(frames[0]).session_id, "main:0.1");
  EXPECT_EQ(fake.Calls().size(), 3u);
}

// The hub woken by the in-memory tmux's announcements, with an interval far
// longer than any wait below: whatever arrives in time was woken.
class HubWakeTest : public ::testing::Test {
 protected:
  // Wake{true, ...} turns on event waking, and the default ten-minute safety pass keeps it out of
  // tests that set no pass of their own.
  void StartHub(std::chrono::milliseconds safety_pass = std::chrono::minutes(10)) {
    hub_ = NewHub(fake_, 600000, 2000, collector_.get(), "snapshot", {},
                  Wake{true, safety_pass});
    hub_->Register(&s_);
    hub_->Start();
  }
  void TearDown() override {
    // hub_ is null when a test never made one; otherwise the hub is stopped and then s_
    // unregistered.
    if (hub_) {
      hub_->Stop();
      hub_->Unregister(&s_);
    }
  }
  int64_t Captures(const std::string& pane) {
    int64_t n = 0;
    for (const auto& call : fake_.Calls()) n += call.op == "Capture" && call.args.at(0) == pane;
    return n;
  }

  tmux::MemoryTmux fake_;
  std::unique_ptr<metrics::Collector> collector_ = metrics::NewCollector();
  RecordingSubscriber s_;
  std::unique_ptr<Hub> hub_;
};

// Joining the watched set captures each pane once more, so both reach 2. Announced output then
// captures only a:0.0, so a:0.1 stays at 2. The subscriber gets seq 1 and seq 2, because "one" did
// not change at the join capture.
TEST_F(HubWakeTest, AnnouncedOutputIsCapturedAtOnceAndOnlyThatPane) {
  AddPanes(fake_, {{"a:0.0", "one"}, {"a:0.1", "other"}});
  StartHub();
  hub_->Subscribe(&s_, "a:0.0", 0);
  // The start lists and captures everything once.
  ASSERT_TRUE(WaitUntil([&] { return Captures("a:0.0") == 1 && Captures("a:0.1") == 1; }));
  fake_.AnnounceWatched({"a:0.0", "a:0.1"});
  ASSERT_TRUE(WaitUntil([&] { return Captures("a:0.0") == 2; }));

  fake_.SetText("a:0.0", "one two");
  fake_.AnnounceOutput("a:0.0");
  ASSERT_TRUE(WaitUntil([&] { return AnyFrameContains(s_, "one two"); }));
  EXPECT_EQ(Captures("a:0.1"), 2);
  EXPECT_EQ(Seqs(s_.Frames()), (std::vector<uint64_t>{1, 2}));
}

// A layout announcement makes the hub list again, so b:0.0, added afterwards, is captured and its
// text delivered. Output from c:0.0, not yet listed, likewise makes it list.
TEST_F(HubWakeTest, ALayoutChangeListsAndCapturesNewPanes) {
  AddPanes(fake_, {{"a:0.0", "one"}});
  StartHub();
  ASSERT_TRUE(WaitUntil([&] { return Captures("a:0.0") == 1; }));
  hub_->Subscribe(&s_, "b:0.0", 0);
  fake_.AddPane({"b:0.0", "b", "w", "t"}, "new pane");
  fake_.AnnounceLayout();
  ASSERT_TRUE(WaitUntil([&] { return AnyFrameContains(s_, "new pane"); }));
  // Output of a pane the hub has not listed yet makes it list.
  hub_->Subscribe(&s_, "c:0.0", 0);
  fake_.AddPane({"c:0.0", "c", "w", "t"}, "third");
  fake_.AnnounceOutput("c:0.0");
  EXPECT_TRUE(WaitUntil([&] { return AnyFrameContains(s_, "third"); }));
}

// The interval is 100 ms and the safety pass 1000 ms. b:0.0 is never announced as watched, so it
// is captured every interval; 25 captures take some 2.5 s, time for at least two safety passes.
// Over that span a:0.0 has only its start and join captures, because its text did not move. An
// unannounced change is then picked up by a safety pass.
TEST_F(HubWakeTest, UnwatchedPanesArePolledAndTheSafetyPassCatchesWhatWasNotAnnounced) {
  AddPanes(fake_, {{"a:0.0", "watched"}, {"b:0.0", "polled"}});
  hub_ = NewHub(fake_, 100, 2000, collector_.get(), "snapshot", {}, Wake{true, 1000ms});
  hub_->Register(&s_);
  hub_->Subscribe(&s_, "a:0.0", 0);
  hub_->Start();
  // Watching starts before the first listing.
  ASSERT_TRUE(WaitUntil([&] { return Captures("a:0.0") >= 1; }));
  fake_.AnnounceWatched({"a:0.0"});
  // The unwatched pane is captured every interval; the watched one when it
  // joins, and by the safety pass only when its signature moved.
  ASSERT_TRUE(WaitUntil([&] { return Captures("b:0.0") >= 25; }));
  EXPECT_EQ(Captures("a:0.0"), 2);
  // At least two ListActivity calls show that safety passes ran without capturing a:0.0.
  EXPECT_GE(fake_.CallCount("ListActivity"), 2);
  fake_.SetText("a:0.0", "changed unannounced");
  EXPECT_TRUE(WaitUntil([&] { return AnyFrameContains(s_, "changed unannounced"); }));
}

// Watch fails, so the hub polls every 20 ms instead. Five captures arrive within the wait although
// the safety pass is 600000 ms.
TEST_F(HubWakeTest, ATmuxWithoutEventsIsPolled) {
  AddPanes(fake_, {{"a:0.0", "one"}});
  fake_.Fail("Watch", common::Error::New("no events here"));
  hub_ = NewHub(fake_, 20, 2000, collector_.get(), "snapshot", {}, Wake{true, 600000ms});
  hub_->Register(&s_);
  hub_->Start();
  EXPECT_TRUE(WaitUntil([&] { return Captures("a:0.0") >= 5; }));
}

// Output is announced about every millisecond against a 300 ms interval. Captures counted from the
// 1 s mark must number at least one, since a busy pane is still captured, and at most twice the
// spaced count.
TEST_F(HubWakeTest, ABusyPaneIsCapturedAtMostOncePerIntervalOnceSpaced) {
  AddPanes(fake_, {{"a:0.0", "0"}});
  hub_ = NewHub(fake_, 300, 2000, collector_.get(), "snapshot", {}, Wake{true, 600000ms});
  hub_->Register(&s_);
  hub_->Start();
  ASSERT_TRUE(WaitUntil([&] { return Captures("a:0.0") >= 1; }));
  fake_.AnnounceWatched({"a:0.0"});
  // Announce output every millisecond for 2.4 s.
  const auto start = std::chrono::steady_clock::now();
  int64_t at_one_second = -1;
  std::chrono::steady_clock::time_point one_second;
  // Each round sets a new text, so every capture finds a change.
  for (int i = 1; std::chrono::steady_clock::now() - start < 2400ms; ++i) {
    fake_.SetText("a:0.0", std::to_string(i));
    fake_.AnnounceOutput("a:0.0");
    // Takes the count once, when 1 s has first passed, so the first second is left out of the
    // spacing check.
    if (at_one_second < 0 && std::chrono::steady_clock::now() - start >= 1000ms) {
      at_one_second = Captures("a:0.0");
      one_second = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(1ms);
  }
  const int64_t after = Captures("a:0.0") - at_one_second;
  // Spaced, the pane is captured once per 300 ms of the span counted (some
  // 1.4 s, longer when this thread was held up): 5. Captured on every
  // announcement it would be hundreds; never captured while busy, none.
  const int64_t spaced = (std::chrono::steady_clock::now() - one_second) / 300ms + 1;
  // Twice spaced allows one extra capture per interval: a 1.4 s span gives 1400 / 300 + 1 = 5, so
  // up to 10.
  EXPECT_LE(after, 2 * spaced) << spaced;
  EXPECT_GE(after, 1);
}

// The real tmux's control-mode clients drive the hub (allowed on any tmux
// with them: one session, nothing made while a client attaches).
TEST_F(HubTmuxTest, ControlModeEventsWakeTheHub) {
  // The default call timeout, with attaching allowed, so that the hub's control-mode clients can
  // attach to this server.
  tmux::ProcessTmux process(tmux::kDefaultCallTimeout, tmux::ProcessTmux::RiskyAttach::kAllow);
  auto collector = metrics::NewCollector();
  auto hub = NewHub(process, 600000, 50, collector.get(), "snapshot", {},
                    Wake{true, std::chrono::minutes(10)});
  RecordingSubscriber s;
  hub->Register(&s);
  hub->Subscribe(&s, "main:0.0", 0);
  hub->Start();
  // The first frame shows the start pass ran. Waiting for a control-mode client before typing
  // means that, with a ten-minute interval, the marker can only arrive through an event.
  ASSERT_TRUE(WaitUntil([&] { return !s.Frames().empty(); }));
  ASSERT_TRUE(WaitUntil([&] {
    return tmux_.Tmux({"list-clients"}).output.find("control-mode") != std::string::npos;
  }));
  tmux_.TmuxOrFail({"send-keys", "-t", "main:0.0", "echo woken-$((6*7))", "C-m"});
  EXPECT_TRUE(WaitUntil([&] { return AnyFrameContains(s, "woken-42"); }));
  hub->Stop();
  hub->Unregister(&s);
  // Stopping the hub detaches its clients.
  EXPECT_TRUE(WaitUntil([&] {
    // list-clients is asked until no control-mode client remains.
    return tmux_.Tmux({"list-clients"}).output.find("control-mode") == std::string::npos;
  }));
}

// ---------------------------------------------------------------------------
// Styled output beside plain output.

// A styled "output" event's facts, checked to be there; and whether a frame
// carries any styled field at all.
tmux::ScreenFacts FactsOf(const Frame& frame) {
  // On JSON that does not parse, this returns a default ScreenFacts after the EXPECT failure.
  auto v = common::ParseJsonValue(*frame);
  EXPECT_TRUE(v) << *frame;
  tmux::ScreenFacts f;
  if (!v) return f;
  const auto& p = v->as_object().at("payload").as_object();
  EXPECT_TRUE(p.at("styled").as_bool());
  f.cols = static_cast<int32_t>(p.at("cols").as_int64());
  f.rows = static_cast<int32_t>(p.at("rows").as_int64());
  f.cursor_x = static_cast<int32_t>(p.at("cursor_x").as_int64());
  f.cursor_y = static_cast<int32_t>(p.at("cursor_y").as_int64());
  f.cursor_visible = p.at("cursor_visible").as_bool();
  f.alt_screen = p.at("alt_screen").as_bool();
  return f;
}
// A raw search for the key in the JSON text; a plain frame must not contain it.
bool IsStyled(const Frame& frame) { return frame->find("\"styled\"") != std::string::npos; }

std::vector<std::string> Datas(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(Parse(f).data);
  return out;
}

// kShell and kMoved differ in one field only, so pushing kMoved after kShell changes the screen
// facts but not the text.
constexpr tmux::ScreenFacts kShell{80, 24, 2, 1, true, false};
constexpr tmux::ScreenFacts kMoved{80, 24, 5, 1, true, false};

// One PushStyledIfChanged feeds two streams. Styled numbers count each change of styled text or
// screen facts, 4 of the 5 pushes. Plain numbers count only changes of the plain text derived from
// it, 2.
TEST(HubStyledTest, StyledAndPlainSubscribersOfOnePaneEachGetTheirKind) {
  auto hub = TestHub();
  RecordingSubscriber plain, styled;
  ASSERT_TRUE(hub->Subscribe(&plain, "p:0.0", 0));
  ASSERT_TRUE(hub->Subscribe(&styled, "p:0.0", 0, true));
  const std::string red = "\x1b[31mred\x1b[39m\n$ ";
  hub->PushStyledIfChanged("p:0.0", {red, kShell});
  // A change of style alone, then of the cursor alone: styled changes only.
  const std::string green = "\x1b[32mred\x1b[39m\n$ ";
  hub->PushStyledIfChanged("p:0.0", {green, kShell});
  hub->PushStyledIfChanged("p:0.0", {green, kMoved});
  hub->PushStyledIfChanged("p:0.0", {green, kMoved});  // nothing changed
  hub->PushStyledIfChanged("p:0.0", {green + "ls", kMoved});

  const auto p = plain.Frames();
  EXPECT_EQ(Seqs(p), (std::vector<uint64_t>{1, 2}));
  // Derived as the plain capture gives it: blanks at line ends trimmed.
  EXPECT_EQ(Datas(p), (std::vector<std::string>{"red\n$", "red\n$ ls"}));
  // Plain events are the very bytes a plain capture makes.
  for (const Frame& f : p) {
    const Output o = Parse(f);
    // The parsed ts, data, seq and full rebuild the frame byte for byte, so the plain frame holds
    // no other field.
    EXPECT_EQ(*f, *EncodeOutput(o.ts, "p:0.0", {o.data, o.seq, o.full}));
  }
  const auto st = styled.Frames();
  EXPECT_EQ(Seqs(st), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Datas(st), (std::vector<std::string>{red, green, green, green + "ls"}));
  EXPECT_EQ(FactsOf(st[0]), kShell);
  EXPECT_EQ(FactsOf(st[2]), kMoved);
  for (const Frame& f : p) EXPECT_FALSE(IsStyled(f)) << *f;
  EXPECT_EQ(HubPeer::Seq(*hub, "p:0.0"), 2u);
  EXPECT_EQ(HubPeer::StyledSeq(*hub, "p:0.0"), 4u);
  hub->Unregister(&plain);
  hub->Unregister(&styled);
}

// The second push changes style only, and the third appends "bc" and moves the cursor. From 1, the
// styled replay is 2 and 3, and in delta mode 3 is the tail "bc". The plain text changed only at
// the third push, so plain seq 2 is "abc" in snapshot mode or "bc" in delta.
TEST(HubStyledTest, EachKindReplaysInItsOwnNumbers) {
  for (const char* mode : {"snapshot", "delta"}) {
    SCOPED_TRACE(mode);
    auto hub = TestHub(mode);
    RecordingSubscriber first;
    ASSERT_TRUE(hub->Subscribe(&first, "p:0.0", 0, true));
    hub->PushStyledIfChanged("p:0.0", {"\x1b[1ma\x1b[0m", kShell});
    hub->PushStyledIfChanged("p:0.0", {"\x1b[2ma\x1b[0m", kShell});
    hub->PushStyledIfChanged("p:0.0", {"\x1b[2ma\x1b[0mbc", kMoved});

    RecordingSubscriber late_styled, late_plain;
    ASSERT_TRUE(hub->Subscribe(&late_styled, "p:0.0", 1, true));
    ASSERT_TRUE(hub->Subscribe(&late_plain, "p:0.0", 1));
    const auto st = late_styled.Frames();
    ASSERT_EQ(Seqs(st), (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(FactsOf(st[1]), kMoved);
    const Output tail = Parse(st[1]);
    EXPECT_EQ(tail.full, std::string(mode) == "snapshot");
    EXPECT_EQ(tail.data, tail.full ? "\x1b[2ma\x1b[0mbc" : "bc");
    EXPECT_EQ(Datas(late_plain.Frames()), (std::vector<std::string>{tail.full ? "abc" : "bc"}));
    EXPECT_EQ(Seqs(late_plain.Frames()), (std::vector<uint64_t>{2}));
    for (RecordingSubscriber* s : {&first, &late_styled, &late_plain}) hub->Unregister(s);
  }
}

// Subscribing s again with the other kind replaces its subscription. Going plain drops the pane's
// styled capture and buffer, and styled pushes then give s plain frames only. Going styled again
// replays nothing, since the styled buffer is gone, but styled numbering carries on at 2 with
// whole text.
TEST(HubStyledTest, SubscribingAgainWithTheOtherKindReplacesTheSubscription) {
  auto hub = TestHub();
  RecordingSubscriber s;
  ASSERT_TRUE(hub->Subscribe(&s, "p:0.0", 0, true));
  hub->PushStyledIfChanged("p:0.0", {"\x1b[31mx", kShell});
  ASSERT_TRUE(HubPeer::HasStyledState(*hub, "p:0.0"));
  s.Take();

  // Now plain: its replay in plain numbers, and no styled state kept.
  ASSERT_TRUE(hub->Subscribe(&s, "p:0.0", 0));
  EXPECT_FALSE(HubPeer::HasStyledState(*hub, "p:0.0"));
  hub->PushStyledIfChanged("p:0.0", {"\x1b[32mxy", kShell});
  auto frames = s.Take();
  // The plain frames hold the text with its escape sequences taken out.
  EXPECT_EQ(Datas(frames), (std::vector<std::string>{"x", "xy"}));
  for (const Frame& f : frames) EXPECT_FALSE(IsStyled(f)) << *f;
  EXPECT_FALSE(HubPeer::HasStyledState(*hub, "p:0.0"));

  // Styled again: nothing kept to replay, and the styled numbers go on.
  ASSERT_TRUE(hub->Subscribe(&s, "p:0.0", 1, true));
  EXPECT_TRUE(s.Take().empty());
  hub->PushStyledIfChanged("p:0.0", {"\x1b[32mxy", kShell});
  frames = s.Take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(IsStyled(frames[0]));
  EXPECT_EQ(Parse(frames[0]).seq, 2u);
  EXPECT_TRUE(Parse(frames[0]).full);
  // One subscription either way: the subscriber counts one pane.
  EXPECT_FALSE(HubPeer::HasSubscriberEntry(*hub, "p:0.0"));
  hub->Unregister(&s);
}

// Styled state lasts while any styled subscriber remains: after a leaves, b keeps it; after b
// leaves, the 6-byte styled change goes and the 1-byte plain one stays. A styled push made with no
// styled subscriber still yields plain changes for watcher but keeps no styled state.
TEST(HubStyledTest, StyledStateGoesWithTheLastStyledSubscriber) {
  auto hub = TestHub();
  RecordingSubscriber a, b, watcher;
  ASSERT_TRUE(hub->Subscribe(&a, "p:0.0", 0, true));
  ASSERT_TRUE(hub->Subscribe(&b, "p:0.0", 0, true));
  ASSERT_TRUE(hub->Subscribe(&watcher, "p:0.0", 0));
  hub->PushStyledIfChanged("p:0.0", {"\x1b[31mx", kShell});
  const int64_t both = HubPeer::ReplayBytes(*hub);
  EXPECT_EQ(both, 1 + 6);
  hub->Unregister(&a);
  EXPECT_TRUE(HubPeer::HasStyledState(*hub, "p:0.0"));
  hub->Unregister(&b);
  EXPECT_FALSE(HubPeer::HasStyledState(*hub, "p:0.0"));
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 1);
  EXPECT_EQ(HubPeer::BufferSize(*hub, "p:0.0"), 1u);
  // A styled capture still under way when the last one left keeps nothing.
  hub->PushStyledIfChanged("p:0.0", {"\x1b[32mxy", kShell});
  EXPECT_FALSE(HubPeer::HasStyledState(*hub, "p:0.0"));
  EXPECT_EQ(Seqs(watcher.Frames()), (std::vector<uint64_t>{1, 2}));
  hub->Unregister(&watcher);
}

// Under a 100-byte overall bound, three changes of 20 plain and 30 styled bytes would make 150.
// The older styled changes go first, leaving all three plain ones and the newest styled: 60 + 30 =
// 90.
TEST(HubStyledTest, TheOverallBoundDropsStyledChangesFirst) {
  auto hub = BoundedHub("snapshot", 1000, 100);
  RecordingSubscriber s;
  ASSERT_TRUE(hub->Subscribe(&s, "p:0.0", 0, true));
  // Each change: 20 bytes of plain text, 30 styled.
  for (char c : {'a', 'b', 'c'}) {
    hub->PushStyledIfChanged("p:0.0", {"\x1b[01m" + std::string(20, c) + "\x1b[00m", kShell});
  }
  EXPECT_EQ(KeptOf(*hub, "p:0.0"),
            (std::vector<Kept>{{1, true, 20}, {2, true, 20}, {3, true, 20}}));
  const auto styled = HubPeer::StyledBuffered(*hub, "p:0.0");
  ASSERT_EQ(styled.size(), 1u);
  EXPECT_EQ(styled[0].seq, 3u);
  EXPECT_EQ(HubPeer::ReplayBytes(*hub), 60 + 30);
  hub->Unregister(&s);
}

// A pane with a styled subscriber gets CaptureStyled in place of Capture, and its plain number
// comes from the derived text. After the subscriber leaves, the next cycle uses Capture again.
TEST(HubStyledTest, APaneWithAStyledSubscriberIsCapturedStyledOnly) {
  tmux::MemoryTmux fake;
  AddPanes(fake, {{"a:0.0", "A"}, {"a:0.1", "B"}});
  fake.SetStyledText("a:0.1", "\x1b[7mB\x1b[0m");
  auto hub = NewHub(fake, 500, 300, nullptr, "");
  RecordingSubscriber s;
  ASSERT_TRUE(hub->Subscribe(&s, "a:0.1", 0, true));
  HubPeer::PollOnce(*hub);
  // Leaves out listing calls and clears the log on each read, so each check sees one cycle's
  // captures.
  const auto ops = [&] {
    std::vector<std::string> out;
    for (const auto& call : fake.Calls()) {
      if (call.op != "ListPanes") out.push_back(call.op + " " + call.args.at(0));
    }
    fake.ClearCalls();
    return out;
  };
  EXPECT_EQ(ops(), (std::vector<std::string>{"Capture a:0.0", "CaptureStyled a:0.1"}));
  EXPECT_EQ(Datas(s.Frames()), (std::vector<std::string>{"\x1b[7mB\x1b[0m"}));
  // The screen facts expected are the ones MemoryTmux reports for this pane.
  EXPECT_EQ(FactsOf(s.Frames()[0]), (tmux::ScreenFacts{80, 24, 0, 0, true, false}));
  EXPECT_EQ(HubPeer::Seq(*hub, "a:0.1"), 1u);  // its plain text, derived
  hub->Unregister(&s);
  HubPeer::PollOnce(*hub);
  EXPECT_EQ(ops(), (std::vector<std::string>{"Capture a:0.0", "Capture a:0.1"}));
}

// A styled subscription to a pane captured plain so far brings its first
// styled change without waiting for the pane to print (intervals of ten
// minutes here), polled or woken by tmux's events.
TEST(HubStyledTest, AStyledSubscriptionIsCapturedAtOnce) {
  // Run with event waking off and on. With ten-minute intervals, only the subscription itself can
  // bring the styled capture in time.
  for (bool events : {false, true}) {
    SCOPED_TRACE(events ? "woken by events" : "polled");
    tmux::MemoryTmux fake;
    AddPanes(fake, {{"a:0.0", "quiet"}});
    fake.SetStyledText("a:0.0", "\x1b[1mquiet");
    auto hub = NewHub(fake, 600000, 2000, nullptr, "snapshot", {},
                      Wake{events, std::chrono::minutes(10)});
    RecordingSubscriber s;
    hub->Register(&s);
    hub->Start();
    // Captured plain once, as the poller does at its first pass.
    hub->PushIfChanged("a:0.0", "quiet");
    ASSERT_TRUE(hub->Subscribe(&s, "a:0.0", 0, true));
    EXPECT_TRUE(WaitUntil([&] { return AnyFrameContains(s, "\x1b[1mquiet"); }));
    // s subscribes from 0 with nothing styled kept yet, so its first frame is the styled capture
    // and no plain frame comes before it.
    EXPECT_TRUE(IsStyled(s.Frames().at(0)));
    hub->Stop();
    hub->Unregister(&s);
  }
}

}  // namespace
}  // namespace kavro::ws
