// The listener and the HTTP connections behind http::Server. Every step of
// a connection runs on its strand, in the order written below; only the handler
// runs elsewhere, on a worker, between Dispatch and WriteAnswer.
#include "http/server.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "common/descriptor.h"
#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "http/burst_log.h"
#include "http/gate.h"
#include "http/live_session.h"
#include "http/worker_pool.h"

namespace kavro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using common::Error;
using common::Status;

namespace {

constexpr uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 8 * 1024 * 1024;
// The first read of a request: small, so that an idle connection holds
// little memory; the parser reads on in larger steps.
constexpr std::size_t kFirstRead = 512;

std::string FormatHostPort(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Lower-case system error text ("address already in use").
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = common::LowerASCII(s[0]);
  return s;
}

Error ServerClosed() {
  return Error(make_error_code(ServerErrc::kClosed).message(), ServerErrc::kClosed);
}

// The Date header's text, formatted once a second per thread.
std::string_view HttpDate() {
  thread_local time_t formatted = -1;
  thread_local char buf[64];
  const time_t now = time(nullptr);
  if (now != formatted) {
    struct tm gm;
    gmtime_r(&now, &gm);
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gm);
    formatted = now;
  }
  return buf;
}

// Errors after which the connection just ends, without an answer.
bool EndsQuietly(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == beast::error::timeout ||
         ec == asio::error::connection_reset || ec == ssl::error::stream_truncated;
}

}  // namespace

struct Server::Core {
  Core(std::string a, Handler h, Limits l)
      : addr(std::move(a)),
        handler(std::move(h)),
        limits(l),
        descriptors(DescriptorLimit()),
        gate(ConnectionCapFor(l.max_connections, descriptors), l.max_per_address),
        ioc(1),
        acceptor(ioc),
        retry(ioc),
        pool(l.workers) {
    // One io_context per I/O thread: connections are spread over them and
    // each runs on its thread alone, with no scheduler shared between
    // threads.
    for (int64_t i = 1; i < l.io_threads; ++i) {
      auto& c = more_iocs.emplace_back(std::make_unique<asio::io_context>(1));
      keep_running.emplace_back(c->get_executor());
      // Its reactor (three descriptors) is made with its first socket: made
      // now, the agent's descriptors hold still from the start, and a lack
      // of them cannot strike a connection there later.
      tcp::socket makes_reactor(*c);
    }
    if (gate.max_total() < l.max_connections) {
      common::Logf("http: at most {} connections (descriptor limit {})", gate.max_total(),
                   descriptors);
    }
  }

  // Takes the next connection waiting in the backlog, or waits for one.
  void AcceptNext();
  void AcceptFailed(const beast::error_code& ec);
  // Serves an accepted connection, or closes it over a cap.
  void Admit(tcp::socket sock);
  // Accepts and closes what waits in the backlog, with a descriptor kept
  // spare for this; for when accept fails for want of descriptors.
  void ShedBacklog();
  void RefuseForResources(std::string_view what) {
    ++no_resources;
    resource_log.Failure(fmt::format("http: connection refused: {}", what));
  }
  Status Run(ssl::context* tls);

  // Constant after construction.
  const std::string addr;
  const Handler handler;
  const Limits limits;
  const uint64_t descriptors;

  ConnectionGate gate;
  std::atomic<uint64_t> over_total{0};
  std::atomic<uint64_t> over_address{0};
  std::atomic<uint64_t> accept_failed{0};
  std::atomic<uint64_t> no_resources{0};
  std::atomic<uint64_t> slow_live_sessions{0};
  // Before the io_contexts: the live sessions in them leave it when destroyed.
  LiveSessions live;
  BurstLog accept_log;
  BurstLog resource_log;
  std::atomic<bool> closed{false};
  std::unique_ptr<ssl::context> tls_ctx;
  // Set by Run before the first accept; read by the accept handler.
  ssl::context* tls = nullptr;
  // Set by Listen; read by the accept handler.
  tcp listen_protocol = tcp::v4();
  // Set before serving; read by the connections.
  std::function<bool(const Request&)> runs_inline;
  // Held open so that a refused connection can still be accepted (and
  // closed) when descriptors run out.
  int spare_fd = -1;

