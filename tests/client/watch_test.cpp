// watch against a stand-in agent: keepalive, resuming after a cut without
// loss or repeats, a connection that went silent, refused credentials and
// typed input.
#include "client/watch.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <gtest/gtest.h>

#include "client/events.h"
#include "common/mutex.h"
#include "fake_agent.h"
#include "support/wait.h"

namespace kavro::client {
namespace {

using kavro::testing::FakeAgent;
using kavro::testing::WaitUntil;
using std::chrono::milliseconds;

// Remembers what watch showed.
class Recorder final : public Display {
 public:
  // Called from the watch thread, so each call stores the latest sequence number and the full pane
  // text under mu_ for the test thread to read; change and raw are not kept.
  void Output(const PaneText& model, const PaneText::Change& change,
              std::string_view raw) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    seqs_.push_back(model.last_seq());
    text_ = model.text();
  }
  void Notice(std::string_view text) override EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    notices_.emplace_back(text);
  }
  std::vector<uint64_t> seqs() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return seqs_;
  }
  std::string text() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    return text_;
  }
  std::string notices() EXCLUDES(mu_) {
    common::MutexLock lock(mu_);
    std::string all;
    for (const auto& n : notices_) all += n + "\n";
    return all;
  }

 private:
  common::Mutex mu_;
  std::vector<uint64_t> seqs_ GUARDED_BY(mu_);
  std::string text_ GUARDED_BY(mu_);
  std::vector<std::string> notices_ GUARDED_BY(mu_);
};

class WatchTest : public ::testing::Test {
 protected:
  // Fills in the agent address, device credentials and pane, and shortens the first reconnect
  // pause to 50 ms. It sends error output to a temporary file and runs RunWatch on its own thread;
  // rc_ holds the return code once that thread ends.
  void Start(FakeAgent& agent, WatchOptions opts = {}) {
    opts.url = *ParseAgentUrl("http://127.0.0.1:" + std::to_string(agent.port()));
    opts.device_id = "dev-1";
    opts.device_token = "tok";
    opts.pane = "main:0.0";
    opts.backoff_initial = milliseconds(50);
    err_ = std::tmpfile();
    watcher_ = std::thread([this, opts] { rc_ = RunWatch(opts, display_, stop_, err_); });
  }
  // Safe to call twice: the join is skipped once the thread has been joined, and TearDown calls it
  // again.
  int Finish() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    return rc_;
  }
  // Flushes, then reads the error file from its start, so all that watch wrote to it is returned.
  std::string Err() {
    std::fflush(err_);
    std::rewind(err_);
    std::string s;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, err_)) > 0) s.append(buf, n);
    return s;
  }
  void TearDown() override {
    Finish();
    if (err_ != nullptr) std::fclose(err_);
  }

  Recorder display_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  int rc_ = -1;
  std::FILE* err_ = nullptr;
};

TEST_F(WatchTest, KeepsTheConnectionAliveWithPongFrames) {
  FakeAgent agent({});
  WatchOptions opts;
  opts.ws.keepalive = milliseconds(100);
  Start(agent, opts);
  // Each keepalive is a pong frame and then a "ping" message: wait for both
  // kinds, not only for the frames.
  EXPECT_TRUE(WaitUntil([&] {
    FakeAgent::Stats s = agent.stats();
    return s.pong_frames >= 3 && s.ping_messages >= 3;
  })) << "pong frames " << agent.stats().pong_frames << ", ping messages "
      << agent.stats().ping_messages;
  // One connection in all shows the keepalive kept the first one from being dropped.
  EXPECT_EQ(agent.stats().connections, 1);
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(agent.stats().auth_ids, std::vector<std::string>{"dev-1"});
}

