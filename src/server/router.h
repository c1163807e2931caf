// The router: the route table over the API's handlers, and the canonical
// request path and its segments it matches routes by.
#ifndef KAVRO_SERVER_ROUTER_H_
#define KAVRO_SERVER_ROUTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "server/api.h"
#include "server/http_types.h"

namespace kavro::server {

// The router over every route, each behind its guards. `deps`, `audit` and
// `actions` outlive the returned handler.
Handler NewRouter(const Deps& deps, const audit::Recorder& audit, actions::PaneActions& actions);

// The canonical form of an encoded request path: repeated slashes collapse,
// "." segments go, ".." removes the segment before it, a trailing slash
// stays. Segments are judged by their decoded text ("%2e" is "."), but an
// encoded slash never separates segments: "a%2F.." is one segment.
std::string CleanPath(std::string_view encoded_path);

// The decoded segments of a canonical encoded path ("/a/b%2Fc" gives "a",
// "b/c"); "/" gives one empty segment, a trailing slash an empty last one.
std::vector<std::string> PathSegments(std::string_view encoded_path);

}  // namespace kavro::server

#endif  // KAVRO_SERVER_ROUTER_H_
