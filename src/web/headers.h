// The header rules of the page's answers: the Content-Security-Policy built
// for the host the browser asked for, and the entity-tag match of a
// conditional request.
#ifndef KAVRO_WEB_HEADERS_H_
#define KAVRO_WEB_HEADERS_H_

#include <string>
#include <string_view>

namespace kavro::web {

// Whether `host` is a plain "host[:port]": a name or IPv4 address of
// letters, digits, dots and hyphens, or an IPv6 address in brackets, then
// optionally a colon and 1 to 5 digits. Nothing else may reach a header.
bool IsPlainHost(std::string_view host);

// The page's policy: everything from the agent itself, nothing inline,
// nothing framing it. Older mobile WebKit does not let 'self' cover
// WebSocket URLs, so the ws:// and wss:// forms of `host` (the request's
// Host) are named too, when it is a plain host.
std::string ContentSecurityPolicy(std::string_view host);

// Whether an If-None-Match value names `etag` (or is "*"). Entity tags
// compare weakly there: a "W/" prefix is ignored.
bool NoneMatchHits(std::string_view if_none_match, std::string_view etag);

}  // namespace kavro::web

#endif  // KAVRO_WEB_HEADERS_H_
