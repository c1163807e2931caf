#include "server/query.h"

#include <boost/url/parse.hpp>

namespace kavro::server {

Query::Query(const Request& r) {
  std::string_view target = r.msg.target();
  auto u = boost::urls::parse_origin_form(target);
  if (!u) u = boost::urls::parse_absolute_uri(target);
  if (!u) return;
  for (auto p : u->encoded_params()) {
    // A pair holding ";" is dropped, as a query with semicolon separators
    // is ambiguous between proxies and servers.
    if (p.key.find(';') != std::string_view::npos ||
        p.value.find(';') != std::string_view::npos) {
      continue;
    }
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    params_.emplace_back(p.key.decode(opt), p.value.decode(opt));
  }
}

std::string_view Query::Get(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace kavro::server
