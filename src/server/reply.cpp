#include "server/reply.h"

#include <string>

#include "common/json.h"
#include "web/assets.h"
#include "web/headers.h"

namespace kavro::server {

void WriteJson(ResponseWriter& w, int status, std::string_view json) {
  w.Header().set(bhttp::field::content_type, "application/json");
  w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

void WriteErr(ResponseWriter& w, int status, std::string_view message) {
  std::string body;
  common::JsonWriter(body).BeginObject().Key("error").String(message).EndObject();
  WriteJson(w, status, body);
}

void WriteRetryAfter(ResponseWriter& w, std::chrono::seconds after) {
  w.Header().set(bhttp::field::retry_after, std::to_string(after.count()));
}

void WriteAsset(ResponseWriter& w, const Request& r, const web::Asset& asset) {
  bhttp::fields& h = w.Header();
  h.set("Content-Security-Policy", web::ContentSecurityPolicy(r.Header("Host")));
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  // The files keep their names from one build to the next, so a browser
  // must ask each time; the entity tag makes that a 304 without a body.
  h.set(bhttp::field::cache_control, "no-cache");
  h.set(bhttp::field::etag, asset.etag);
  if (web::NoneMatchHits(r.Header("If-None-Match"), asset.etag)) {
    w.WriteHeader(304);
    return;
  }
  h.set(bhttp::field::content_type, asset.content_type);
  w.Write(asset.body);
}

}  // namespace kavro::server