  // Connections, live sessions and their handlers live in the io_contexts:
  // declared after everything they use, so destroyed first; the pool is
  // destroyed before the io_contexts since its jobs post to them. `ioc` also
  // runs the listener; the others are declared before it so that they
  // outlive it.
  std::vector<std::unique_ptr<asio::io_context>> more_iocs;
  asio::io_context ioc;
  // Keeps the other I/O threads running while they have no connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  size_t next_ioc = 0;  // on the listener's thread
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  WorkerPool pool;
};

// One HTTP connection. Owned by the operations pending on it (and, while
// its handler runs, by the worker's job).
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>>,
                   public ResponseWriter {
 public:
  Connection(Server::Core& core, Stream&& stream, ConnectionGate::Ticket ticket,
             std::string remote)
      : core_(core),
        stream_(std::move(stream)),
        ticket_(std::move(ticket)),
        remote_(std::move(remote)) {}

  void Start() {
    asio::dispatch(stream_->get_executor(), [self = this->shared_from_this()] {
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        self->tcp().expires_after(self->core_.limits.header);
        self->stream_->async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->CloseNow();
          self->WaitRequest();
        });
      } else {
        self->WaitRequest();
      }
    });
  }

  // ResponseWriter, for the handler on its worker.
  bhttp::fields& Header() override { return res_.base(); }
  void WriteHeader(int status) override {
    if (status_set_) return;
    status_set_ = true;
    res_.result(static_cast<unsigned>(status));
  }
  void Write(std::string_view data) override {
    if (!status_set_) WriteHeader(200);
    res_.body().append(data);
  }
  common::Status Upgrade(WebSocketFactory make, const WebSocketLimits& limits) override {
    if (upgrade_ || !stream_) return Error::New("websocket not supported");
    upgrade_.emplace(std::move(make), limits);
    return {};
  }

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(*stream_); }

  // Waits for the first byte of a request, within the idle bound.
  void WaitRequest() {
    if (buffer_.size() > 0) return ReadHeader();
    tcp().expires_after(core_.limits.idle);
    stream_->async_read_some(
        buffer_.prepare(kFirstRead),
        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
          self->buffer_.commit(n);
          if (ec) return self->CloseNow();
          self->ReadHeader();
        });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    tcp().expires_after(core_.limits.header);
    bhttp::async_read_header(*stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->Fail(ec);
                               self->OnHeader();
                             });
  }

  void OnHeader() {
    if (parser_->is_done()) return Dispatch();
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      continue_.emplace(bhttp::status::continue_, parser_->get().version());
      tcp().expires_after(core_.limits.idle);
      bhttp::async_write(*stream_, *continue_,
                         [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                           self->continue_.reset();
                           if (ec) return self->CloseNow();
                           self->ReadBody();
                         });
      return;
    }
    ReadBody();
  }

  // The body, within the body bound from the end of the header.
  void ReadBody() {
    tcp().expires_after(core_.limits.body);
    bhttp::async_read(*stream_, buffer_, *parser_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Fail(ec);
                        self->Dispatch();
                      });
  }

  void Fail(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      return WriteError(bhttp::status::request_header_fields_too_large);
    }
    if (ec == bhttp::error::body_limit) return WriteError(bhttp::status::payload_too_large);
    if (EndsQuietly(ec)) return CloseNow();
    WriteError(bhttp::status::bad_request);
  }

  // Hands the request to a worker; nothing runs on the stream meanwhile.
  void Dispatch() {
    tcp().expires_never();
    req_.msg = parser_->release();
    req_.remote_addr = remote_;
    req_.vars.clear();
    parser_.reset();
    res_ = {};
    res_.version(11);
    res_.result(bhttp::status::ok);
    status_set_ = false;
    if (core_.runs_inline && core_.runs_inline(req_)) {
      // A handler that never blocks answers from here, without two thread
      // hops.
      core_.handler(*this, req_);
      return upgrade_ ? StartWebSocket() : WriteAnswer();
    }
    bool posted = false;
    try {
      posted = core_.pool.Post([self = this->shared_from_this()] { self->RunHandler(); });
    } catch (const std::bad_alloc&) {
    }
    if (!posted) {
      core_.RefuseForResources("no worker to run the request");
      WriteError(bhttp::status::service_unavailable);
    }
  }

  // On a worker.
  void RunHandler() {
    core_.handler(*this, req_);
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] {
      if (self->upgrade_) return self->StartWebSocket();
      self->WriteAnswer();
    });
  }

  // The connection becomes a live session (WebSocket), which keeps its
  // place at the gate; serving it as HTTP ends here.
  void StartWebSocket() {
    try {
      auto ws = std::make_shared<LiveSession<Stream>>(
          std::move(*stream_), std::move(ticket_), core_.pool, core_.slow_live_sessions,
          core_.live, std::move(upgrade_->first), upgrade_->second);
      stream_.reset();
      ws->Start(std::move(req_.msg));
    } catch (const std::bad_alloc&) {
      core_.RefuseForResources("no memory for a WebSocket session");
      CloseNow();
    }
    upgrade_.reset();
  }

  void WriteAnswer() {
    keep_alive_ = req_.msg.keep_alive();
    if (!status_set_) WriteHeader(200);
    res_.set(bhttp::field::date, HttpDate());
    res_.keep_alive(keep_alive_);
    res_.prepare_payload();
    // Beast gives an empty body "Content-Length: 0". A 204 must not carry
    // the field, and a 304's would claim the page itself is empty.
    if (res_.result() == bhttp::status::no_content ||
        res_.result() == bhttp::status::not_modified) {
      res_.erase(bhttp::field::content_length);
    }
    tcp().expires_after(core_.limits.idle);
    bhttp::async_write(*stream_, res_,
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec || !self->keep_alive_) return self->CloseNow();
                         // Give back what the request held before waiting
                         // for the next one.
                         self->res_ = {};
                         self->req_ = {};
                         if (self->buffer_.size() == 0) self->buffer_.shrink_to_fit();
                         self->WaitRequest();
                       });
  }

  void WriteError(bhttp::status status) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::to_string(static_cast<unsigned>(status)) + " " +
                  std::string(bhttp::obsolete_reason(status));
    res->prepare_payload();
    tcp().expires_after(core_.limits.idle);
    bhttp::async_write(*stream_, *res,
                       [self = this->shared_from_this(), res](beast::error_code, std::size_t) {
                         self->CloseNow();
                       });
  }

  void CloseNow() {
    beast::error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    tcp().socket().close(ec);
  }

  Server::Core& core_;
  // Empty once handed over.
  std::optional<Stream> stream_;
  ConnectionGate::Ticket ticket_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::empty_body>> continue_;
  // Between Dispatch and WriteAnswer these belong to the worker.
  Request req_;
  bhttp::response<bhttp::string_body> res_;
  bool status_set_ = false;
  bool keep_alive_ = false;
  // Set by the handler's Upgrade.
  std::optional<std::pair<WebSocketFactory, WebSocketLimits>> upgrade_;
};

