// Pairing: a new device sends the shared pair code and receives its device
// identifier and bearer token. The guessing limit and the pair limiter run
// first, so every request to this route, well-formed or not, uses up one
// attempt of its address.
#include "auth/pair_limiter.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "metrics/metrics.h"
#include "server/api.h"
#include "server/textutil.h"

namespace kavro::server {

namespace {
constexpr int64_t kTokenLifetimeNanos = int64_t{365} * 24 * 3600 * 1000000000;
}  // namespace

void API::handlePairStart(ResponseWriter& w, Request& r) const {
  // An address past the guessing limit of the token checks may not try pair
  // codes either.
  if (refuseGuesser(w, r)) return;
  std::chrono::seconds retryAfter{1};
  if (PairLimit != nullptr && !PairLimit->Allow(ClientAddressText(r), &retryAfter)) {
    audit::Entry e;
    e.Source = "http";
    e.Action = "pair_start";
    e.Result = "rate_limited";
    // Throttled like failed authentications: refusals come as fast as a
    // client can send them.
    writeFailureAudit(r, std::move(e));
    if (Metrics != nullptr) Metrics->IncPairRateLimited();
    writeRetryAfter(w, retryAfter);
    writeErr(w, 429, "too many pairing attempts");
    return;
  }

  std::string code;
  if (ReadBody(r.msg.body(), {{"pair_code", &code}}) == BodyRead::kInvalid) {
    writeErr(w, 400, "invalid json");
    return;
  }
  // With no pair code configured, pairing is closed.
  if (common::TrimSpace(PairCode).empty() || !SecretEqual(code, PairCode)) {
    writeErr(w, 401, "invalid pair code");
    return;
  }

  auto creds = AuthStore->CreateDevice();
  if (!creds) {
    writeErr(w, 500, creds.error().message());
    return;
  }
  audit::Entry e;
  e.Source = "http";
  e.DeviceID = creds->DeviceID;
  e.Action = "pair_start";
  e.Result = "created";
  writeAudit(std::move(e));
  if (Metrics != nullptr) Metrics->IncPairCreated();

  // The expiry is told to the device only; nothing stores or enforces it.
  const common::Time expires = common::Now().AddNanos(kTokenLifetimeNanos);
  std::string body;
  common::JsonWriter(body)
      .BeginObject()
      .Key("device_id").String(creds->DeviceID)
      .Key("device_token").String(creds->Token)
      .Key("expires_at").String(common::FormatRFC3339Sec(expires))
      .EndObject();
  writeJSON(w, 200, body);
}

}  // namespace kavro::server
