// The handlers in-process, through the router: pairing, the device list and
// revocation (by the admin and by a device itself), and the audit listing
// over real audit files.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "audit/logger.h"
#include "auth/pair_limiter.h"
#include "auth/store.h"
#include "common/time.h"
#include "server/api.h"
#include "server/api_fixture.h"
#include "server/auditlist.h"
#include "server/panes.h"
#include "server/router.h"

namespace kavro::server {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Parses the recorded body. A body that is not valid JSON makes boost::json throw, which fails the
// test.
json::value Json(const ResponseRecorder& w) { return json::parse(w.body()); }

class HandlersTest : public ApiTest {
 protected:
  // Defaults to the admin token header and a fixed remote address. Pairing and device tests pass
  // their own headers instead. The limiter test changes the remote address to stand for another
  // client.
  ResponseRecorder Do(const Handler& h, std::string method, std::string target,
                      std::string body = "", Headers headers = {{"X-Admin-Token", "admintok"}},
                      std::string remote = "192.0.2.10:5000") {
    // Serve takes the headers by const reference and moves only the body and the remote address
    // into the request.
    return Serve(h, method, target, headers, std::move(body), std::move(remote));
  }
  // Reads every audit file newest first, each one backwards with up to 2000 entries, so index 0 is
  // the most recent entry of the whole trail. A file whose read fails is skipped. The file list
  // itself is dereferenced without a check.
  std::vector<audit::Entry> AuditTrail() {
    std::vector<audit::Entry> out;
    auto files = logger_->ListFilesNewestFirst();
    for (const auto& f : *files) {
      auto page = logger_->ReadEntriesBackward(f, -1, 2000);
      if (!page) continue;
      for (auto& pe : page->entries) out.push_back(pe.entry);
    }
    return out;
  }
};

// ---------------------------------------------------------------- pairing

TEST_F(HandlersTest, PairingAnswers) {
  // Each case sets the configured drive code and the watch code. The role is checked only when
  // pairing succeeds.
  struct Case {
    std::string configured;
    std::string body;
    int status;
    std::string error;
    std::string watch_code = "";  // KAVRO_WATCH_PAIR_CODE
    std::string role = "drive";   // of a paired device
  };
  // The matching code chooses the role: the drive code gives "drive" and the watch code gives
  // "watch". Codes compare exactly with no trimming. A code that is empty or only spaces is off
  // and matches nothing, not even an identical submission. Only the first JSON value in the body
  // is read, and keys match case-insensitively. A missing pair_code is a wrong code (401), while a
  // non-string value or an unparsable body is a 400.
  const Case cases[] = {
      {"1234", R"({"pair_code":"1234"})", 200, ""},
      // The code decides the role.
      {"1234", R"({"pair_code":"1234"})", 200, "", "5678", "drive"},
      {"1234", R"({"pair_code":"5678"})", 200, "", "5678", "watch"},
      {"", R"({"pair_code":"5678"})", 200, "", "5678", "watch"},
      {"1234", R"({"pair_code":"567"})", 401, "invalid pair code", "5678"},
      {"1234", R"({"pair_code":"  "})", 401, "invalid pair code", "  "},
      {"", R"({"pair_code":""})", 401, "invalid pair code", ""},
      {"1234", R"({"PAIR_CODE":"1234","extra":[1]})", 200, ""},
      {"1234", R"({"pair_code":"1234"} {"pair_code":"x"})", 200, ""},
      {"1234", R"({"pair_code":"12345"})", 401, "invalid pair code"},
      {"1234", R"({"pair_code":" 1234"})", 401, "invalid pair code"},
      {"1234", "", 401, "invalid pair code"},
      {"1234", "  \n", 401, "invalid pair code"},
      {"1234", "{}", 401, "invalid pair code"},
      {"1234", R"({"pair_code":)", 400, "invalid json"},
      {"1234", R"({"pair_code":1234})", 400, "invalid json"},
      {"1234", "pair_code=1234", 400, "invalid json"},
      {" 1234 ", R"({"pair_code":" 1234 "})", 200, ""},
      {" 1234 ", R"({"pair_code":"1234"})", 401, "invalid pair code"},
      // No pair code configured: pairing is closed.
      {"", R"({"pair_code":""})", 401, "invalid pair code"},
      {"   ", R"({"pair_code":"   "})", 401, "invalid pair code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.configured + "] " + c.body);
    Deps deps = Base();
    deps.pair_code = c.configured;
    deps.watch_pair_code = c.watch_code;
    Handler h = Router(deps);
    // The counter is read before each request. Failures must leave it unchanged and successes must
    // raise it by exactly one.
    uint64_t created = metrics_->pair_created.load();
    ResponseRecorder w = Do(h, "POST", "/api/v1/pair/start", c.body, {});
    EXPECT_EQ(w.status(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(w.body(), "{\"error\":\"" + c.error + "\"}\n");
      EXPECT_EQ(metrics_->pair_created.load(), created);
      continue;
    }
    EXPECT_EQ(metrics_->pair_created.load(), created + 1);
    // A successful answer has exactly four keys. The issued id and token must then validate
    // against the store directly.
    json::object o = Json(w).as_object();
    EXPECT_EQ(o.size(), 4u);
    EXPECT_EQ(o["role"].as_string(), c.role);
    std::string id(o["device_id"].as_string());
    std::string token(o["device_token"].as_string());
    EXPECT_TRUE(store_->Validate(id, token));
  }
}

TEST_F(HandlersTest, PairingAnswerBody) {
  Handler h = Router(Base());
  // The two clock readings bracket the request. The expiry, in whole seconds, must fall between
  // them once 365 days are added.
  common::Time before = common::Now();
  ResponseRecorder w = Do(h, "POST", "/api/v1/pair/start", R"({"pair_code":"1234"})", {});
  common::Time after = common::Now();
  ASSERT_EQ(w.status(), 200);
  // Keys in order, a UUID v4, a 43-character base64url token, and an expiry
  // 365 days ahead to the second.
  std::string want_prefix = "{\"device_id\":\"";
  // rfind with position 0 is a starts-with test, pinning device_id as the first key of the raw
  // body.
  ASSERT_EQ(w.body().rfind(want_prefix, 0), 0u) << w.body();
  json::object o = Json(w).as_object();
  std::string id(o["device_id"].as_string());
  ASSERT_EQ(id.size(), 36u);
  // This is the UUID v4 layout: position 14 holds the version digit '4' and position 19 the
  // variant nibble, which is one of 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  std::string token(o["device_token"].as_string());
  // 43 unpadded base64url characters carry exactly 32 bytes, since 32 bytes need 256 bits and 42
  // characters hold only 252.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::string exp(o["expires_at"].as_string());
  // Twenty characters fit exactly "YYYY-MM-DDTHH:MM:SSZ", so the expiry carries no fractional
  // seconds.
  ASSERT_EQ(exp.size(), 20u) << exp;
  EXPECT_EQ(exp.back(), 'Z');
  auto t = common::ParseRFC3339(exp);
  ASSERT_TRUE(t);
  const int64_t year = 365LL * 24 * 3600;
  EXPECT_GE(t->sec, before.sec + year);
  EXPECT_LE(t->sec, after.sec + year);
  EXPECT_NE(w.body().find("\"device_token\":"), std::string::npos);
  EXPECT_LT(w.body().find("\"device_token\""), w.body().find("\"expires_at\""));
  // Audited with the new device.
  auto trail = AuditTrail();
  ASSERT_EQ(trail.size(), 1u);
  EXPECT_EQ(trail[0].source, "http");
  EXPECT_EQ(trail[0].action, "pair_start");
  EXPECT_EQ(trail[0].result, "created");
  EXPECT_EQ(trail[0].device_id, id);
}

// With this limiter, two attempts from one remote address pass. The third is refused before the
// body or the code is looked at.
TEST_F(HandlersTest, PairLimiterRunsFirst) {
  auto limiter = auth::NewPairLimiter(60s, 2, 0, "");
  Deps deps = Base();
  deps.pair_limiter = limiter.get();
  Handler h = Router(deps);
  // Bad bodies and wrong codes use up attempts too.
  EXPECT_EQ(Do(h, "POST", "/api/v1/pair/start", "{", {}).status(), 400);
  EXPECT_EQ(Do(h, "POST", "/api/v1/pair/start", R"({"pair_code":"no"})", {}).status(), 401);
  ResponseRecorder w = Do(h, "POST", "/api/v1/pair/start", R"({"pair_code":"1234"})", {});
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.body(), "{\"error\":\"too many pairing attempts\"}\n");
  EXPECT_EQ(metrics_->pair_rate_limited.load(), 1u);
  EXPECT_EQ(metrics_->pair_created.load(), 0u);
  // Another client still pairs.
  EXPECT_EQ(Do(h, "POST", "/api/v1/pair/start", R"({"pair_code":"1234"})", {}, "192.0.2.11:1")
                .status(),
            200);
  // Newest first, so trail[0] is the other client's pairing and trail[1] the refusal. The earlier
  // 400 and 401 attempts wrote no entries.
  auto trail = AuditTrail();
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[1].action, "pair_start");
  EXPECT_EQ(trail[1].result, "rate_limited");
  EXPECT_EQ(trail[1].device_id, "");
  // With no device, the encoded entry leaves the device_id key out rather than writing it empty.
  EXPECT_EQ(audit::EncodeEntry(trail[1]).find("device_id"), std::string::npos);
  EXPECT_NE(metrics_->RenderPrometheus().find(
                "kavro_audit_events_by_result_total{result=\"rate_limited\"} 1\n"),
            std::string::npos);
}

