// The live channel end to end: a real agent, a real tmux server on a private
// socket directory and a real WebSocket client.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/ws_fixture.h"
#include "support/wait.h"

namespace kavro::testing {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

TEST_F(WsEndToEnd, AuthSubscribeTypeAndBlock) {
  StartAgent();
  auto [id, token] = Pair();
  auto c = Dial();
  ASSERT_NE(c, nullptr);

  ASSERT_TRUE(c->SendText(R"({"type":"ping"})"));
  auto pong = Next(*c);
  EXPECT_EQ(pong.at("type").as_string(), "pong");
  EXPECT_EQ(pong.size(), 2u);

  ASSERT_TRUE(c->SendText(Input(tmux_.FirstPane(), "ls\n")));
  auto st = Next(*c);
  EXPECT_EQ(json::serialize(st.at("payload")),
            R"({"reason":"not authenticated","state":"blocked","code":"not_authenticated"})");

  ASSERT_TRUE(c->SendText(Auth(id, token + "x")));
  EXPECT_EQ(Next(*c).at("type").as_string(), "auth_error");
  EXPECT_EQ(Next(*c).at("payload").at("reason").as_string(), "auth failed");

  ASSERT_TRUE(c->SendText(Auth(id, token)));
  EXPECT_EQ(Next(*c).at("type").as_string(), "auth_ok");
  auto list = Next(*c);
  ASSERT_EQ(list.at("type").as_string(), "session_list");
  EXPECT_EQ(list.at("payload").as_array().at(0).at("id").as_string(), tmux_.FirstPane());

  const std::string pane = tmux_.FirstPane();
  ASSERT_TRUE(c->SendText(Subscribe(pane, 0)));
  auto first = NextOf(*c, "output");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.at("session_id").as_string(), pane);
  uint64_t last = first.at("payload").at("seq").to_number<uint64_t>();
  EXPECT_GE(last, 1u);

  ASSERT_TRUE(c->SendText(Input(pane, "echo kavro-$((40+2))\n")));
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    auto ev = NextOf(*c, "output");
    if (ev.empty()) break;
    uint64_t seq = ev.at("payload").at("seq").to_number<uint64_t>();
    EXPECT_EQ(seq, last + 1);
    last = seq;
    seen = std::string(ev.at("payload").at("data").as_string()).find("kavro-42") != std::string::npos;
  }
  EXPECT_TRUE(seen);

  ASSERT_TRUE(c->SendText(Input(pane, "rm -rf /tmp/nothing-here\n")));
  auto blocked = NextOf(*c, "command_blocked");
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked.at("session_id").as_string(), pane);
  EXPECT_EQ(blocked.at("payload").at("rule").as_string(), "denylist");

  c->Close();
  std::string m;
  WaitUntil(
      [&] {
        m = Metrics();
        return m.find("kavro_ws_connections_current 0\n") != std::string::npos;
      },
      std::chrono::seconds(5), milliseconds(100));
  EXPECT_NE(m.find("kavro_ws_connections_current 0\n"), std::string::npos) << m;
  EXPECT_NE(m.find("kavro_ws_connections_total 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("kavro_ws_auth_failures_total 1\n"), std::string::npos) << m;
  EXPECT_NE(m.find("kavro_commands_blocked_total 1\n"), std::string::npos) << m;
}

// Typed text that looks like options of tmux is typed, as text, into the
// pane the message names.
TEST_F(WsEndToEnd, InputThatLooksLikeOptionsIsTypedAsText) {
  tmux_.TmuxOrFail({"new-window", "-t", "main"});
  const std::string other = "main:1.0";
  ASSERT_TRUE(tmux_.WaitForText(other, "$"));
  StartAgent();
  auto [id, token] = Pair();
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->SendText(Auth(id, token)));
  ASSERT_FALSE(NextOf(*c, "session_list").empty());

  const std::string pane = tmux_.FirstPane();
  for (const std::string& text : {std::string("-N5"), "-t" + other, std::string("-5"),
                                  std::string("-N5000000")}) {
    ASSERT_TRUE(c->SendText(Input(pane, text)));
  }
  EXPECT_TRUE(tmux_.WaitForText(pane, "$ -N5-t" + other + "-5-N5000000"));
  const std::string seen = tmux_.TmuxOrFail({"capture-pane", "-p", "-t", other});
  EXPECT_EQ(seen.find("-N5"), std::string::npos) << seen;
}

