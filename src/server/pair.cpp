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

bool Matches(std::string_view code, const std::string& configured) {
  const bool equal = SecretEqual(code, configured);
  return equal && !common::TrimSpace(configured).empty();
}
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
  // The code decides the role. A blank code pairs nothing: with neither
  // configured, pairing is closed. Both are compared, so that the time
  // taken tells nothing of which one was close.
  const bool drive = Matches(code, deps.pair_code);
  const bool watch = Matches(code, deps.watch_pair_code);
  if (!drive && !watch) {
    WriteErr(w, 401, "invalid pair code");
    return;
  }
  const auth::Role role = drive ? auth::Role::kDrive : auth::Role::kWatch;

  auto creds = deps.auth_store->CreateDevice(role);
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
      .Key("role").String(auth::RoleName(role))
      .EndObject();
  WriteJson(w, 200, body);
}

}  // namespace kavro::server