// ---------------------------------------------------------------- devices

class DevicesTest : public HandlersTest {
 protected:
  // Creates n devices through the store, oldest first. The pause keeps creation instants apart so
  // that sorting by created_at gives one fixed order.
  std::vector<std::string> Created(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(store_->CreateDevice()->device_id);
      std::this_thread::sleep_for(2ms);  // distinct creation instants
    }
    return ids;
  }
  // Lists devices with the default admin header and returns their ids in response order. A non-200
  // answer is reported, but parsing still goes ahead.
  std::vector<std::string> ListIds(const Handler& h, const std::string& query) {
    ResponseRecorder w = Do(h, "GET", "/api/v1/devices" + query);
    EXPECT_EQ(w.status(), 200) << w.body();
    std::vector<std::string> ids;
    json::value v = Json(w);
    for (auto& d : v.at("devices").as_array()) {
      ids.emplace_back(d.at("device_id").as_string());
    }
    return ids;
  }
};

TEST_F(DevicesTest, QueryValidation) {
  Created(1);
  struct Case {
    const char* query;
    int status;
    const char* error;
  };
  // Parameters are checked in the order page, per_page, sort, order, and only the first failure is
  // reported. After query decoding, page must be a positive decimal integer that fits in int64. A
  // leading '+' is accepted, as in "%2B1". A literal "+1" decodes to " 1", whose space is refused.
  // per_page must be 1..200, an empty page falls back to the default, and a repeated name uses its
  // first value.
  const Case cases[] = {
      {"", 200, ""},
      {"?page=", 200, ""},
      {"?page=%2B1", 200, ""},
      {"?page=+1", 400, "invalid page"},  // "+" is a space in a query
      {"?per_page=200", 200, ""},
      {"?page=9223372036854775807", 200, ""},
      {"?page=0", 400, "invalid page"},
      {"?page=-1", 400, "invalid page"},
      {"?page=abc", 400, "invalid page"},
      {"?page=1.0", 400, "invalid page"},
      {"?page=%201", 400, "invalid page"},
      {"?page=99999999999999999999", 400, "invalid page"},
      {"?per_page=201", 400, "invalid per_page"},
      {"?per_page=0", 400, "invalid per_page"},
      {"?sort=Created_at", 400, "invalid sort"},
      {"?order=ASC", 400, "invalid order"},
      {"?sort=bogus&order=bogus", 400, "invalid sort"},
      {"?page=0&per_page=0&sort=x", 400, "invalid page"},
      {"?per_page=0&sort=x", 400, "invalid per_page"},
      // The first value of a name counts.
      {"?page=1&page=abc", 200, ""},
      {"?page=abc&page=1", 400, "invalid page"},
  };
  // One router serves every case, and the single device makes every successful listing non-empty.
  Handler h = Router(Base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ResponseRecorder w = Do(h, "GET", std::string("/api/v1/devices") + c.query);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(w.body(), std::string("{\"error\":\"") + c.error + "\"}\n");
    }
  }
}

