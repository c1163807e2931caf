#include "server/pair.h"

#include "auth/pair_limiter.h"
#include "auth/store.h"
#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "metrics/metrics.h"
#include "server/guards.h"
#include "server/reply.h"
#include "server/textutil.h"

namespace kavro::server {

namespace {
constexpr int64_t kTokenLifetimeNanos = int64_t{365} * 24 * 3600 * 1000000000;
}  // namespace

void HandlePairStart(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                     Request& r) {
  // An address past the guessing limit of the token checks may not try pair
  // codes either.
  if (RefuseGuesser(deps, w, r)) return;
  const std::string address = ClientAddressText(r);
  std::chrono::seconds retry_after{1};
  if (deps.pair_limiter != nullptr && !deps.pair_limiter->Allow(address, &retry_after)) {
    audit::Entry e;
    e.source = "http";
    e.action = "pair_start";
    e.result = "rate_limited";
    // Throttled like failed authentications: refusals come as fast as a
    // client can send them.
    audit.WriteFailure(address, std::move(e));
    if (deps.metrics != nullptr) deps.metrics->IncPairRateLimited();
    WriteRetryAfter(w, retry_after);
    WriteErr(w, 429, "too many pairing attempts");
    return;
  }

  std::string code;
  if (ReadBody(r.msg.body(), {{"pair_code", &code}}) == BodyRead::kInvalid) {
    WriteErr(w, 400, "invalid json");
    return;
  }
  // With no pair code configured, pairing is closed.
  if (common::TrimSpace(deps.pair_code).empty() || !SecretEqual(code, deps.pair_code)) {
    WriteErr(w, 401, "invalid pair code");
    return;
  }

  auto creds = deps.auth_store->CreateDevice();
  if (!creds) {
    WriteErr(w, 500, creds.error().message());
    return;
  }
  audit::Entry e;
  e.source = "http";
  e.device_id = creds->device_id;
  e.action = "pair_start";
  e.result = "created";
  audit.Write(std::move(e));
  if (deps.metrics != nullptr) deps.metrics->IncPairCreated();

  // The expiry is told to the device only; nothing stores or enforces it.
  const common::Time expires = common::Now().AddNanos(kTokenLifetimeNanos);
  std::string body;
  common::JsonWriter(body)
      .BeginObject()
      .Key("device_id").String(creds->device_id)
      .Key("device_token").String(creds->token)
      .Key("expires_at").String(common::FormatRFC3339Sec(expires))
      .EndObject();
  WriteJson(w, 200, body);
}

}  // namespace kavro::server
