// The query parameters of a request, read as the handlers need them: the
// first value of a name, decoded ("+" is a space), "" when absent.
#ifndef KAVRO_SERVER_QUERY_H_
#define KAVRO_SERVER_QUERY_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http_types.h"

namespace kavro::server {

class Query {
 public:
  explicit Query(const Request& r);
  // The first value of `name`; "" when absent or empty.
  std::string_view Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

}  // namespace kavro::server

#endif  // KAVRO_SERVER_QUERY_H_
