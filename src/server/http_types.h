// The HTTP layer's names the API uses unqualified.
#ifndef KAVRO_SERVER_HTTP_TYPES_H_
#define KAVRO_SERVER_HTTP_TYPES_H_

#include <boost/beast/http.hpp>

#include "http/handler.h"
#include "http/netaddr.h"

namespace kavro::server {

namespace bhttp = boost::beast::http;
using http::AddressAllowlist;
using http::ClientAddressText;
using http::Handler;
using http::Request;
using http::ResponseWriter;

}  // namespace kavro::server

#endif  // KAVRO_SERVER_HTTP_TYPES_H_
