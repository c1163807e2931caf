// Speed of the HTTP API: one audit page over a large rotated trail, the
// rate of authenticated pane listings, in-process and over a keep-alive
// connection to a real agent, and the rate of device-authenticated requests
// over one or four connections to a real agent.
#include <signal.h>

#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "audit/logger.h"
#include "auth/store.h"
#include "common/time.h"
#include "http/recorder.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "server/api.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/tmux_server.h"
#include "tmux/process.h"

namespace kavro::server {
namespace {

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

using http::ResponseRecorder;

Request Get(std::string target, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.msg.method(bhttp::verb::get);
  r.msg.target(target);
  r.msg.version(11);
  for (auto& [k, v] : headers) r.msg.insert(k, v);
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

// Five audit files of 10 MiB each; one entry in a hundred is a "command".
struct AuditTrail {
  testing::TempDir dir;
  std::unique_ptr<audit::Logger> logger;
  AuditTrail() {
    int64_t sec = 1740000000;
    for (int f = 0; f < 5; ++f) {
      std::string name = f == 4 ? "audit.log" : "audit.log." + std::to_string(1000 + f);
      std::ofstream out(dir.path() + "/" + name, std::ios::binary);
      int64_t size = 0;
      for (int i = 0; size < (10 << 20); ++i) {
        audit::Entry e;
        e.timestamp = common::FormatRFC3339Nano(common::Time{sec++, 123456789});
        e.source = "ws";
        e.device_id = "0b6f7c1e-8d2a-4c3b-9e5f-1a2b3c4d5e6f";
        e.pane_id = "main:0.0";
        e.action = sec % 100 == 0 ? "command" : "input";
        e.command = "ls -la /tmp";
        e.result = "sent";
        std::string line = audit::EncodeEntry(e) + "\n";
        out << line;
        size += static_cast<int64_t>(line.size());
      }
    }
    logger = std::move(*audit::NewLogger(dir.path(), 10 << 20, 5));
  }
};

AuditTrail* Trail() {
  static AuditTrail* trail = new AuditTrail();
  return trail;
}

// What the audit listings' APIs need besides the trail: a device store with
// no device, the default policy and a tmux that is never called.
struct BaseParts {
  testing::TempDir store_dir;
  std::unique_ptr<auth::Store> store = std::move(*auth::NewStore(store_dir.path()));
  std::unique_ptr<policy::Engine> policy = policy::Default();
  tmux::ProcessTmux tmux;

  Deps Base() {
    Deps deps;
    deps.tmux = &tmux;
    deps.auth_store = store.get();
    deps.policy = policy.get();
    return deps;
  }
};

void BM_AuditListOnePageFiltered(benchmark::State& state) {
  AuditTrail* trail = Trail();
  BaseParts parts;
  auto metrics = metrics::NewCollector();
  Deps deps = parts.Base();
  deps.admin_token = "admin";
  deps.audit_log = trail->logger.get();
  deps.metrics = metrics.get();
  auto api = NewApi(std::move(deps));
  const Handler& h = api->handler();
  // Start deep in the trail too: the second page of a cursor walk.
  const bool deep = state.range(0) != 0;
  std::string target = "/api/v1/audit?page_size=100&action=command";
  if (deep) {
    Request r = Get(target, {{"X-Admin-Token", "admin"}});
    ResponseRecorder w;
    h(w, r);
    auto v = boost::json::parse(w.body());
    target += "&cursor=" + std::string(v.at("next_cursor").as_string());
  }
  size_t items = 0;
  for (auto _ : state) {
    Request r = Get(target, {{"X-Admin-Token", "admin"}});
    ResponseRecorder w;
    h(w, r);
    if (w.status() != 200) state.SkipWithError("not 200");
    items = boost::json::parse(w.body()).at("items").as_array().size();
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_AuditListOnePageFiltered)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same without the filter: one page of the newest 100 entries.
void BM_AuditListOnePage(benchmark::State& state) {
  AuditTrail* trail = Trail();
  BaseParts parts;
  Deps deps = parts.Base();
  deps.admin_token = "admin";
  deps.audit_log = trail->logger.get();
  auto api = NewApi(std::move(deps));
  const Handler& h = api->handler();
  for (auto _ : state) {
    Request r = Get("/api/v1/audit?page_size=100", {{"X-Admin-Token", "admin"}});
    ResponseRecorder w;
    h(w, r);
    benchmark::DoNotOptimize(w.body());
  }
}
BENCHMARK(BM_AuditListOnePage)->Unit(benchmark::kMillisecond);

// GET /api/v1/sessions in-process: the device guard and one tmux listing of
// a private server.
void BM_SessionsInProcess(benchmark::State& state) {
  testing::TmuxServer tmux;
  if (!tmux.Start()) {
    state.SkipWithError("tmux");
    return;
  }
  testing::TempDir store_dir;
  auto store = std::move(*auth::NewStore(store_dir.path()));
  auto creds = *store->CreateDevice();
  auto policy = policy::Default();
  auto metrics = metrics::NewCollector();
  tmux::ProcessTmux process;
  Deps deps;
  deps.tmux = &process;
  deps.auth_store = store.get();
  deps.policy = policy.get();
  deps.metrics = metrics.get();
  auto api = NewApi(std::move(deps));
  const Handler& h = api->handler();
  const bool guard_only = state.range(0) != 0;
  // Arg 1 times the guard alone: an unconfirmed close is answered without
  // running tmux.
  std::string method = guard_only ? "POST" : "GET";
  std::string target = guard_only ? "/api/v1/panes/main:0.0/close" : "/api/v1/sessions";
  for (auto _ : state) {
    Request r = Get(target, {{"X-Device-Id", creds.device_id},
                             {"Authorization", "Bearer " + creds.token}});
    r.msg.method_string(method);
    ResponseRecorder w;
    h(w, r);
    if (w.status() != (guard_only ? 409 : 200)) state.SkipWithError(w.body().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionsInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// GET /api/v1/sessions over one keep-alive connection to a real agent.
void BM_SessionsOverHTTP(benchmark::State& state) {
  testing::TmuxServer tmux;
  if (!tmux.Start()) {
    state.SkipWithError("tmux");
    return;
  }
  testing::TempDir home;
  testing::AgentProcess::Options o;
  o.env = {{"HOME", home.path()},
           {"KAVRO_DATA_DIR", home.path() + "/data"},
           {"KAVRO_ADDR", "127.0.0.1:0"},
           {"KAVRO_PAIR_CODE", "bench"},
           {"KAVRO_ADMIN_TOKEN", "admin"},
           {"KAVRO_READ_INTERVAL_MS", "60000"}};
  auto agent = testing::AgentProcess::Start(o);
  if (!agent || agent->port() == 0) {
    state.SkipWithError("agent did not start");
    return;
  }
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(agent->port())));
  beast::flat_buffer buf;
  auto exchange = [&](bhttp::request<bhttp::string_body>& req) {
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    return res;
  };
  bhttp::request<bhttp::string_body> pair{bhttp::verb::post, "/api/v1/pair/start", 11};
  pair.set(bhttp::field::host, "x");
  pair.body() = R"({"pair_code":"bench"})";
  pair.prepare_payload();
  auto pr = exchange(pair);
  auto v = boost::json::parse(pr.body());
  bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/api/v1/sessions", 11};
  req.set(bhttp::field::host, "x");
  req.set("X-Device-Id", std::string(v.at("device_id").as_string()));
  req.set(bhttp::field::authorization, "Bearer " + std::string(v.at("device_token").as_string()));
  for (auto _ : state) {
    auto res = exchange(req);
    if (res.result_int() != 200) state.SkipWithError(res.body().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  agent->Stop(SIGTERM);
}
BENCHMARK(BM_SessionsOverHTTP)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Device-authenticated requests over keep-alive connections to a real agent,
// one connection per thread: an unconfirmed close, answered 409 after the
// device guard without running tmux, so the guard is what is measured.
struct GuardAgent {
  testing::TmuxServer tmux;
  testing::TempDir home;
  std::unique_ptr<testing::AgentProcess> agent;
  std::string device_id, token;
  bool ok = false;
  GuardAgent() {
    if (!tmux.Start()) return;
    testing::AgentProcess::Options o;
    o.env = testing::LoopbackAgentEnv(home.path(), "bench", "admin");
    o.env["KAVRO_READ_INTERVAL_MS"] = "60000";
    agent = testing::AgentProcess::Start(o);
    if (!agent || agent->port() == 0) return;
    auto paired = testing::Post(agent->HostPort(), "/api/v1/pair/start", R"({"pair_code":"bench"})");
    if (paired.status != 200) return;
    auto v = boost::json::parse(paired.body);
    device_id = std::string(v.at("device_id").as_string());
    token = std::string(v.at("device_token").as_string());
    ok = true;
  }
  ~GuardAgent() {
    if (agent) agent->Stop(SIGTERM);
  }
};

void BM_DeviceRequestsOverHTTP(benchmark::State& state) {
  static GuardAgent* shared = nullptr;
  if (state.thread_index() == 0) shared = new GuardAgent();
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/v1/panes/main:0.0/close", 11};
  bool connected = false;
  // The loop starts on every thread once thread 0 is past its setup: the
  // shared agent is read only inside it.
  for (auto _ : state) {
    if (!connected) {
      if (!shared->ok) {
        state.SkipWithError("agent did not start");
        break;
      }
      stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(shared->agent->port())));
      req.set(bhttp::field::host, "x");
      req.set("X-Device-Id", shared->device_id);
      req.set(bhttp::field::authorization, "Bearer " + shared->token);
      req.prepare_payload();
      connected = true;
    }
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    if (res.result_int() != 409) state.SkipWithError(res.body().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_DeviceRequestsOverHTTP)
    ->Threads(1)
    ->Threads(4)
    ->MinTime(3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavro::server

BENCHMARK_MAIN();
