// The request target of any request, with any method and credentials,
// through the whole router: canonical-path cleaning is a fixed point and the
// redirect it answers leads to a path that is not redirected again; routing,
// guards, query parsing and every handler behind them answer with a known
// status and a well-formed body.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "fuzz_support.h"
#include "http_world.h"
#include "server/auditlist.h"
#include "server/query.h"
#include "server/router.h"

namespace {

namespace json = boost::json;
using kavro::fuzz::Printable;
using kavro::http::ResponseRecorder;

// Seven entries for the draw of 0 to 6; a draw of 7 takes a random method text instead, and "get"
// differs from "GET" only in case.
constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "OPTIONS", "PUT", "get", "DELETE"};
// Six entries, matching the remote draw of 0 to 5, including a remote with no port and an IPv6
// address with a zone.
constexpr const char* kRemotes[] = {"127.0.0.1:40000", "10.1.2.3:5000", "[::1]:80",
                                    "192.168.1.5:1", "garbage", "[fe80::1%eth0]:9"};

// Checks that CleanPath is a fixed point (cleaning its output changes nothing), that the result
// starts with '/', that it holds no "//", and that no router segment is "." or "..".
void CheckCleanPath(std::string_view path) {
  std::string once = kavro::server::CleanPath(path);
  std::string twice = kavro::server::CleanPath(once);
  FUZZ_CHECK(once == twice, "cleaning '{}' gives '{}', cleaning that gives '{}'",
             Printable(path), Printable(once), Printable(twice));
  FUZZ_CHECK(!once.empty() && once.front() == '/', "clean path '{}' is not rooted",
             Printable(once));
  FUZZ_CHECK(once.find("//") == std::string::npos, "clean path '{}' has an empty segment",
             Printable(once));
  // The router's segments of a clean path hold no "." or ".." segment.
  for (const std::string& seg : kavro::server::PathSegments(once)) {
    FUZZ_CHECK(seg != "." && seg != "..", "clean path '{}' keeps a '{}' segment",
               Printable(once), seg);
  }
}

// Each call gets its own recorder, so the answer to a followed redirect never mixes with the first
// answer.
ResponseRecorder Serve(const kavro::server::Handler& h, kavro::server::Request& r) {
  ResponseRecorder w;
  h(w, r);
  return w;
}

