#pragma once

// How every outgoing TLS connection of the host is checked: the system's trust
// store, the peer's certificate required, its name matched, SNI for host names.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include <string>

namespace ferryhold {

inline boost::asio::ssl::context make_tls_client_context() {
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(boost::asio::ssl::verify_peer);
  return tls;
}

// Before the handshake. False when the server name could not be set.
template <typename SslStream>
bool prepare_tls_client(SslStream& stream, const std::string& host) {
  boost::system::error_code address_ec;
  boost::asio::ip::make_address(host, address_ec);
  auto* tls = stream.native_handle();
  if (!address_ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str()) == 1;
  // OpenSSL's own check, so that a mismatch is reported as one (X509_V_ERR_HOSTNAME_MISMATCH).
  return SSL_set_tlsext_host_name(tls, host.c_str()) && SSL_set1_host(tls, host.c_str()) == 1;
}

}  // namespace ferryhold
