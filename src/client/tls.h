// TLS settings of kavroctl's connections: the client context (system trust
// store or the user's CA file, TLS 1.2 or later) and, per connection, the
// agent's name for SNI and for the certificate check, and the one-line
// explanation of a failed handshake.
#ifndef KAVRO_CLIENT_TLS_H_
#define KAVRO_CLIENT_TLS_H_

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "client/agent_url.h"
#include "client/transport.h"
#include "common/error.h"

namespace kavro::client {

common::Result<std::unique_ptr<boost::asio::ssl::context>> MakeClientContext(
    const TlsOptions& tls);

// Sets SNI (for names) and the name or address the certificate must carry.
common::Status PrepareTlsConnection(SSL* ssl, const AgentUrl& url, const TlsOptions& tls);

// Why a handshake failed, with what to do about an unverified certificate.
std::string TlsFailureText(SSL* ssl, const boost::system::error_code& ec);

}  // namespace kavro::client

#endif  // KAVRO_CLIENT_TLS_H_