template class Connection<PlainStream>;
template class Connection<TlsStream>;

// Asio's accept makes the connection's descriptor inheritable until it is
// marked: a tmux child started in between would hold the connection open
// after the agent has closed it. So the listener only waits for readiness
// and the connection is taken close-on-exec from the start.
void Server::Core::AcceptNext() {
  if (closed) return;
  common::Result<int> fd = common::AcceptConnection(acceptor.native_handle());
  if (!fd) {
    const int err = fd.error().code().value();
    if (err == EAGAIN || err == EWOULDBLOCK) {
      acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (ec) return AcceptFailed(ec);
        AcceptNext();
      });
      return;
    }
    // Reset by its client before it was taken: on to the next one.
    if (err == ECONNABORTED || err == EPROTO) return asio::post(ioc, [this] { AcceptNext(); });
    return AcceptFailed(beast::error_code(err, boost::system::system_category()));
  }
  // Round robin over the I/O threads' contexts.
  const size_t pick = next_ioc++ % (more_iocs.size() + 1);
  asio::io_context& target = pick == 0 ? ioc : *more_iocs[pick - 1];
  tcp::socket sock(asio::make_strand(target));
  beast::error_code ec;
  sock.assign(listen_protocol, *fd, ec);
  if (ec) {
    ::close(*fd);
    return AcceptFailed(ec);
  }
  Admit(std::move(sock));
  // One connection per turn, so that the listener's own connections are
  // served in between.
  asio::post(ioc, [this] { AcceptNext(); });
}