TEST_F(DevicesTest, PagesAndOrders) {
  std::vector<std::string> ids = Created(5);  // oldest first
  Handler h = Router(Base());
  // The default lists the newest first.
  EXPECT_EQ(ListIds(h, ""), std::vector<std::string>(ids.rbegin(), ids.rend()));
  EXPECT_EQ(ListIds(h, "?sort=created_at&order=asc"), ids);
  // With only the order given, the key stays created_at. Ascending, page 3 of size 2 is the fifth
  // device created, ids[4], alone.
  ResponseRecorder w = Do(h, "GET", "/api/v1/devices?per_page=2&page=3&order=asc");
  EXPECT_EQ(w.body().rfind("{\"devices\":[{\"device_id\":", 0), 0u) << w.body();
  json::value v = Json(w);
  ASSERT_EQ(v.at("devices").as_array().size(), 1u);
  EXPECT_EQ(v.at("devices").as_array()[0].at("device_id").as_string(), ids[4]);
  // The meta keys come in a fixed order, and total_pages is ceil(5 / 2) = 3.
  EXPECT_EQ(json::serialize(v.at("meta")),
            R"({"page":3,"per_page":2,"total_items":5,"total_pages":3})");
  // Page 4 is past the end. The devices array is empty, but the totals in meta stay the same.
  w = Do(h, "GET", "/api/v1/devices?per_page=2&page=4");
  EXPECT_EQ(json::serialize(Json(w)),
            R"({"devices":[],"meta":{"page":4,"per_page":2,"total_items":5,"total_pages":3}})");
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // Sorting by device_id compares the ids as plain strings, matching std::sort on the same
  // strings.
  EXPECT_EQ(ListIds(h, "?sort=device_id&order=asc&per_page=200"), sorted);
  // Each device object is complete.
  json::object d = Json(Do(h, "GET", "/api/v1/devices?per_page=1")).at("devices").as_array()[0]
                       .as_object();
  std::vector<std::string> keys;
  for (auto& m : d) keys.emplace_back(m.key());
  // The order of every field is checked as well as its presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "token_hash", "created_at",
                                            "last_seen_at", "revoked", "role"}));
}