TEST_F(WatchTest, ResumesAfterACutWithExactlyTheMissedChanges) {
  FakeAgent agent({});
  agent.AddOutput("main:0.0", 1, true, "a\n");
  agent.AddOutput("main:0.0", 2, false, "b\n");
  agent.AddOutput("other:0.0", 1, true, "not ours\n");
  Start(agent);
  // Only the two changes of main:0.0 count; the output of other:0.0 must never reach the display.
  ASSERT_TRUE(WaitUntil([&] { return display_.seqs().size() == 2; }));
  agent.AddOutput("main:0.0", 3, false, "c\n");
  ASSERT_TRUE(WaitUntil([&] { return display_.seqs().size() == 3; }));

  // Changes 4 and 5 happen while the connection is down.
  agent.Cut();
  agent.AddOutput("main:0.0", 4, false, "d\n");
  agent.AddOutput("main:0.0", 5, false, "e\n");
  ASSERT_TRUE(WaitUntil([&] { return display_.seqs().size() == 5; })) << display_.notices();
  // A repeat of the last change (a replay racing a live send) is not shown.
  agent.AddOutput("main:0.0", 5, false, "e\n");
  agent.AddOutput("main:0.0", 6, false, "f\n");
  ASSERT_TRUE(WaitUntil([&] { return display_.seqs().size() == 6; }));
  EXPECT_EQ(display_.seqs(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(display_.text(), "a\nb\nc\nd\ne\nf\n");
  // The first subscription starts at 0 and the one after the cut at 3, the last number seen, so
  // the agent replays just 4 and 5.
  EXPECT_EQ(agent.stats().subscribed_from, (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(agent.stats().subscribed_styled, (std::vector<bool>{false, false}));
  EXPECT_EQ(agent.stats().connections, 2);
  EXPECT_NE(display_.notices().find("reconnecting in"), std::string::npos) << display_.notices();
  EXPECT_EQ(Finish(), 0);
}

TEST_F(WatchTest, StyledWatchSubscribesStyledAgainAfterACut) {
  FakeAgent agent({});
  agent.AddOutput("main:0.0", 1, true, "\x1b[31mred\x1b[39m\n");
  WatchOptions opts;
  opts.styled = true;
  Start(agent, opts);
  ASSERT_TRUE(WaitUntil([&] { return display_.seqs().size() == 1; }));
  agent.Cut();
  // Change 2 is a full snapshot, so it replaces the text rather than appending to it.
  agent.AddOutput("main:0.0", 2, true, "\x1b[32mred\x1b[39m\n");
  ASSERT_TRUE(WaitUntil([&] { return display_.seqs().size() == 2; }));
  EXPECT_EQ(display_.text(), "\x1b[32mred\x1b[39m\n");
  EXPECT_EQ(agent.stats().subscribed_from, (std::vector<uint64_t>{0, 1}));
  // The second subscription asks for styled output again and starts from 1.
  EXPECT_EQ(agent.stats().subscribed_styled, (std::vector<bool>{true, true}));
  EXPECT_EQ(Finish(), 0);
}

TEST_F(WatchTest, SilentConnectionIsTakenForDead) {
  FakeAgent agent({.answer_pings = false});
  WatchOptions opts;
  opts.ws.keepalive = milliseconds(100);
  opts.ws.idle_limit = milliseconds(500);
  Start(agent, opts);
  // The agent leaves pings unanswered, so after the 500 ms idle limit watch drops the connection
  // and opens a second one.
  EXPECT_TRUE(WaitUntil([&] { return agent.stats().connections >= 2; }));
  EXPECT_NE(display_.notices().find("no answer from the agent"), std::string::npos)
      << display_.notices();
}

// Refused credentials end the watch, from agents with codes and from those
// before them alike.
TEST_F(WatchTest, RefusedCredentialsEndTheWatch) {
  // Runs once with an explicit refusal code and once with an empty one.
  for (const char* code : {"invalid_credentials", ""}) {
    SCOPED_TRACE(code);
    FakeAgent agent({.refused_auths = -1, .refusal_code = code});
    stop_ = false;  // set by the watch that ended
    Start(agent);
    // No Finish here: a refused watch ends by itself, so joining directly must return.
    watcher_.join();
    EXPECT_EQ(rc_, 1);
    std::string err = Err();
    EXPECT_EQ(err.rfind("kavroctl: auth failed", 0), 0u) << err;
    // The error output is a single line, and no second connection is attempted.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(agent.stats().connections, 1);
    // Closes this round's file and clears err_, so the next Start opens a new one and TearDown
    // does not close it twice.
    std::fclose(std::exchange(err_, nullptr));
  }
}

// An address past the agent's guessing limit (strangers guessing behind the
// same NAT or tunnel) is not a revocation: watch waits, tries again and
// follows the pane once the agent lets it in.
TEST_F(WatchTest, RateLimitedAuthIsRetriedAfterAPause) {
  FakeAgent agent({.refused_auths = 2,
                   .refusal_code = "rate_limited",
                   .refusal_reason = "too many attempts"});
  agent.AddOutput("main:0.0", 1, true, "a\n");
  Start(agent);
  ASSERT_TRUE(WaitUntil([&] { return display_.seqs().size() == 1; })) << display_.notices();
  // Two refused attempts plus the third that succeeds make three connections, with a single
  // subscription from 0.
  EXPECT_EQ(agent.stats().connections, 3);
  EXPECT_EQ(agent.stats().subscribed_from, std::vector<uint64_t>{0});
  const std::string notices = display_.notices();
  EXPECT_EQ(notices.find("pair again"), std::string::npos) << notices;
  EXPECT_NE(notices.find("too many failed attempts from this address"), std::string::npos)
      << notices;
  EXPECT_EQ(Finish(), 0);
  // Nothing reaches the error output in this case.
  EXPECT_EQ(Err(), "");
}

TEST_F(WatchTest, TypedLinesBecomeInputAndBlockedOnesAreReported) {
  FakeAgent agent({});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  WatchOptions opts;
  opts.input = true;
  opts.input_fd = fds[0];
  Start(agent, opts);
  ASSERT_TRUE(WaitUntil([&] { return agent.stats().subscribed_from.size() == 1; }));
  // A line ending in CR LF, one that the denylist blocks, and an empty line.
  std::string typed = "ls -l\r\nrm -rf /\n\n";
  ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  // Closing the write end gives watch end of input after the three lines.
  close(fds[1]);
  ASSERT_TRUE(WaitUntil([&] { return agent.stats().inputs.size() == 3; }));
  // The CR is dropped and each line is sent with a single LF. The blocked line is sent too, and
  // the block comes back as a notice.
  EXPECT_EQ(agent.stats().inputs, (std::vector<std::string>{"ls -l\n", "rm -rf /\n", "\n"}));
  EXPECT_TRUE(WaitUntil([&] {
    return display_.notices().find("input blocked by the denylist rule: rm -rf /") !=
           std::string::npos;
  })) << display_.notices();
  EXPECT_EQ(Finish(), 0);
  // The read end is closed only after watch has stopped reading it.
  close(fds[0]);
}

}  // namespace
}  // namespace kavro::client