void Server::Core::AcceptFailed(const beast::error_code& ec) {
  if (closed || ec == asio::error::operation_aborted) return;
  accept_log.Failure(fmt::format("http: accept: {}; refusing connections", ec.message()));
  if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && spare_fd >= 0) {
    ShedBacklog();
    return asio::post(ioc, [this] { AcceptNext(); });
  }
  ++accept_failed;
  // Without a spare descriptor, or on other failures: wait a little rather
  // than spin.
  retry.expires_after(std::chrono::milliseconds(50));
  retry.async_wait([this](beast::error_code e) {
    if (!e) AcceptNext();
  });
}

void Server::Core::Admit(tcp::socket sock) {
  beast::error_code e;
  auto ep = sock.remote_endpoint(e);
  if (e) return;  // gone already; closed with `sock`
  ConnectionGate::Ticket ticket;
  switch (gate.Admit(ep.address(), ticket)) {
    case ConnectionGate::Verdict::kOverTotal:
      ++over_total;
      return;
    case ConnectionGate::Verdict::kOverAddress:
      ++over_address;
      return;
    case ConnectionGate::Verdict::kAdmitted:
      break;
  }
  sock.set_option(tcp::no_delay(true), e);
  try {
    if (tls) {
      std::make_shared<Connection<TlsStream>>(*this, TlsStream(PlainStream(std::move(sock)), *tls),
                                           std::move(ticket), FormatHostPort(ep))
          ->Start();
    } else {
      std::make_shared<Connection<PlainStream>>(*this, PlainStream(std::move(sock)),
                                             std::move(ticket), FormatHostPort(ep))
          ->Start();
    }
  } catch (const std::exception& ex) {
    RefuseForResources(ex.what());
  }
}

void Server::Core::ShedBacklog() {
  ::close(spare_fd);
  spare_fd = -1;
  // Bounded: at most a listen backlog's worth per failure.
  for (int i = 0; i < 128; ++i) {
    common::Result<int> fd = common::AcceptConnection(acceptor.native_handle());
    if (!fd) break;
    ::close(*fd);
    ++accept_failed;
  }
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

Status Server::Core::Run(ssl::context* t) {
  if (closed) return ServerClosed();
  tls = t;
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  AcceptNext();
  auto run = [this](asio::io_context& context) {
    // An exception out of a handler (an allocation failing) ends only the
    // operation that threw; the thread goes on serving the others.
    for (;;) {
      try {
        context.run();
        return;
      } catch (const std::exception& e) {
        resource_log.Failure(fmt::format("http: {}", e.what()));
      }
    }
  };
  std::vector<std::thread> extra;
  for (size_t i = 0; i < more_iocs.size(); ++i) {
    try {
      extra.emplace_back(run, std::ref(*more_iocs[i]));
    } catch (const std::system_error& e) {
      resource_log.Failure(fmt::format("http: cannot start an I/O thread: {}", e.what()));
      // Their share of connections goes to the threads there are (nothing
      // has been accepted onto these yet: the listener runs below).
      while (keep_running.size() > i) keep_running.pop_back();
      more_iocs.resize(i);
      break;
    }
  }
  run(ioc);
  // The listener's context ends when Close stops it, or when a stop has
  // closed the listener and nothing else is left on it: either way the
  // other contexts end with it. Nothing else touches them once it has.
  keep_running.clear();
  for (auto& context : more_iocs) context->stop();
  for (auto& t : extra) t.join();
  if (spare_fd >= 0) ::close(spare_fd);
  spare_fd = -1;
  return ServerClosed();
}

Server::Server(std::string addr, Handler handler, Limits limits)
    : core_(std::make_unique<Core>(std::move(addr), std::move(handler), limits)) {}

Server::~Server() = default;

Status Server::Listen() {
  Core& c = *core_;
  std::string host, port;
  if (!SplitHostPort(c.addr, host, port)) {
    return Error::New(
        fmt::format("listen tcp {}: address {}: missing port in address", c.addr, c.addr));
  }
  auto attempt = [&](bool v4_only) -> Status {
    const char* net = v4_only ? "tcp4" : "tcp";
    tcp::resolver resolver(c.ioc);
    beast::error_code ec;
    auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
    auto results = v4_only ? resolver.resolve(tcp::v4(), host, port, flags, ec)
                           : resolver.resolve(host, port, flags, ec);
    if (ec || results.empty()) {
      std::string why = ec ? LowerFirst(ec.message()) : "no suitable address found";
      return Error(fmt::format("listen {} {}: {}", net, c.addr, why), ec);
    }
    tcp::endpoint ep = results.begin()->endpoint();
    if (host.empty()) ep = tcp::endpoint(v4_only ? tcp::v4() : tcp::v6(), ep.port());
    // The socket is made here, close-on-exec from the start: Asio's open
    // makes it inheritable, and a tmux child would keep the port.
    tcp::acceptor acc(c.ioc);
    common::Result<int> fd = common::OpenSocket(ep.protocol().family(), ep.protocol().type(),
                                                ep.protocol().protocol());
    if (!fd) {
      ec.assign(fd.error().code().value(), boost::system::system_category());
    } else {
      acc.assign(ep.protocol(), *fd, ec);
      if (ec) ::close(*fd);
    }
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    // Accepting until the backlog is empty needs a listener that says so.
    if (!ec) acc.non_blocking(true, ec);
    if (!ec) acc.bind(ep, ec);
    if (ec) {
      return Error(fmt::format("listen {} {}: bind: {}", net, c.addr, LowerFirst(ec.message())), ec);
    }
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return Error(fmt::format("listen {} {}: listen: {}", net, c.addr, LowerFirst(ec.message())),
                   ec);
    }
    c.acceptor = std::move(acc);
    c.listen_protocol = ep.protocol();
    return {};
  };
  if (attempt(true)) return {};
  return attempt(false);
}