// Accepts two shapes: an object with only "items", or one with "items", "meta" and "next_cursor".
// With a page size of 50, a page of 50 items must carry a cursor that decodes, and a page of 49
// must carry a null cursor.
void CheckAuditListing(const ResponseRecorder& w) {
  json::value v = json::parse(w.body());
  const json::object& o = v.as_object();
  if (!o.contains("next_cursor")) {
    FUZZ_CHECK(o.size() == 1 && o.contains("items"), "audit answer keys");
    return;
  }
  FUZZ_CHECK(o.at("items").is_array() && o.contains("meta"), "audit answer shape");
  const json::value& next = o.at("next_cursor");
  if (!next.is_null()) {
    auto c = kavro::server::DecodeAuditCursor(next.as_string());
    FUZZ_CHECK(c.has_value(), "next_cursor '{}' does not decode", Printable(next.as_string()));
  }
  int64_t page_size = o.at("meta").as_object().at("page_size").as_int64();
  FUZZ_CHECK(page_size >= 1 && page_size <= 500, "page size {}", page_size);
  FUZZ_CHECK(static_cast<int64_t>(o.at("items").as_array().size()) <= page_size,
             "more items than the page size");
  FUZZ_CHECK(next.is_null() == (static_cast<int64_t>(o.at("items").as_array().size()) < page_size),
             "next_cursor set for a page that is not full, or missing for a full one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavro::fuzz::HttpWorld& world = kavro::fuzz::TheHttpWorld();
  FuzzedDataProvider in(data, size);
  // The draws come in a fixed order (method, credentials, remote, router, forwarded header, then
  // the texts), and whatever bytes are left become the target, so reordering these calls changes
  // how every stored input is read.
  const int method = in.ConsumeIntegralInRange(0, 7);
  const int creds = in.ConsumeIntegralInRange(0, 3);
  const int remote = in.ConsumeIntegralInRange(0, 5);
  const bool restricted = in.ConsumeBool();
  const bool forwarded = in.ConsumeBool();
  std::string method_text =
      method < 7 ? kMethods[method] : in.ConsumeRandomLengthString(12);
  // The forwarded text is drawn only when the header is sent, so a request without it leaves those
  // bytes to the target.
  std::string forwarded_for = forwarded ? in.ConsumeRandomLengthString(40) : "";
  std::string target = in.ConsumeRemainingBytesAsString();

  kavro::server::Request r = kavro::fuzz::MakeRequest(method_text, target, kRemotes[remote]);
  if (forwarded) r.msg.set("X-Forwarded-For", forwarded_for);
  // Case 0 sends no credentials. Case 1 sends the device id with its token. Case 2 sends the admin
  // token as a bearer token. Case 3 sends the admin token in its own header with an unknown device
  // id. Only case 1 may reach tmux.
  switch (creds) {
    case 1:
      r.msg.set("X-Device-Id", kavro::fuzz::kDeviceID);
      r.msg.set("Authorization", "Bearer " + std::string(kavro::fuzz::kDeviceToken));
      break;
    case 2:
      r.msg.set("Authorization", "Bearer " + std::string(kavro::fuzz::kAdminToken));
      break;
    case 3:
      r.msg.set("X-Admin-Token", kavro::fuzz::kAdminToken);
      r.msg.set("X-Device-Id", "old");
      break;
  }
  // Bodies for the routes that read one.
  // (A wrong pair code: pairing would add a device to the registry each time.)
  r.msg.body() = R"({"command":"ls","pair_code":"nope","require_confirm":true,"name":"w"})";

  // The query is read the same way whatever the route.
  kavro::server::Query q(r);
  // The values are discarded; these calls only run the query reader on any target, including for
  // an empty name.
  for (const char* name : {"limit", "cursor", "since", "page", "sort", ""}) (void)q.Get(name);

  // The origin form is tried first and the absolute URI second; the path of whichever form parses
  // is checked.
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) parsed = boost::urls::parse_absolute_uri(target);
  if (parsed) CheckCleanPath(parsed->encoded_path());
  // The raw target is cleaned as well, so text that neither form accepts still goes through
  // CleanPath.
  CheckCleanPath(target);

  // The tmux calls checked after the answer are read from this same world after this reset.
  kavro::fuzz::ResetPanes(world);
  const kavro::server::Handler& router =
      (restricted ? world.restricted : world.open)->handler();
  ResponseRecorder w = Serve(router, r);
  kavro::fuzz::CheckAnswer(w, fmt::format("{} '{}'", Printable(method_text), Printable(target)));

  // A target that does not parse must be refused before any route handles it.
  if (!parsed) {
    FUZZ_CHECK(w.status() == 400, "an unparsable target answered {}", w.status());
    return 0;
  }
  const std::string path(parsed->encoded_path());
  const bool canonical = kavro::server::CleanPath(path) == path;
  // A redirect is allowed only for a path that cleaning would change. Its Location must parse and
  // keep the query byte for byte.
  if (w.status() == 301) {
    FUZZ_CHECK(!canonical, "canonical path '{}' redirected", Printable(path));
    auto loc = w.headers().find(boost::beast::http::field::location);
    FUZZ_CHECK(loc != w.headers().end(), "301 without Location");
    std::string location(loc->value());
    auto to = boost::urls::parse_origin_form(location);
    if (!to) to = boost::urls::parse_absolute_uri(location);
    FUZZ_CHECK(to.has_value(), "Location '{}' does not parse", Printable(location));
    FUZZ_CHECK(std::string(to->encoded_query()) == std::string(parsed->encoded_query()),
               "the redirect changed the query");
    // Following the redirect is not redirected again.
    kavro::server::Request again =
        kavro::fuzz::MakeRequest(method_text, location, kRemotes[remote]);
    ResponseRecorder w2 = Serve(router, again);
    FUZZ_CHECK(w2.status() != 301, "'{}' redirects to '{}', which redirects again",
               Printable(target), Printable(location));
    return 0;
  }
  // Any answer other than a redirect requires the path to be canonical already.
  FUZZ_CHECK(canonical, "path '{}' is not canonical but answered {}", Printable(path),
             w.status());
  // A pane operation only ever reaches tmux for a device that passed the
  // guard.
  for (const auto& call : world.tmux->Calls()) {
    FUZZ_CHECK(creds == 1, "tmux {} reached without device credentials", call.op);
  }
  // The listing shape is checked only for a successful GET on exactly this path.
  if (w.status() == 200 && path == "/api/v1/audit" && method_text == "GET") CheckAuditListing(w);
  return 0;
}