TEST_F(DevicesTest, EmptyRegistry) {
  Handler h = Router(Base());
  // The defaults are page 1 and per_page 50, and every JSON answer ends with a newline.
  EXPECT_EQ(Do(h, "GET", "/api/v1/devices").body(),
            "{\"devices\":[],\"meta\":{\"page\":1,\"per_page\":50,\"total_items\":0,"
            "\"total_pages\":1}}\n");
}

// Revoking is repeatable. Both calls answer 200, and each counts in the metric and in the audit
// trail, so the answer does not reveal an earlier revocation. The request body is ignored. An
// unknown id gets 404 and writes no audit entry.
TEST_F(DevicesTest, RevokeTwiceAndUnknown) {
  auto creds = *store_->CreateDevice();
  Handler h = Router(Base());
  for (int i = 0; i < 2; ++i) {
    ResponseRecorder w = Do(h, "POST", "/api/v1/devices/" + creds.device_id + "/revoke", "ignored");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), "{\"revoked\":true}\n");
  }
  EXPECT_EQ(metrics_->device_revoked.load(), 2u);
  ResponseRecorder missing = Do(h, "POST", "/api/v1/devices/nobody/revoke");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "{\"error\":\"device not found\"}\n");
  auto trail = AuditTrail();
  ASSERT_EQ(trail.size(), 2u);
  for (const auto& e : trail) {
    EXPECT_EQ(e.source, "http");
    EXPECT_EQ(e.action, "device_revoke");
    EXPECT_EQ(e.result, "revoked");
    EXPECT_EQ(e.device_id, creds.device_id);
  }
  // Listed as revoked; its credentials no longer pass the device guard.
  EXPECT_NE(Do(h, "GET", "/api/v1/devices").body().find("\"revoked\":true"), std::string::npos);
  // The same id and token now fail on a device-guarded route.
  ResponseRecorder refused = Do(h, "GET", "/api/v1/sessions", "",
                      {{"X-Device-Id", creds.device_id}, {"Authorization", "Bearer " + creds.token}});
  EXPECT_EQ(refused.status(), 401);
}

TEST_F(DevicesTest, ADeviceRevokesItselfOnly) {
  auto me = *store_->CreateDevice();
  auto other = *store_->CreateDevice();
  std::vector<std::string> closed;
  Deps deps = Base();
  // Records each id the handler asks to disconnect. The test can then check that connections are
  // closed only after a successful self-revoke.
  deps.close_device_connections = [&](std::string_view id) { closed.emplace_back(id); };
  Handler h = Router(deps);
  const Headers mine = {{"X-Device-Id", me.device_id}, {"Authorization", "Bearer " + me.token}};
  // The identifier is the caller's own: naming another device with one's
  // token is a failed authentication.
  const Headers posing = {{"X-Device-Id", other.device_id}, {"Authorization", "Bearer " + me.token}};
  // A token presented under another device's id is refused, as is the admin token. Neither call
  // triggers a disconnect.
  EXPECT_EQ(Do(h, "POST", "/api/v1/devices/self/revoke", "", posing).status(), 401);
  EXPECT_EQ(Do(h, "POST", "/api/v1/devices/self/revoke").status(), 401);  // admin token
  EXPECT_TRUE(closed.empty());

  // Success revokes only the caller and closes its connections. It counts once and writes one
  // audit entry with the caller's id, while the other device stays valid.
  ResponseRecorder w = Do(h, "POST", "/api/v1/devices/self/revoke", "ignored", mine);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"revoked\":true}\n");
  EXPECT_EQ(closed, std::vector<std::string>{me.device_id});
  EXPECT_EQ(metrics_->device_revoked.load(), 1u);
  EXPECT_FALSE(store_->Validate(me.device_id, me.token));
  EXPECT_TRUE(store_->Validate(other.device_id, other.token));
  std::vector<audit::Entry> revokes;
  for (const audit::Entry& e : AuditTrail()) {
    if (e.action == "device_revoke") revokes.push_back(e);
  }
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].device_id, me.device_id);
  EXPECT_EQ(revokes[0].result, "revoked");
  // The revoked token no longer authenticates, so a second self-revoke is refused with 401 rather
  // than repeated.
  EXPECT_EQ(Do(h, "POST", "/api/v1/devices/self/revoke", "", mine).status(), 401);
}

