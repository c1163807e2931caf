#include "server/guards.h"

#include <utility>

#include "audit/recorder.h"
#include "auth/guesslimit.h"
#include "auth/store.h"
#include "common/text.h"
#include "metrics/metrics.h"
#include "server/reply.h"
#include "server/textutil.h"

namespace kavro::server {
namespace {

// A failed credential check: counted against the client's guesses, audited
// (thinned out per address) and answered 401.
void RefuseCredentials(const Deps& deps, const audit::Recorder& audit, ResponseWriter& w,
                       const Request& r, const char* action, std::string_view device) {
  const std::string address = ClientAddressText(r);
  if (deps.guesses != nullptr) deps.guesses->Failure(address);
  audit::Entry e;
  e.source = "http";
  e.device_id = std::string(device);
  e.action = action;
  e.result = "failed";
  audit.WriteFailure(address, std::move(e));
  WriteErr(w, 401, "unauthorized");
}

}  // namespace

Handler HttpAllowlistMiddleware(const AddressAllowlist& allow, Handler next) {
  if (allow.cidrs.empty()) return next;
  return [&allow, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!allow.Allows(r)) {
      WriteErr(w, 403, "forbidden");
      return;
    }
    next(w, r);
  };
}

Handler MetricsMiddleware(metrics::Collector* metrics, Handler next) {
  if (metrics == nullptr) return next;
  return [metrics, next = std::move(next)](ResponseWriter& w, Request& r) {
    StatusRecorder rec(w);
    next(rec, r);
    metrics->IncHTTP(rec.status());
  };
}

// A wrong device token is counted and audited but never refused in advance:
// tokens are 256-bit random values nobody guesses, and a refusal by address
// would let a stranger lock real devices out.
Handler DeviceAuthMiddleware(const Deps& deps, const audit::Recorder& audit, Handler next) {
  return [&deps, &audit, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string_view id = r.Header("X-Device-Id");
    std::string_view token = BearerToken(r.Header("Authorization"));
    if (id.empty() || token.empty() || deps.auth_store == nullptr) {
      WriteErr(w, 401, "unauthorized");
      return;
    }
    if (!deps.auth_store->Validate(id, token)) {
      if (deps.metrics != nullptr) deps.metrics->IncDeviceAuthFailures();
      RefuseCredentials(deps, audit, w, r, "auth", id);
      return;
    }
    next(w, r);
  };
}

Handler AdminOnlyAuthMiddleware(const Deps& deps, const audit::Recorder& audit, Handler next) {
  return [&deps, &audit, next = std::move(next)](ResponseWriter& w, Request& r) {
    if (common::TrimSpace(deps.admin_token).empty()) {
      WriteErr(w, 503, "admin token not configured");
      return;
    }
    // Before the token is looked at, so that past the limit a guess gets no
    // answer, right or wrong.
    if (RefuseGuesser(deps, w, r)) return;
    std::string_view token = BearerToken(r.Header("Authorization"));
    // X-Admin-Token is asked only when Authorization gave nothing, so a
    // wrong bearer token is never rescued by it.
    if (token.empty()) token = r.Header("X-Admin-Token");
    if (token.empty()) {
      WriteErr(w, 401, "unauthorized");
      return;
    }
    if (!SecretEqual(token, deps.admin_token)) {
      if (deps.metrics != nullptr) deps.metrics->IncAdminAuthFailures();
      RefuseCredentials(deps, audit, w, r, "admin_auth", "");
      return;
    }
    next(w, r);
  };
}

bool RefuseGuesser(const Deps& deps, ResponseWriter& w, const Request& r) {
  if (deps.guesses == nullptr) return false;
  auto after = deps.guesses->Refused(ClientAddressText(r));
  if (!after) return false;
  if (deps.metrics != nullptr) deps.metrics->IncAuthRateLimited();
  WriteRetryAfter(w, *after);
  WriteErr(w, 429, "too many attempts");
  return true;
}

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (authorization.substr(0, kPrefix.size()) == kPrefix) {
    authorization.remove_prefix(kPrefix.size());
  }
  return authorization;
}

}  // namespace kavro::server
