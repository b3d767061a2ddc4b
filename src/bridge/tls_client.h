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
  if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return false;
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace ferryhold
