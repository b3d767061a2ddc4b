#pragma once
// The server a share goes through, as the user gives it: one https address from
// which the signaling URL and the share links' site follow, or the two apart for a
// split deployment. Plain http and ws are taken only for this computer: the
// recipient's page needs a secure context for its encryption.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ferryhold {

struct ServerEndpoints {
  std::string signaling_url;  // ws(s)://host[:port]/path
  std::string site_origin;    // http(s)://host[:port]
  bool operator==(const ServerEndpoints&) const = default;
};

// Texts the user reads when a value is refused.
inline constexpr std::string_view kServerMissing = "Enter the server's address, e.g. https://share.example.org";
inline constexpr std::string_view kServerNotAddress =
    "Not a server address: use https://host or https://host:port, with nothing after the host and port";
inline constexpr std::string_view kServerNeedsHttps =
    "Use https: recipients' browsers decrypt only on secure pages (http is for this computer only)";
inline constexpr std::string_view kSignalingNotUrl =
    "Not a signaling URL: use wss://host[:port]/path (ws:// is for this computer only)";

// "https://host[:port]" (a trailing "/" is allowed) to the two endpoints, or the text
// that refuses it. Host names are lowered; "http://" is taken for loopback hosts only.
std::variant<ServerEndpoints, std::string> endpoints_of_server(std::string_view server);

// For the advanced form: the same rules for each of the two values.
std::variant<ServerEndpoints, std::string> endpoints_of(std::string_view signaling_url, std::string_view site_origin);

// The single address the endpoints follow from, when they follow from one.
std::optional<std::string> server_of(const ServerEndpoints& endpoints);

}  // namespace ferryhold
