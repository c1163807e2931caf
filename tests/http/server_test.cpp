// The asynchronous HTTP server on a loopback port: keep-alive, size limits,
// the header, idle and body bounds, connection caps, handlers off the I/O
// threads, and the hand-over of plain and TLS connections.
#include "http/server.h"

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

namespace kavro::http {
namespace {

using server::Request;
using server::ResponseWriter;
using testing::Get;
using testing::RawExchange;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Polls `cond` until it holds or `limit` passes.
template <class F>
bool Eventually(F cond, milliseconds limit = milliseconds(15000)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return cond();
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(server::Handler h, Limits limits = {}, bool tls = false) {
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
      EXPECT_EQ(result_.error().message(), server::kServerClosed);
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
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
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
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 16; }));
  // The seventeenth is accepted and closed without an answer.
  auto t0 = Clock::now();
  EXPECT_EQ(RawExchange(addr_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 10000), "");
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
  EXPECT_GE(server_->Refused().over_total, 1u);
  held.clear();
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
  EXPECT_EQ(Get(addr_, "/").status, 200);
}

TEST_F(HttpServerTest, ManyIdleConnectionsDoNotDelayAnAnswer) {
  Start(Echo);
  auto held = Open(300);
  ASSERT_EQ(held.size(), 300u);
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 300; }));
  auto t0 = Clock::now();
  EXPECT_EQ(Get(addr_, "/healthz").status, 200);
  EXPECT_LT(Clock::now() - t0, milliseconds(5000));
}

// The taken-over connection, plain or TLS, carries on where HTTP left it.
TEST_F(HttpServerTest, HijackHandsOverTheConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    Start(
        [](ResponseWriter& w, Request&) {
          auto h = w.Hijack();
          ASSERT_TRUE(h);
          EXPECT_FALSE(w.Hijack());
          std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhijacked";
          boost::beast::error_code ec;
          std::visit([&](auto& stream) { asio::write(*stream, asio::buffer(raw), ec); },
                     (*h)->stream);
          EXPECT_FALSE(ec) << ec.message();
        },
        {}, tls);
    testing::HttpRequest req;
    req.target = "/ws";
    req.tls = tls;
    auto res = testing::Http(addr_, req);
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, "hijacked");
    EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
    TearDown();
    server_.reset();
  }
}

}  // namespace
}  // namespace kavro::http
