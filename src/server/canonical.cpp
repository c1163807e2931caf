// The canonical form of request paths and their segments.
#include <boost/url/pct_string_view.hpp>

#include "server/router.h"

namespace kavro::server {
namespace {

// The decoded text of one encoded path segment; a segment that is not valid
// percent-encoding stands for itself.
std::string DecodeSegment(std::string_view seg) {
  // Without a '%' there is nothing to decode.
  if (seg.find('%') == std::string_view::npos) return std::string(seg);
  auto pct = boost::urls::make_pct_string_view(seg);
  // An invalid escape such as "%zz" leaves the segment as received.
  if (!pct) return std::string(seg);
  return pct->decode();
}

// Calls f for each slash-separated piece, empty ones included: "a//b/" gives "a", "", "b", "". The
// `<=` lets the empty piece after a final slash be seen, and an empty path yields one empty piece.
template <class F>
void ForEachSegment(std::string_view path, F&& f) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    f(path.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view encoded_path) {
  if (encoded_path.empty()) return "/";
  std::vector<std::string_view> kept;
  ForEachSegment(encoded_path, [&](std::string_view seg) {
    if (seg.empty()) return;
    std::string d = DecodeSegment(seg);
    // Dot segments are recognised after decoding, so "%2e%2e" pops like "..", while kept segments
    // stay encoded.
    if (d == ".") return;
    if (d == "..") {
      if (!kept.empty()) kept.pop_back();
      return;
    }
    kept.push_back(seg);
  });
  std::string out;
  for (std::string_view s : kept) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (encoded_path.back() == '/') out += '/';
  return out;
}

std::vector<std::string> PathSegments(std::string_view encoded_path) {
  std::vector<std::string> out;
  // Only one leading slash is dropped, so "/a/b" gives "a","b" and "/" gives a single empty
  // segment.
  if (!encoded_path.empty() && encoded_path.front() == '/') encoded_path.remove_prefix(1);
  ForEachSegment(encoded_path, [&](std::string_view seg) { out.push_back(DecodeSegment(seg)); });
  return out;
}

}  // namespace kavro::server
