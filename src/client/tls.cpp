/*
 * Sets up kavroctl's TLS: a client context that refuses protocols older than TLS 1.2 and trusts
 * either the given CA file or the system store, unless the user chose insecure.
 * PrepareTlsConnection then configures each connection's SSL object with ALPN, SNI and the name or
 * address the certificate must match. TlsFailureText turns a failed handshake into one line,
 * preferring the certificate verification result over the error code.
 */
#include "client/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>

#include "common/file.h"

namespace kavro::client {

namespace ssl = boost::asio::ssl;

common::Result<std::unique_ptr<ssl::context>> MakeClientContext(const TlsOptions& tls) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1,
                   ec);
  if (tls.insecure) {
    ctx->set_verify_mode(ssl::verify_none, ec);
    // The insecure option returns before any trust is loaded, so a CA file given alongside it is
    // never read.
    return ctx;
  }
  if (!tls.cacert.empty()) {
    // Only the given CA: an agent with its own certificate is trusted
    // through that file and nothing else. Read here rather than by
    // OpenSSL, which opens files inheritable.
    common::Result<std::string> pem = common::ReadFile(tls.cacert);
    if (!pem) {
      return common::Errorf("cannot load CA file {}: {}", tls.cacert,
                            pem.error().code().message());
    }
    ctx->add_certificate_authority(boost::asio::buffer(*pem), ec);
    if (ec) {
      // The error code here is often generic, while the last entry in OpenSSL's error queue
      // usually names the exact reason. Clearing the queue keeps that entry from leaking into a
      // later report.
      unsigned long err = ERR_peek_last_error();
      std::string why = err != 0 ? ERR_reason_error_string(err) ? ERR_reason_error_string(err)
                                                                : ec.message()
                                 : ec.message();
      ERR_clear_error();
      return common::Errorf("cannot load CA file {}: {}", tls.cacert, why);
    }
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return common::Errorf("cannot load the system's trusted certificates: {}", ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

common::Status PrepareTlsConnection(SSL* ssl, const AgentUrl& url, const TlsOptions& tls) {
  // Offer HTTP/1.1 only; the agent speaks nothing else.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn);
  // SNI carries host names only, so an IP literal is not sent.
  if (!url.HostIsAddress()) {
    if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
      return common::Errorf("cannot set the TLS server name {}", url.host);
    }
  }
  if (tls.insecure) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An IP host is checked against the certificate's IP addresses, and a name against its DNS
  // names.
  int ok = url.HostIsAddress() ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0);
  if (ok != 1) return common::Errorf("cannot check the certificate for {}", url.host);
  // A "*" must stand for a whole label: "w*.example.com" in a certificate matches no host.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return {};
}

std::string TlsFailureText(SSL* ssl, const boost::system::error_code& ec) {
  // Without an SSL object the result counts as OK, so the text comes from ec alone.
  long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify) +
           " (for an agent with its own certificate use --cacert FILE)";
  }
  std::string text = ec.message();
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    // In the SSL category, ec.value() is an OpenSSL error code whose reason string is more
    // specific than ec.message().
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) text = reason;
  }
  // These reasons show up when the peer's reply is not a TLS record, as happens when a plain HTTP
  // server answers.
  if (text.find("wrong version number") != std::string::npos ||
      text.find("packet length too long") != std::string::npos) {
    text += " (is the agent serving plain HTTP? try http://)";
  }
  return "TLS handshake failed: " + text;
}

}  // namespace kavro::client
