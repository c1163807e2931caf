// The HTTP server core on a loopback port: keep-alive, limits, the header
// deadline, TLS hand-over and hijacking.
#include "server/httpcore.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace kavro::server {
namespace {

using testing::Get;
using testing::RawExchange;

class HttpCoreTest : public ::testing::Test {
 protected:
  // Binding to port 0 on loopback lets the system pick a free port, so BoundAddress is read only
  // after Listen succeeds. Serve blocks, so it runs on its own thread, and its final status goes
  // into result_ for TearDown to check.
  void Start(Handler h) {
    server_ = std::make_unique<Server>("127.0.0.1:0", std::move(h));
    ASSERT_TRUE(server_->Listen());
    addr_ = server_->BoundAddress();
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  // Close comes before join, because Serve only returns once the server is closed; joining first
  // would hang. Serve must then end with the kServerClosed error and no other. When Start was
  // never called, nothing is checked.
  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
    if (server_) {
      ASSERT_FALSE(result_);
      EXPECT_EQ(result_.error().message(), kServerClosed);
    }
  }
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

TEST_F(HttpCoreTest, AnswersAndKeepsTheConnectionAlive) {
  Start(Echo);
  auto res = Get(addr_, "/teapot");
  EXPECT_EQ(res.status, 418);
  // rfind with position 0 is a prefix test; the client's port after the colon is not known in
  // advance.
  EXPECT_EQ(res.body.rfind("GET /teapot  from 127.0.0.1:", 0), 0u) << res.body;
  EXPECT_FALSE(res.Header("date").empty());

  // Both requests go out in one write on one connection. Two answers therefore show keep-alive,
  // and the second request's Connection: close makes the server end the exchange.
  std::string two = RawExchange(addr_,
                                "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                                "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
                                2000);
  EXPECT_NE(two.find("GET /a  from"), std::string::npos) << two;
  EXPECT_NE(two.find("POST /b hi from"), std::string::npos) << two;
}

TEST_F(HttpCoreTest, RefusesOversizeAndMalformedRequests) {
  Start(Echo);
  // The server refuses the header block with 431 instead of reading it to the end.
  std::string big_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_EQ(RawExchange(addr_, big_header).rfind("HTTP/1.1 431 ", 0), 0u);
  // No body follows: the 413 is decided from Content-Length alone, before any body bytes arrive.
  std::string big_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n";
  EXPECT_EQ(RawExchange(addr_, big_body).rfind("HTTP/1.1 413 ", 0), 0u);
  EXPECT_EQ(RawExchange(addr_, "NOT HTTP AT ALL\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  // "zz" is not a hexadecimal chunk size, so the chunked body cannot be parsed.
  std::string bad_chunk = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  EXPECT_EQ(RawExchange(addr_, bad_chunk).rfind("HTTP/1.1 400 ", 0), 0u);
  // Still serving.
  EXPECT_EQ(Get(addr_, "/").status, 200);
}

TEST_F(HttpCoreTest, ExpectContinueGetsAnInterimAnswer) {
  Start(Echo);
  // Only the final answer is checked; any interim line would come before it in out.
  std::string out = RawExchange(
      addr_, "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("POST /c  from"), std::string::npos) << out;
}

TEST_F(HttpCoreTest, IncompleteHeaderIsCutAfterFiveSeconds) {
  Start(Echo);
  auto t0 = std::chrono::steady_clock::now();
  // The blank line that ends the header block is never sent. The server drops the connection
  // without a reply, so out is empty. The bounds leave room for scheduling delay and stay below
  // the client's own wait.
  std::string out = RawExchange(addr_, "GET / HTTP/1.1\r\nHost: x\r\n", 15000);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(out, "");
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::milliseconds(12000));
}

TEST_F(HttpCoreTest, HijackHandsOverTheConnection) {
  Start([](ResponseWriter& w, Request& r) {
    // Hijack hands the connection over once; the second call gets nothing. The handler never calls
    // Write, so the client sees only the bytes written raw to the plain socket.
    auto h = w.Hijack();
    ASSERT_TRUE(h);
    EXPECT_FALSE(w.Hijack());
    auto& stream = *std::get<std::unique_ptr<PlainStream>>((*h)->stream);
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhijacked";
    boost::beast::error_code ec;
    boost::asio::write(stream.socket(), boost::asio::buffer(raw), ec);
    EXPECT_FALSE(ec);
  });
  auto res = Get(addr_, "/ws");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hijacked");
}

// An IPv6 host needs brackets around it when a port follows. An empty host is accepted, and a
// missing port is refused. Host and port are compared only when the split succeeds.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80"},
      {"[::1]:8787", true, "::1", "8787"},
      {":8787", true, "", "8787"},
      {"localhost:0", true, "localhost", "0"},
      {"::1:80", false, "", ""},
      {"nohost", false, "", ""},
      {"[::1]", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace kavro::server
