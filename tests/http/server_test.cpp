// The asynchronous HTTP server on a loopback port: keep-alive, size limits,
// the header, idle and body bounds, connection caps, handlers off the I/O
// threads, and the hand-over of plain and TLS connections.
#include "http/server.h"
#include "http/websocket.h"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "support/ws_client.h"

namespace kavro::http {
namespace {

using testing::Get;
using testing::RawExchange;
using testing::WaitUntil;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Connections end on the server's threads, late on a loaded machine.
constexpr milliseconds kSettle(15000);

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(Handler h, Limits limits = {}, bool tls = false) {
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(h), limits);
    ASSERT_TRUE(server_->Listen());
    addr_ = server_->BoundAddress();
    if (tls) {
      const std::string cert = dir_.path() + "/cert.pem", key = dir_.path() + "/key.pem";
      std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
          key + "' -out '" + cert + "' -subj /CN=localhost -days 2 >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      thread_ = std::thread([this, cert, key] { result_ = server_->ServeTLS(cert, key); });
    } else {
      thread_ = std::thread([this] { result_ = server_->Serve(); });
    }
  }
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
    if (server_) {
      ASSERT_FALSE(result_);
      EXPECT_TRUE(result_.error().Is(ServerErrc::kClosed)) << result_.error().message();
      EXPECT_EQ(result_.error().message(), "http: Server closed");
    }
  }
  // Idle TCP connections to the server (or fewer, if it refuses them).
  std::vector<tcp::socket> Open(int n) {
    std::vector<tcp::socket> out;
    auto colon = addr_.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(addr_.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(addr_.substr(colon + 1))));
    for (int i = 0; i < n; ++i) {
      tcp::socket s(client_ioc_);
      boost::system::error_code ec;
      s.connect(ep, ec);
      if (!ec) out.push_back(std::move(s));
    }
    return out;
  }

  testing::TempDir dir_;
  asio::io_context client_ioc_;
  std::unique_ptr<Server> server_;
  std::string addr_;
  std::thread thread_;
  common::Status result_;
};

void Echo(ResponseWriter& w, Request& r) {
  w.Header().set("Content-Type", "text/plain");
  w.WriteHeader(r.msg.target() == "/teapot" ? 418 : 200);
  w.WriteHeader(500);  // ignored: the first status counts
  w.Write(std::string(r.msg.method_string()) + " " + std::string(r.msg.target()) + " " +
          r.msg.body() + " from " + r.remote_addr);
}

TEST_F(HttpServerTest, AnswersAndKeepsTheConnectionAlive) {
  Start(Echo);
  auto res = Get(addr_, "/teapot");
  EXPECT_EQ(res.status, 418);
  EXPECT_EQ(res.body.rfind("GET /teapot  from 127.0.0.1:", 0), 0u) << res.body;
  EXPECT_FALSE(res.Header("date").empty());

  std::string two = RawExchange(addr_,
                                "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
                                2000);
  EXPECT_NE(two.find("GET /a  from"), std::string::npos) << two;
  EXPECT_NE(two.find("POST /b hi from"), std::string::npos) << two;
}