// ---------------------------------------------------------------- panes

TEST_F(HandlersTest, CloseWithoutConfirmationNeverReachesTmux) {
  auto creds = *store_->CreateDevice();
  Handler h = Router(Base());
  Headers dev = {{"X-Device-Id", creds.device_id}, {"Authorization", "Bearer " + creds.token}};
  // Closing is refused with 409 unless the body parses to a require_confirm of true. A missing,
  // false or string-typed value counts as unconfirmed, and so does a body that does not parse.
  // Each refusal is audited with the pane id and the device id.
  for (const char* body : {"", "{}", R"({"require_confirm":false})", "not json",
                           R"({"require_confirm":"true"})"}) {
    SCOPED_TRACE(body);
    ResponseRecorder w = Do(h, "POST", "/api/v1/panes/main:0.0/close", body, dev);
    EXPECT_EQ(w.status(), 409);
    EXPECT_EQ(w.body(), "{\"accepted\":false,\"reason\":\"confirm_required\"}\n");
  }
  auto trail = AuditTrail();
  // Five refusals give five entries, and trail[0] is the newest.
  ASSERT_EQ(trail.size(), 5u);
  EXPECT_EQ(trail[0].action, "close_pane");
  EXPECT_EQ(trail[0].result, "confirm_required");
  EXPECT_EQ(trail[0].pane_id, "main:0.0");
  EXPECT_EQ(trail[0].device_id, creds.device_id);
}

TEST_F(HandlersTest, MalformedCommandAndRenameBodies) {
  auto creds = *store_->CreateDevice();
  Handler h = Router(Base());
  Headers dev = {{"X-Device-Id", creds.device_id}, {"Authorization", "Bearer " + creds.token}};
  // Here an empty body is invalid JSON, unlike the close route, where it only means unconfirmed.
  // So are a wrong field type and a top-level array.
  for (const char* body : {"", "  ", "{", R"({"command":5})", R"({"require_confirm":"yes"})",
                           "[]"}) {
    SCOPED_TRACE(body);
    ResponseRecorder w = Do(h, "POST", "/api/v1/sessions/main:0.0/command", body, dev);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "{\"error\":\"invalid json\"}\n");
  }
  // rename_window refuses the same shapes: empty, truncated, a non-string name, an array under
  // "NAME", and a top-level string.
  for (const char* body : {"", "  ", "{", R"({"name":5})", R"({"NAME":["x"]})", "\"x\""}) {
    SCOPED_TRACE(body);
    ResponseRecorder w = Do(h, "POST", "/api/v1/panes/main:0.0/rename_window", body, dev);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "{\"error\":\"invalid json\"}\n");
  }
  // Malformed bodies stop before anything is audited and before either command counter moves.
  EXPECT_TRUE(AuditTrail().empty());
  EXPECT_EQ(metrics_->commands_blocked.load() + metrics_->commands_sent.load(), 0u);
}

// CommandId writes the UTC date, 'T', the time, '.', and nine zero-padded fraction digits, for 8 +
// 1 + 6 + 1 + 9 = 25 characters. For example, 0.0001234 s becomes "000123400".
TEST(CommandIDTest, TwentyFiveCharactersWithAllNineDigits) {
  common::Time t = *common::ParseRFC3339("2025-03-01T10:15:30.0001234Z");
  EXPECT_EQ(CommandId(t), "20250301T101530.000123400");
  EXPECT_EQ(CommandId(*common::ParseRFC3339("2025-12-31T23:59:59Z")), "20251231T235959.000000000");
  std::string now = CommandId(common::Now());
  EXPECT_EQ(now.size(), 25u);
}

// ---------------------------------------------------------------- audit listing

