// The answers every handler shares: JSON bodies, the error body, the
// Retry-After header, and the browser client's files.
#ifndef KAVRO_SERVER_REPLY_H_
#define KAVRO_SERVER_REPLY_H_

#include <chrono>
#include <string_view>

#include "server/http_types.h"

namespace kavro::web {
struct Asset;
}

namespace kavro::server {

// Answers `status` with the encoded JSON value `json` and a line feed
// (Content-Type "application/json").
void WriteJson(ResponseWriter& w, int status, std::string_view json);
// Answers `status` with the error body {"error": message}.
void WriteErr(ResponseWriter& w, int status, std::string_view message);
// Sets the Retry-After header of a 429 answer (whole seconds).
void WriteRetryAfter(ResponseWriter& w, std::chrono::seconds after);
// Answers with one of the browser client's files, or 304 when the request's
// If-None-Match names its entity tag; either way with the page's security
// headers (the Content-Security-Policy names the request's Host).
void WriteAsset(ResponseWriter& w, const Request& r, const web::Asset& asset);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_REPLY_H_
