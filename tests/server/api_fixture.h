// The HTTP API in-process for the router and handler tests: real state (a
// device store, the audit log, metrics, the default policy) in a scratch
// directory, a private tmux server with no session, and requests answered
// into a response recorder.
#ifndef KAVRO_TESTS_SERVER_API_FIXTURE_H_
#define KAVRO_TESTS_SERVER_API_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "audit/logger.h"
#include "auth/store.h"
#include "http/recorder.h"
#include "metrics/metrics.h"
#include "policy/policy.h"
#include "server/api.h"
#include "support/temp_dir.h"
#include "support/tmux_server.h"
#include "tmux/process.h"

namespace kavro::server {

using Headers = std::vector<std::pair<std::string, std::string>>;
using http::ResponseRecorder;

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = auth::NewStore(dir_.path());
    ASSERT_TRUE(store);
    store_ = std::move(*store);
    auto logger = audit::NewLogger(dir_.path(), 0, 0);
    ASSERT_TRUE(logger);
    logger_ = std::move(*logger);
    metrics_ = metrics::NewCollector();
    policy_ = policy::Default();
  }

  // What the API is built over: this state, with pair code "1234" and
  // admin token "admintok".
  Deps Base() {
    Deps deps;
    deps.tmux = &process_;
    deps.pair_code = "1234";
    deps.admin_token = "admintok";
    deps.auth_store = store_.get();
    deps.policy = policy_.get();
    deps.audit_log = logger_.get();
    deps.metrics = metrics_.get();
    return deps;
  }

  // The API's router over `deps`; the API lives as long as the test.
  Handler Router(Deps deps) {
    apis_.push_back(NewApi(std::move(deps)));
    return apis_.back()->handler();
  }

  // One HTTP/1.1 request through `h`, as the server core hands it over.
  static ResponseRecorder Serve(const Handler& h, std::string_view method,
                                std::string_view target, const Headers& headers,
                                std::string body, std::string remote) {
    Request r;
    r.msg.method_string(method);
    r.msg.target(target);
    r.msg.version(11);
    for (const auto& [k, v] : headers) r.msg.insert(k, v);
    r.msg.body() = std::move(body);
    r.remote_addr = std::move(remote);
    ResponseRecorder w;
    h(w, r);
    return w;
  }

  kavro::testing::TmuxServer tmux_;  // a private, empty socket directory
  tmux::ProcessTmux process_;
  kavro::testing::TempDir dir_;
  std::unique_ptr<auth::Store> store_;
  std::unique_ptr<audit::Logger> logger_;
  std::unique_ptr<metrics::Collector> metrics_;
  std::unique_ptr<policy::Engine> policy_;
  std::vector<std::unique_ptr<Api>> apis_;
};

}  // namespace kavro::server

#endif  // KAVRO_TESTS_SERVER_API_FIXTURE_H_