// Writes audit files directly: `files[0]` is "audit.log", the others rotated
// files from newest to oldest. Entry i of the whole trail (oldest = 0) has
// the time base + i seconds and the action "command" when i % every == 0.
class AuditListTest : public HandlersTest {
 protected:
  // The fields of a written entry that the listing assertions compare.
  struct Written {
    std::string action;
    std::string ts;
    std::string id;  // device_id, unique per entry
  };
  // counts: entries per file, oldest file first; the last is audit.log.
  std::vector<Written> WriteTrail(const std::vector<int>& counts, int every = 1) {
    std::vector<Written> all;
    int i = 0;
    for (size_t f = 0; f < counts.size(); ++f) {
      bool active = f + 1 == counts.size();
      std::string name = active ? "audit.log" : "audit.log." + std::to_string(1000 + f);
      // Binary mode keeps each "\n" as written, so byte offsets match the encoded lines.
      std::ofstream out(dir_.path() + "/" + name, std::ios::binary);
      for (int k = 0; k < counts[f]; ++k, ++i) {
        audit::Entry e;
        e.timestamp = common::FormatRFC3339Nano(common::Time{1740820000 + i, 0});
        e.source = i % 3 == 0 ? "ws" : "http";
        e.device_id = "d-" + std::to_string(i);
        e.action = i % every == 0 ? "command" : "auth";
        e.result = "ok";
        out << audit::EncodeEntry(e) << "\n";
        all.push_back({e.action, e.timestamp, e.device_id});
      }
    }
    return all;  // oldest first
  }
  // Follows next_cursor from `query` to the end; the ids in listing order.
  std::vector<std::string> PageThrough(const Handler& h, const std::string& query,
                                       int* pages = nullptr) {
    std::vector<std::string> ids;
    std::string cursor;
    for (int n = 0; n < 1000; ++n) {
      std::string target = "/api/v1/audit?" + query;
      // The cursor is appended without escaping, since base64url characters need none in a query.
      if (!cursor.empty()) target += "&cursor=" + cursor;
      ResponseRecorder w = Do(h, "GET", target);
      EXPECT_EQ(w.status(), 200) << w.body();
      if (w.status() != 200) break;
      json::value v = Json(w);
      for (auto& it : v.at("items").as_array()) ids.emplace_back(it.at("device_id").as_string());
      if (pages) ++*pages;
      if (v.at("next_cursor").is_null()) break;
      cursor = std::string(v.at("next_cursor").as_string());
    }
    return ids;
  }
};

// There are 130 entries over three files, and the default page size is 100. The first page runs
// newest first through audit.log (20) and the newer rotated file (30), then takes 50 of the oldest
// file's 80. next_cursor is set because entries remain.
TEST_F(AuditListTest, DefaultPageAcrossFiles) {
  auto all = WriteTrail({80, 30, 20});
  Handler h = Router(Base());
  ResponseRecorder w = Do(h, "GET", "/api/v1/audit");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::value v = Json(w);
  auto& items = v.at("items").as_array();
  ASSERT_EQ(items.size(), 100u);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].at("device_id").as_string(), all[all.size() - 1 - i].id);
  }
  // meta echoes the request's cursor, empty here, and the page size in effect.
  EXPECT_EQ(json::serialize(v.at("meta")), R"({"cursor":"","page_size":100})");
  EXPECT_TRUE(v.at("next_cursor").is_string());
  EXPECT_EQ(w.body().rfind("{\"items\":[{\"ts\":", 0), 0u);
}

TEST_F(AuditListTest, PageSizeValidation) {
  WriteTrail({3});
  struct Case {
    const char* query;
    int status;
    const char* error;
    int64_t page_size;
  };
  // Both "limit" and "page_size" are accepted. When both are given, page_size sets the value, but
  // a malformed limit is still an error. The range is 1..500 and the default is 100. since is
  // checked before until, and both before cursor. A since of only spaces is absent, but a
  // timestamp with a leading space is invalid.
  const Case cases[] = {
      {"limit=0", 400, "page_size must be 1..500", 0},
      {"limit=501", 400, "page_size must be 1..500", 0},
      {"page_size=-3", 400, "page_size must be 1..500", 0},
      {"limit=abc&page_size=10", 400, "invalid limit", 0},
      {"page_size=1.5", 400, "invalid page_size", 0},
      {"limit=600&page_size=50", 200, "", 50},
      {"limit=500", 200, "", 500},
      {"limit=%2B7", 200, "", 7},
      {"limit=+7", 400, "invalid limit", 0},  // "+" is a space in a query
      {"limit=", 200, "", 100},
      {"page_size=99999999999999999999", 400, "invalid page_size", 0},
      {"limit=5&since=nope", 400, "invalid since; use RFC3339", 0},
      {"since=%202025-03-01T10:15:30Z", 400, "invalid since; use RFC3339", 0},
      {"since=%20%20", 200, "", 100},
      {"until=2025-03-01", 400, "invalid until; use RFC3339", 0},
      {"since=nope&until=nope", 400, "invalid since; use RFC3339", 0},
      {"cursor=***", 400, "invalid cursor", 0},
      {"since=nope&cursor=***", 400, "invalid since; use RFC3339", 0},
  };
  Handler h = Router(Base());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The counter is read before each request to check that every request adds exactly one.
    uint64_t reads = metrics_->audit_read_requests.load();
    ResponseRecorder w = Do(h, "GET", std::string("/api/v1/audit?") + c.query);
    EXPECT_EQ(w.status(), c.status);
    // Every request that reaches the handler is counted, errors included.
    EXPECT_EQ(metrics_->audit_read_requests.load(), reads + 1);
    if (c.status == 400) {
      EXPECT_EQ(w.body(), std::string("{\"error\":\"") + c.error + "\"}\n");
    } else {
      EXPECT_EQ(Json(w).at("meta").at("page_size").as_int64(), c.page_size);
    }
  }
}