std::string Server::BoundAddress() const {
  beast::error_code ec;
  auto ep = core_->acceptor.local_endpoint(ec);
  if (ec) return "";
  return FormatHostPort(ep);
}

Status Server::Serve() { return core_->Run(nullptr); }

Status Server::ServeTLS(const std::string& cert_path, const std::string& key_path) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // Read here rather than by OpenSSL, which opens files inheritable.
  common::Result<std::string> chain = common::ReadFile(cert_path);
  if (!chain) return chain.error();
  common::Result<std::string> key = common::ReadFile(key_path);
  if (!key) return key.error();
  beast::error_code ec;
  ctx->use_certificate_chain(asio::buffer(*chain), ec);
  if (ec) return Error(fmt::format("open {}: {}", cert_path, ec.message()), ec);
  ctx->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  OPENSSL_cleanse(key->data(), key->size());
  if (ec) return Error(fmt::format("open {}: {}", key_path, ec.message()), ec);
  // Beast speaks HTTP/1.1 only, so that is all that is offered.
  SSL_CTX_set_alpn_select_cb(
      ctx->native_handle(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        static const unsigned char kH11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kH11, sizeof kH11, in, inlen) ==
            OPENSSL_NPN_NEGOTIATED) {
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  core_->tls_ctx = std::move(ctx);
  return core_->Run(core_->tls_ctx.get());
}

void Server::Shutdown(std::chrono::milliseconds grace) {
  Core& c = *core_;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  c.closed = true;
  asio::post(c.ioc, [&c] {
    beast::error_code ec;
    c.acceptor.close(ec);
    c.retry.cancel();
  });
  c.live.CloseAll(deadline);
  Close();
}

void Server::Close() {
  Core& c = *core_;
  c.closed = true;
  asio::post(c.ioc, [&c] {
    beast::error_code ec;
    c.acceptor.close(ec);
    c.retry.cancel();
    c.keep_running.clear();
    for (auto& context : c.more_iocs) context->stop();
    c.ioc.stop();
  });
}

int64_t Server::OpenConnections() const { return core_->gate.Open(); }

void Server::RunInline(std::function<bool(const Request&)> never_blocks) {
  core_->runs_inline = std::move(never_blocks);
}

uint64_t Server::SlowLiveSessions() const { return core_->slow_live_sessions.load(); }

RefusedConnections Server::Refused() const {
  return {core_->over_total.load(), core_->over_address.load(), core_->accept_failed.load(),
          core_->no_resources.load()};
}

}  // namespace kavro::http