TEST_F(HttpServerTest, AnswersWithoutContentCarryNoLength) {
  Start([](ResponseWriter& w, Request& r) {
    w.Header().set("ETag", "\"t\"");
    if (r.msg.target() == "/304") w.WriteHeader(304);
    if (r.msg.target() == "/204") w.WriteHeader(204);
    if (r.msg.target() == "/empty") w.WriteHeader(200);
  });
  // The next request on the same connection is answered after each.
  std::string out = RawExchange(addr_,
                                "GET /304 HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /204 HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                5000);
  const size_t second = out.find("HTTP/1.1 204 ");
  const size_t third = out.find("HTTP/1.1 200 ");
  ASSERT_EQ(out.rfind("HTTP/1.1 304 ", 0), 0u) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_EQ(out.substr(0, third).find("Content-Length"), std::string::npos) << out;
  EXPECT_NE(out.substr(third).find("Content-Length: 0\r\n"), std::string::npos) << out;
}

TEST_F(HttpServerTest, AnswersOverTls) {
  Start(Echo, {}, true);
  testing::HttpRequest req;
  req.target = "/teapot";
  req.tls = true;
  auto res = testing::Http(addr_, req);
  EXPECT_EQ(res.status, 418) << res.error;
  EXPECT_EQ(res.body.rfind("GET /teapot  from 127.0.0.1:", 0), 0u) << res.body;
}

TEST_F(HttpServerTest, RefusesOversizeAndMalformedRequests) {
  Start(Echo);
  std::string big_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_EQ(RawExchange(addr_, big_header).rfind("HTTP/1.1 431 ", 0), 0u);
  std::string big_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n";
  EXPECT_EQ(RawExchange(addr_, big_body).rfind("HTTP/1.1 413 ", 0), 0u);
  EXPECT_EQ(RawExchange(addr_, "NOT HTTP AT ALL\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  std::string bad_chunk = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  EXPECT_EQ(RawExchange(addr_, bad_chunk).rfind("HTTP/1.1 400 ", 0), 0u);
  // Still serving.
  EXPECT_EQ(Get(addr_, "/").status, 200);
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  Start(Echo);
  std::string out = RawExchange(
      addr_, "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("POST /c  from"), std::string::npos) << out;
  out = RawExchange(addr_,
                    "POST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n"
                    "Connection: close\r\n\r\nok");
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("POST /d ok from"), std::string::npos) << out;
}

// Each bound cuts a connection that stalls at its step: not before about
// its time, and well within a wide margin after it.
TEST_F(HttpServerTest, StalledConnectionsAreCutAtTheirBound) {
  Limits limits;
  limits.idle = milliseconds(1500);
  limits.body = milliseconds(1500);
  Start(Echo, limits);
  struct Case {
    const char* what;
    std::string bytes;
    milliseconds bound;
  } cases[] = {
      {"nothing sent", "", limits.idle},
      {"header unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", limits.header},
      {"body held back", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789",
       limits.body},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", limits.idle},
  };
  for (const auto& c : cases) {
    auto t0 = Clock::now();
    std::string out = RawExchange(addr_, c.bytes, 20000);
    auto waited = Clock::now() - t0;
    EXPECT_EQ(out.find("HTTP/1.1 4"), std::string::npos) << c.what << ": " << out;
    EXPECT_GE(waited, c.bound - milliseconds(300)) << c.what;
    EXPECT_LT(waited, c.bound + milliseconds(8000)) << c.what;
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }, kSettle));
}

TEST_F(HttpServerTest, SlowHandlersDoNotHoldUpOtherConnections) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Limits limits;
  limits.workers = 2;
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.msg.target() == "/slow") {
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        w.Write("done");
      },
      limits);
  auto slow = std::async(std::launch::async, [&] { return Get(addr_, "/slow"); });
  // The slow request holds one worker; the other answers meanwhile.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(addr_, "/fast").status, 200);
  EXPECT_EQ(slow.wait_for(milliseconds(0)), std::future_status::timeout);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(slow.get().status, 200);
}

TEST_F(HttpServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  Limits limits;
  limits.max_connections = 16;
  Start(Echo, limits);
  auto held = Open(16);
  ASSERT_EQ(held.size(), 16u);
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 16; }, kSettle));
  // The seventeenth is accepted and closed without an answer.
  auto t0 = Clock::now();
  EXPECT_EQ(RawExchange(addr_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10000), "");
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
  EXPECT_GE(server_->Refused().over_total, 1u);
  held.clear();
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }, kSettle));
  EXPECT_EQ(Get(addr_, "/").status, 200);
}

TEST_F(HttpServerTest, ManyIdleConnectionsDoNotDelayAnAnswer) {
  Start(Echo);
  auto held = Open(300);
  ASSERT_EQ(held.size(), 300u);
  ASSERT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 300; }, kSettle));
  auto t0 = Clock::now();
  EXPECT_EQ(Get(addr_, "/healthz").status, 200);
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
}

// A WebSocket handler: echoes each message, records how the connection ended,
// and keeps its connection for the test to push into.
class EchoHandler : public WebSocketHandler {
 public:
  struct Record {
    std::mutex mu;
    std::weak_ptr<WebSocket> conn;
    std::vector<std::string> seen;
    std::atomic<int> closes{0};
    std::atomic<int> busy{0};  // messages being handled at once
    bool overlapped = false;
  };
  EchoHandler(std::weak_ptr<WebSocket> conn, std::shared_ptr<Record> rec)
      : conn_(std::move(conn)), rec_(std::move(rec)) {
    std::lock_guard<std::mutex> lock(rec_->mu);
    rec_->conn = conn_;
  }
  void OnMessage(std::string_view msg) override {
    if (rec_->busy.fetch_add(1) != 0) rec_->overlapped = true;
    if (msg == "auth") {
      if (auto c = conn_.lock()) c->Authenticated();
    }
    // A slow handler: later messages must still wait for it.
    std::this_thread::sleep_for(milliseconds(msg == "slow" ? 200 : 0));
    {
      std::lock_guard<std::mutex> lock(rec_->mu);
      rec_->seen.emplace_back(msg);
    }
    if (auto c = conn_.lock()) c->Reply(std::make_shared<const std::string>(msg));
    rec_->busy.fetch_sub(1);
  }
  void OnClose() override { rec_->closes.fetch_add(1); }

 private:
  std::weak_ptr<WebSocket> conn_;
  std::shared_ptr<Record> rec_;
};