// A full page always carries a cursor, because it cannot tell whether more entries remain. The
// next page is empty with a null next_cursor, and its meta echoes the cursor it was given.
TEST_F(AuditListTest, FullPageAlwaysHasANextCursor) {
  WriteTrail({3});
  Handler h = Router(Base());
  ResponseRecorder w = Do(h, "GET", "/api/v1/audit?page_size=3");
  json::value v = Json(w);
  EXPECT_EQ(v.at("items").as_array().size(), 3u);
  ASSERT_TRUE(v.at("next_cursor").is_string());
  std::string cursor(v.at("next_cursor").as_string());
  w = Do(h, "GET", "/api/v1/audit?page_size=3&cursor=" + cursor);
  v = Json(w);
  EXPECT_EQ(v.at("items").as_array().size(), 0u);
  EXPECT_TRUE(v.at("next_cursor").is_null());
  EXPECT_EQ(v.at("meta").at("cursor").as_string(), cursor);
}

// Five entries in pages of 2 take pages of 2, 2 and 1. The partial last page ends with a null
// cursor, and the ids come out newest first.
TEST_F(AuditListTest, FiveEntriesInPagesOfTwo) {
  auto all = WriteTrail({5});
  Handler h = Router(Base());
  int pages = 0;
  auto ids = PageThrough(h, "page_size=2", &pages);
  EXPECT_EQ(pages, 3);
  std::vector<std::string> want;
  for (auto it = all.rbegin(); it != all.rend(); ++it) want.push_back(it->id);
  EXPECT_EQ(ids, want);
}

TEST_F(AuditListTest, EveryPageSizeWithFiltersAcrossRotatedFiles) {
  // The files hold 113 entries in all, and "command" is every seventh entry. The empty file and
  // the one-entry file check that page boundaries cross them without losing or repeating entries.
  auto all = WriteTrail({37, 1, 0, 52, 23}, /*every=*/7);
  Handler h = Router(Base());
  struct Filter {
    std::string query;
    std::function<bool(const Written&, int)> keep;
  };
  // The filter values are trimmed, as the "%20command%20" case shows, and device_id matches
  // exactly. since and until are inclusive bounds on the entry time. Filters combine with AND.
  const Filter filters[] = {
      {"", [](const Written&, int) { return true; }},
      {"action=command", [](const Written& w, int) { return w.action == "command"; }},
      {"action=%20command%20", [](const Written& w, int) { return w.action == "command"; }},
      {"source=ws", [](const Written&, int i) { return i % 3 == 0; }},
      {"device_id=d-50", [](const Written& w, int) { return w.id == "d-50"; }},
      {"action=nothing", [](const Written&, int) { return false; }},
      {"since=" + all[40].ts, [](const Written&, int i) { return i >= 40; }},
      {"until=" + all[60].ts, [](const Written&, int i) { return i <= 60; }},
      {"since=" + all[10].ts + "&until=" + all[100].ts + "&action=command",
       [](const Written& w, int i) { return i >= 10 && i <= 100 && w.action == "command"; }},
  };
  for (const Filter& f : filters) {
    std::vector<std::string> want;
    for (int i = static_cast<int>(all.size()) - 1; i >= 0; --i) {
      if (f.keep(all[i], i)) want.push_back(all[i].id);
    }
    // Every page size, from single entries up to one page of all 113, must give the same sequence.
    // Cursors may therefore neither skip nor repeat entries at page boundaries.
    for (int ps : {1, 2, 3, 7, 50, 500}) {
      SCOPED_TRACE(f.query + " page_size=" + std::to_string(ps));
      EXPECT_EQ(PageThrough(h, f.query + "&page_size=" + std::to_string(ps)), want);
    }
  }
}