TEST_F(WsEndToEnd, ReconnectReplaysTheMissedChangesThenLiveOnes) {
  StartAgent();
  auto [id, token] = Pair();
  const std::string pane = tmux_.FirstPane();
  uint64_t last = 0;
  {
    auto c = Dial();
    ASSERT_TRUE(c->SendText(Auth(id, token)));
    ASSERT_FALSE(NextOf(*c, "session_list").empty());
    ASSERT_TRUE(c->SendText(Subscribe(pane, 0)));
    auto ev = NextOf(*c, "output");
    ASSERT_FALSE(ev.empty());
    last = ev.at("payload").at("seq").to_number<uint64_t>();
    c->Drop();  // abrupt: no close frame
  }
  // The pane changes while nobody listens.
  for (int i = 0; i < 3; ++i) {
    tmux_.TmuxOrFail({"send-keys", "-t", pane, "echo missed-" + std::to_string(i), "C-m"});
    ASSERT_TRUE(tmux_.WaitForText(pane, "missed-" + std::to_string(i)));
    std::this_thread::sleep_for(milliseconds(300));
  }
  auto c = Dial();
  ASSERT_TRUE(c->SendText(Auth(id, token)));
  ASSERT_FALSE(NextOf(*c, "session_list").empty());
  ASSERT_TRUE(c->SendText(Subscribe(pane, last)));
  std::string text;
  uint64_t expect = last + 1;
  // The poller may take the last missed change only after the reconnect:
  // read until it has arrived, then until the output stays quiet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const bool arrived = text.find("missed-2") != std::string::npos;
    const auto left = std::chrono::duration_cast<milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!arrived && left <= milliseconds(0)) break;
    auto ev = NextOf(*c, "output", arrived ? milliseconds(2000) : left);
    if (ev.empty()) break;
    uint64_t seq = ev.at("payload").at("seq").to_number<uint64_t>();
    EXPECT_EQ(seq, expect) << "replay must be exactly the missed changes, in order";
    expect = seq + 1;
    text = std::string(ev.at("payload").at("data").as_string());
  }
  EXPECT_GT(expect, last + 1);
  EXPECT_NE(text.find("missed-2"), std::string::npos) << text;
}

// One pane followed styled by one client and plain by another: each gets its
// own kind, numbered on its own, and a cursor that moves is a styled change.
TEST_F(WsEndToEnd, StyledAndPlainSubscriptionsOfOnePane) {
  StartAgent();
  auto [id, token] = Pair();
  const std::string pane = tmux_.FirstPane();
  // Each client's view of the pane: its text so far and its last event.
  struct Follower {
    std::unique_ptr<WsClient> c;
    std::string text = {};
    json::object last = {};
    uint64_t seq = 0;
  };
  // Reads `f`'s output until `done` holds; false at the deadline.
  const auto until = [](Follower& f, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      auto ev = NextOf(*f.c, "output", milliseconds(1000));
      if (ev.empty()) continue;
      const json::object& p = ev.at("payload").as_object();
      const uint64_t seq = p.at("seq").to_number<uint64_t>();
      EXPECT_EQ(seq, f.seq + 1) << "each kind numbers its own changes";
      f.seq = seq;
      const std::string data(p.at("data").as_string());
      f.text = p.at("full").as_bool() ? data : f.text + data;
      f.last = p;
      if (done()) return true;
    }
    return false;
  };
  Follower styled{Dial()}, plain{Dial()};
  for (Follower* f : {&styled, &plain}) {
    ASSERT_TRUE(f->c->SendText(Auth(id, token)));
    ASSERT_FALSE(NextOf(*f->c, "session_list").empty());
  }
  ASSERT_TRUE(styled.c->SendText("{\"type\":\"subscribe\",\"payload\":{\"session_id\":\"" + pane +
                                  "\",\"from_seq\":0,\"styled\":true}}"));
  ASSERT_TRUE(plain.c->SendText(Subscribe(pane, 0)));

  ASSERT_TRUE(plain.c->SendText(Input(pane, "printf '\\033[31mkavro-%d\\033[0m\\n' 42\n")));
  ASSERT_TRUE(until(styled, [&] { return styled.text.find("\x1b[31mkavro-42") != std::string::npos; }))
      << styled.text;
  ASSERT_TRUE(until(plain, [&] { return plain.text.find("\nkavro-42\n") != std::string::npos; }))
      << plain.text;
  EXPECT_EQ(plain.text.find('\x1b'), std::string::npos) << plain.text;
  // Plain events carry what they always did, and nothing more.
  EXPECT_EQ(plain.last.size(), 3u) << json::serialize(plain.last);
  EXPECT_TRUE(styled.last.at("styled").as_bool());
  EXPECT_EQ(styled.last.at("cols").as_int64(), 120);
  EXPECT_EQ(styled.last.at("rows").as_int64(), 40);
  EXPECT_FALSE(styled.last.at("alt_screen").as_bool());
  EXPECT_TRUE(styled.last.at("cursor_visible").as_bool());

  // Text, then (on Enter, not echoed) the cursor moved back over it: the
  // second change is styled only.
  ASSERT_TRUE(plain.c->SendText(
      Input(pane, "stty -echo; printf 'abc'; read x; printf '\\033[2D'; sleep 30\n")));
  ASSERT_TRUE(until(plain, [&] { return plain.text.find("\nabc") != std::string::npos; }));
  ASSERT_TRUE(until(styled, [&] {
    return styled.text.find("\nabc") != std::string::npos &&
           styled.last.at("cursor_x").as_int64() == 3;
  })) << styled.text;
  const std::string before = styled.text;
  ASSERT_TRUE(plain.c->SendText(Input(pane, "\n")));
  ASSERT_TRUE(until(styled, [&] { return styled.last.at("cursor_x").as_int64() == 1; }));
  EXPECT_EQ(styled.text, before);
  // Both kinds come of one capture, plain first: a plain event for the move
  // would be here already.
  auto extra = NextOf(*plain.c, "output", milliseconds(1000));
  EXPECT_TRUE(extra.empty()) << json::serialize(extra);
  tmux_.TmuxOrFail({"send-keys", "-t", pane, "C-c"});
}

