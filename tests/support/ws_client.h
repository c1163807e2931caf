// A small synchronous WebSocket client for tests (plain or TLS): dial with
// extra handshake headers, send text, binary and control frames, read the
// next message with a time limit, and see how the server ended or refused
// the connection. Every call drives the client's own io_context on the
// calling thread; one client is used by one thread at a time.
#ifndef KAVRO_TESTS_SUPPORT_WS_CLIENT_H_
#define KAVRO_TESTS_SUPPORT_WS_CLIENT_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::testing {

struct WsDialOptions {
  std::string path = "/ws";
  // Extra handshake headers (Origin, X-Forwarded-For, ...).
  std::vector<std::pair<std::string, std::string>> headers;
  bool tls = false;  // TLS without certificate verification
  // SO_RCVBUF for the client's socket (0: the system's default). A small
  // buffer makes a client that does not read stall the server's writes soon.
  int receive_buffer = 0;
  std::chrono::milliseconds timeout{5000};  // connect and handshake
};

struct WsMessage {
  std::string data;
  bool text = true;
};

class WsClient;

struct WsDialResult {
  std::unique_ptr<WsClient> client;  // null when the handshake failed
  // The HTTP status of the server's answer (101 on success; 0 when there was
  // no answer), its body and headers (lower-case names).
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string error;
};

class WsClient {
 public:
  // Connects to host:port ("127.0.0.1:8787") and performs the handshake.
  static WsDialResult Dial(const std::string& host_port, const WsDialOptions& opts = {});

  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool SendText(std::string_view data);
  bool SendBinary(std::string_view data);
  bool SendPing();
  bool SendPong();
  // Bytes written straight to the connection below the WebSocket framing
  // (half a frame, for instance).
  bool WriteRaw(std::string_view bytes);

  // The next message, or nothing when `timeout` passed first or the
  // connection ended (then Ended() holds). Pings from the server are
  // answered and counted while a read waits.
  std::optional<WsMessage> Read(std::chrono::milliseconds timeout);
  // Reads (keeping the messages for Read) until the server has sent `n`
  // pings in all; false on timeout or when the connection ended.
  bool WaitForPings(int n, std::chrono::milliseconds timeout);
  // Reads and drops messages until the connection ends; false on timeout.
  bool WaitEnded(std::chrono::milliseconds timeout);

  bool Ended() const;
  // The close code the server sent (0 when none came).
  int CloseCode() const;
  // Why the connection ended ("" while it has not).
  std::string EndReason() const;
  int PingsReceived() const;

  // Sends a close frame (1000) and waits briefly for the server's answer.
  void Close();
  // Closes the TCP connection at once, without a close frame.
  void Drop();

  class Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing

#endif  // KAVRO_TESTS_SUPPORT_WS_CLIENT_H_