TEST_F(AuditListTest, TimeBoundsStopOrSkip) {
  auto all = WriteTrail({10, 10});
  Handler h = Router(Base());
  // Counts only the first page, which at the default size of 100 covers all 20 entries.
  auto items = [&](const std::string& q) {
    return Json(Do(h, "GET", "/api/v1/audit?" + q)).at("items").as_array().size();
  };
  EXPECT_EQ(items("since=2099-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(items("until=2000-01-01T00:00:00Z"), 0u);
  // The bound equals the newest entry's own timestamp, so that entry is still listed.
  EXPECT_EQ(items("since=" + all[19].ts), 1u);                 // inclusive
  EXPECT_EQ(items("until=" + all[0].ts), 1u);                  // inclusive
  // %2B decodes to '+', so the bound carries a numeric offset. A literal '+' would arrive as a
  // space and fail parsing.
  EXPECT_EQ(items("since=2025-03-01T09:06:45%2B00:00"), 15u);  // numeric offset
}

TEST_F(AuditListTest, Cursors) {
  auto all = WriteTrail({4, 4});
  Handler h = Router(Base());
  // A cursor with an empty file name continues in the active file.
  std::string active_size;
  {
    // The active file's size in bytes becomes the cursor offset, pointing past its last line.
    struct stat st;
    ASSERT_EQ(::stat((dir_.path() + "/audit.log").c_str(), &st), 0);
    active_size = std::to_string(st.st_size);
  }
  ResponseRecorder w =
      Do(h, "GET", "/api/v1/audit?cursor=" + EncodeAuditCursor("", std::stoll(active_size)));
  // From that offset, the listing returns all 4 active entries and then the 4 in the rotated file.
  EXPECT_EQ(Json(w).at("items").as_array().size(), 8u);
  w = Do(h, "GET", "/api/v1/audit?cursor=" + EncodeAuditCursor("", 0));
  // Offset 0 of the active file: nothing older there; the rotated file follows.
  EXPECT_EQ(Json(w).at("items").as_array().size(), 4u);
  // A rotated file that is gone, or never was: expired.
  w = Do(h, "GET", "/api/v1/audit?cursor=" + EncodeAuditCursor("audit.log.999", 10));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"cursor expired\"}\n");
  w = Do(h, "GET", "/api/v1/audit?cursor=" + EncodeAuditCursor("../devices.json", 10));
  EXPECT_EQ(w.body(), "{\"error\":\"cursor expired\"}\n");
  // The negative offset fails in the decoder, so it is reported as an invalid cursor rather than
  // an expired one.
  w = Do(h, "GET", "/api/v1/audit?cursor=" + EncodeAuditCursor("audit.log", -1));
  EXPECT_EQ(w.body(), "{\"error\":\"invalid cursor\"}\n");
  // An offset past the end reads from the end.
  w = Do(h, "GET", "/api/v1/audit?cursor=" + EncodeAuditCursor("audit.log", 1 << 30));
  EXPECT_EQ(Json(w).at("items").as_array().size(), 8u);
}

TEST_F(AuditListTest, NeverWrittenActiveFileIsEmpty) {
  Handler h = Router(Base());
  // Before anything is written, the answer is an empty page with a null next_cursor, not an error.
  ResponseRecorder w = Do(h, "GET", "/api/v1/audit");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"items\":[],\"meta\":{\"cursor\":\"\",\"page_size\":100},\"next_cursor\":null}\n");
  // Rotated files are still read when the active one is missing.
  auto all = WriteTrail({3, 0});
  ASSERT_EQ(::unlink((dir_.path() + "/audit.log").c_str()), 0);
  w = Do(h, "GET", "/api/v1/audit");
  EXPECT_EQ(Json(w).at("items").as_array().size(), 3u);
}

TEST_F(AuditListTest, UnreadableLinesAndTimesAreSkipped) {
  // Lines that are not JSON, blank lines, and entries whose ts does not parse are dropped. The two
  // readable entries still come back newest first.
  std::ofstream(dir_.path() + "/audit.log")
      << R"({"ts":"2025-03-01T10:00:00Z","source":"http","action":"a","result":"ok"})" << "\n"
      << "garbage\n\n"
      << R"({"ts":"yesterday","source":"http","action":"b","result":"ok"})" << "\n"
      << R"({"ts":"2025-03-01T10:00:02Z","source":"http","action":"c","result":"ok"})" << "\n";
  Handler h = Router(Base());
  json::value v = Json(Do(h, "GET", "/api/v1/audit"));
  auto& items = v.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("action").as_string(), "c");
  EXPECT_EQ(items[1].at("action").as_string(), "a");
}

TEST_F(AuditListTest, WithoutALoggerAnEmptyList) {
  Deps deps = Base();
  deps.audit_log = nullptr;
  Handler h = Router(deps);
  // Without a logger, the answer is a bare empty list with no meta or cursor, and since is not
  // parsed. The page size is still validated before that point, so limit=0 is a 400.
  EXPECT_EQ(Do(h, "GET", "/api/v1/audit?since=garbage").body(), "{\"items\":[]}\n");
  EXPECT_EQ(Do(h, "GET", "/api/v1/audit?limit=0").status(), 400);
}

}  // namespace
}  // namespace kavro::server