TEST_F(WsEndToEnd, RevokingADeviceEndsItsConnections) {
  StartAgent();
  auto [id, token] = Pair();
  auto c = Dial();
  ASSERT_TRUE(c->SendText(Auth(id, token)));
  ASSERT_FALSE(NextOf(*c, "session_list").empty());
  auto res = Post(agent_->HostPort(), "/api/v1/devices/" + id + "/revoke", "",
                  {{"Authorization", std::string("Bearer ") + kAdmin}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(c->WaitEnded(milliseconds(5000)));
  auto again = Dial();
  ASSERT_TRUE(again->SendText(Auth(id, token)));
  EXPECT_EQ(Next(*again).at("type").as_string(), "auth_error");
}

// Clients that stop reading hold up nobody: a healthy subscriber keeps the
// poll rhythm while three stalled ones are closed as too slow, and each,
// coming back with the last number it read, gets exactly what it missed.
TEST_F(WsEndToEnd, StalledConnectionsAreClosedAndResumeWithExactlyWhatTheyMissed) {
  // A wide pane with a long history: every capture is some 380 KiB.
  tmux_.TmuxOrFail({"new-session", "-d", "-s", "busy", "-x", "200", "-y", "50"});
  const std::string pane = "busy:0.0";
  tmux_.TmuxOrFail({"send-keys", "-t", pane,
                    "yes $(printf '%0190d' 0) | head -n 2100; "
                    "while :; do date +%T.%N; sleep 0.1; done",
                    "C-m"});
  constexpr auto kInterval = milliseconds(1000);
  // Captured on the interval's rhythm: woken by each printed line instead,
  // this pane's 380 KiB captures would come ten a second and outrun the
  // overall replay bound before the stalled clients come back.
  StartAgent({{"KAVRO_READ_INTERVAL_MS", "1000"},
              {"KAVRO_OUTPUT_WAKE", "poll"},
              {"KAVRO_WS_SEND_QUEUE_MB", "1"},
              {"KAVRO_WS_SEND_SEC", "2"},
              {"KAVRO_REPLAY_PANE_MB", "64"}});
  auto [id, token] = Pair();
  auto output_seq = [](const json::object& ev) {
    return ev.at("payload").at("seq").to_number<uint64_t>();
  };

  constexpr int kStalled = 3;
  std::vector<std::unique_ptr<WsClient>> stalled;
  std::vector<uint64_t> last(kStalled, 0);
  for (int i = 0; i < kStalled; ++i) {
    WsDialOptions small;
    small.receive_buffer = 4096;
    auto d = WsClient::Dial(agent_->HostPort(), small);
    ASSERT_TRUE(d.client) << d.error;
    ASSERT_TRUE(d.client->SendText(Auth(id, token)));
    ASSERT_FALSE(NextOf(*d.client, "session_list").empty());
    ASSERT_TRUE(d.client->SendText(Subscribe(pane, 0)));
    auto ev = NextOf(*d.client, "output");
    ASSERT_FALSE(ev.empty());
    last[i] = output_seq(ev);  // from now on it reads nothing
    stalled.push_back(std::move(d.client));
  }
  auto healthy = Dial();
  ASSERT_TRUE(healthy->SendText(Auth(id, token)));
  ASSERT_FALSE(NextOf(*healthy, "session_list").empty());
  ASSERT_TRUE(healthy->SendText(Subscribe(pane, 0)));
  ASSERT_FALSE(NextOf(*healthy, "output").empty());

  // Twelve intervals of updates to the healthy client.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  uint64_t expect = 0;
  const auto until = std::chrono::steady_clock::now() + 12 * kInterval;
  while (std::chrono::steady_clock::now() < until) {
    auto ev = NextOf(*healthy, "output", milliseconds(10000));
    ASSERT_FALSE(ev.empty()) << "the healthy client got nothing for 10 s";
    arrivals.push_back(std::chrono::steady_clock::now());
    if (expect != 0) {
      EXPECT_EQ(output_seq(ev), expect);
    }
    expect = output_seq(ev) + 1;
  }
  std::chrono::steady_clock::duration gap{0};
  for (size_t i = 1; i < arrivals.size(); ++i) gap = std::max(gap, arrivals[i] - arrivals[i - 1]);
  // Mended, the gap is about one interval; a healthy client held up by the
  // stalled ones waits out their write bounds one after another (20 s and
  // more).
  EXPECT_LT(gap, std::chrono::seconds(5))
      << std::chrono::duration_cast<milliseconds>(gap).count() << " ms";

  // The stalled sessions were closed as too slow.
  auto slow_closed = [&] {
    return Metrics().find("\nkavro_ws_slow_sessions_closed_total 3\n") != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(slow_closed, std::chrono::seconds(30), milliseconds(100))) << Metrics();
  for (int i = 0; i < kStalled; ++i) {
    // What reached the client before the end, in order.
    for (auto ev = NextOf(*stalled[i], "output", milliseconds(3000)); !ev.empty();
         ev = NextOf(*stalled[i], "output", milliseconds(3000))) {
      EXPECT_EQ(output_seq(ev), last[i] + 1);
      last[i] = output_seq(ev);
    }
    EXPECT_TRUE(stalled[i]->Ended());
    auto again = Dial();
    ASSERT_TRUE(again->SendText(Auth(id, token)));
    ASSERT_FALSE(NextOf(*again, "session_list").empty());
    ASSERT_TRUE(again->SendText(Subscribe(pane, last[i])));
    // The replay starts right after the last number read and runs on in order
    // into the live changes.
    uint64_t next = last[i] + 1;
    for (int k = 0; k < 4; ++k) {
      auto ev = NextOf(*again, "output");
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(output_seq(ev), next);
      next = output_seq(ev) + 1;
    }
  }
}

// The ordered stop under load: sessions streaming a busy pane, a request
// half sent and a poller reading every 20 ms. SIGTERM ends the process with
// status 0 in good time, every session with a going-away close, and (under
// the sanitizers) without a report.
TEST_F(WsEndToEnd, SigtermWithLiveSessionsARequestAndABusyPollerStopsCleanly) {
  const std::string pane = tmux_.FirstPane();
  tmux_.TmuxOrFail({"send-keys", "-t", pane, "while :; do date +%s%N; sleep 0.01; done", "C-m"});
  StartAgent({{"KAVRO_READ_INTERVAL_MS", "20"}});
  auto [id, token] = Pair();

  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = Dial();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendText(Auth(id, token)));
    ASSERT_EQ(NextOf(*c, "auth_ok").size(), 3u);
    ASSERT_TRUE(c->SendText(Subscribe(pane, 0)));
    ASSERT_FALSE(NextOf(*c, "output").empty());
    clients.push_back(std::move(c));
  }
  // Each client keeps reading until its session ends, so that the close
  // frame is never stuck behind output it did not take.
  std::vector<std::thread> readers;
  for (auto& c : clients) {
    readers.emplace_back([c = c.get()] { c->WaitEnded(std::chrono::seconds(30)); });
  }
  // A request whose body never completes.
  std::thread slow([&] {
    RawExchange(agent_->HostPort(),
                "POST /api/v1/pair/start HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{",
                5000);
  });
  std::this_thread::sleep_for(milliseconds(200));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(agent_->Stop(SIGTERM, milliseconds(30000)), 0) << agent_->Log();
  // The bound is two seconds; ten leave room for a loaded machine and still
  // tell a stop that waits for something (a deadline, a client) from one
  // that does not.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  for (auto& t : readers) t.join();
  slow.join();
  for (auto& c : clients) {
    EXPECT_TRUE(c->Ended());
    EXPECT_EQ(c->CloseCode(), 1001) << c->EndReason();
  }
  EXPECT_NE(agent_->Log().find("shutting down"), std::string::npos);
  EXPECT_EQ(SanitizerReport(agent_->Log()), "");
}

}  // namespace
}  // namespace kavro::testing
