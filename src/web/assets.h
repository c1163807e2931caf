// The browser client's files, built into the binary: what the router serves
// under "/". Each carries its media type and a strong entity tag computed
// from its bytes, so a browser revalidates instead of downloading again.
#ifndef KAVRO_WEB_ASSETS_H_
#define KAVRO_WEB_ASSETS_H_

#include <span>
#include <string>
#include <string_view>

namespace kavro::web {

struct Asset {
  std::string_view path;          // "/app.js"
  std::string_view content_type;  // "text/javascript"
  std::string_view body;
  std::string etag;  // quoted, as sent: "\"<SHA-256 in hex>\""
};

// Every file, computed once on first use (any thread may be first).
std::span<const Asset> Assets();

// The file served at `path`, or null. "/" is the page itself, index.html.
const Asset* Find(std::string_view path);

// The media type served for a file name, by its extension;
// "application/octet-stream" for one not known.
std::string_view ContentTypeFor(std::string_view path);

// The strong entity tag of `body`: its SHA-256 in lower-case hex, quoted.
std::string StrongETag(std::string_view body);

}  // namespace kavro::web

#endif  // KAVRO_WEB_ASSETS_H_