Handler Upgrading(std::shared_ptr<EchoHandler::Record> rec, WebSocketLimits limits) {
  return [rec, limits](ResponseWriter& w, Request&) {
    auto make = [rec](std::shared_ptr<WebSocket> conn) {
      return std::make_shared<EchoHandler>(conn, rec);
    };
    ASSERT_TRUE(w.Upgrade(make, limits));
    EXPECT_FALSE(w.Upgrade(make, limits));  // once only
  };
}

// The upgraded connection, plain or TLS, is served on the server's own
// threads: messages reach the handler one at a time and in order, answers
// come back in that order, and the end of the connection is told once.
TEST_F(HttpServerTest, UpgradedConnectionsHandleMessagesInOrder) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    auto rec = std::make_shared<EchoHandler::Record>();
    Start(Upgrading(rec, {}), {}, tls);
    testing::WsDialOptions opts;
    opts.path = "/";
    opts.tls = tls;
    auto dial = testing::WsClient::Dial(addr_, opts);
    ASSERT_TRUE(dial.client) << dial.status << " " << dial.error;
    auto& c = *dial.client;
    const std::vector<std::string> sent = {"slow", "one", "two", "three"};
    for (const auto& m : sent) ASSERT_TRUE(c.SendText(m));
    for (const auto& m : sent) {
      auto got = c.Read(milliseconds(5000));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, m);
    }
    EXPECT_EQ(server_->OpenConnections(), 1);
    c.Close();
    EXPECT_TRUE(WaitUntil([&] { return rec->closes.load() == 1; }, kSettle));
    EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }, kSettle));
    EXPECT_FALSE(rec->overlapped);
    EXPECT_EQ(rec->seen, sent);
    TearDown();
    server_.reset();
  }
}

TEST_F(HttpServerTest, UnauthenticatedConnectionsAreClosedAtTheirBound) {
  auto rec = std::make_shared<EchoHandler::Record>();
  // Some 20 pings before the bound, of which at least 3 must have come.
  WebSocketLimits limits;
  limits.auth_deadline = milliseconds(2000);
  limits.ping_period = milliseconds(100);
  Start(Upgrading(rec, limits));
  testing::WsDialOptions opts;
  opts.path = "/";
  auto idle = testing::WsClient::Dial(addr_, opts);
  auto authed = testing::WsClient::Dial(addr_, opts);
  ASSERT_TRUE(idle.client && authed.client);
  ASSERT_TRUE(authed.client->SendText("auth"));
  ASSERT_TRUE(authed.client->Read(milliseconds(5000)));
  // Pings are answered all along; the bound still holds.
  EXPECT_TRUE(idle.client->WaitEnded(milliseconds(10000)));
  EXPECT_EQ(idle.client->CloseCode(), 1008) << idle.client->EndReason();
  EXPECT_GE(idle.client->PingsReceived(), 3);
  EXPECT_TRUE(authed.client->WaitForPings(authed.client->PingsReceived() + 10,
                                          milliseconds(10000)));
  EXPECT_FALSE(authed.client->Ended());
  authed.client->Close();
  EXPECT_TRUE(WaitUntil([&] { return rec->closes.load() == 2; }, kSettle));
  EXPECT_EQ(server_->SlowLiveSessions(), 0u);
}

// Pushing never waits for the client: a connection that stops reading is
// closed once its queue passes the byte bound, and counted as slow.
TEST_F(HttpServerTest, PushesNeverWaitAndAConnectionThatStopsReadingIsClosed) {
  auto rec = std::make_shared<EchoHandler::Record>();
  WebSocketLimits limits;
  limits.send_queue_bytes = 1 << 20;
  limits.send_age = milliseconds(60000);  // only the byte bound acts here
  Start(Upgrading(rec, limits));
  testing::WsDialOptions opts;
  opts.path = "/";
  opts.receive_buffer = 4096;
  auto dial = testing::WsClient::Dial(addr_, opts);
  ASSERT_TRUE(dial.client);
  ASSERT_TRUE(dial.client->SendText("hello"));
  ASSERT_TRUE(dial.client->Read(milliseconds(5000)));  // the connection is up
  std::shared_ptr<WebSocket> conn;
  {
    std::lock_guard<std::mutex> lock(rec->mu);
    conn = rec->conn.lock();
  }
  ASSERT_TRUE(conn);
  // 64 MiB offered to a client that reads nothing: every push returns at
  // once, and the connection goes long before it is all queued.
  auto chunk = std::make_shared<const std::string>(std::string(256 << 10, 'x'));
  for (int i = 0; i < 256; ++i) conn->Push(chunk);
  conn.reset();
  EXPECT_TRUE(WaitUntil([&] { return rec->closes.load() == 1; }, kSettle));
  EXPECT_EQ(server_->SlowLiveSessions(), 1u);
  EXPECT_TRUE(WaitUntil([&] { return server_->OpenConnections() == 0; }, kSettle));
}

}  // namespace
}  // namespace kavro::http
