/*
 * Turns server addresses typed or configured as text into a signaling URL and a site origin, or
 * into a text that says why they were refused. A strict parser splits and lowers the address, a
 * second step applies the rules for http and https origins, and the public functions build or
 * compare endpoint pairs from the result. Unencrypted schemes are accepted only for loopback
 * hosts. Endpoints are rebuilt from the checked parts instead of copied from the input, so scheme
 * and host come out in lower case.
 */
#include "app/server_address.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ferryhold {

namespace {

struct Parsed {
  std::string scheme;
  std::string authority;  // host[:port], host lowered
  std::string host;       // without brackets
  std::string path;       // "" or starting with "/"
};

// Accepts dot-separated labels of 1 to 63 letters, digits and hyphens, with no hyphen at either
// end of a label. A trailing dot leaves an empty last label and is refused.
bool host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked by the same branch as those
  // before a dot.
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      // Must stay ahead of the hyphen test: a leading dot gives label 0 at i 0, where host[i - 1]
      // would read before the text.
      if (label == 0 || label > 63) return false;
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const auto c = static_cast<unsigned char>(host[i]);
    if (!std::isalnum(c) && c != '-') return false;
    ++label;
  }
  return true;
}

// Dots are allowed for forms such as ::ffff:127.0.0.1. A zone such as %eth0 is refused, because
// the percent sign is not in the set.
bool ipv6_text(std::string_view host) {
  return !host.empty() && host.find(':') != std::string_view::npos &&
         std::all_of(host.begin(), host.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

bool loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (std::size_t at = 0; at <= host.size();) {
    const auto end = std::min(host.find('.', at), host.size());
    int value = -1;
    const auto [ptr, ec] = std::from_chars(host.data() + at, host.data() + end, value);
    if (ec != std::errc() || ptr != host.data() + end || value < 0 || value > 255) return false;
    ++parts;
    // Steps over the dot. After the last part this lands beyond the size and ends the loop, while
    // a trailing dot leaves one more empty part, which from_chars refuses.
    at = end + 1;
  }
  return parts == 4;
}

// scheme://host[:port][path], strictly: no user, query or fragment.
std::optional<Parsed> parse(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Parsed out;
  out.scheme = std::string(text.substr(0, sep));
  // Any scheme is let through here; the callers compare the lowered text with the ones they
  // accept.
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  if (out.path.find_first_of("?#") != std::string::npos) return std::nullopt;
  // Spaces, semicolons and commas separate parts of a content policy, and the signaling URL is
  // placed in one, so a path must not carry them.
  if (std::any_of(out.path.begin(), out.path.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ';' ||
               c == ',' || c == '\\' || c == 0x7f;
      }))
    return std::nullopt;
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (!ipv6_text(host)) return std::nullopt;
  } else {
    // The last colon splits off the port. In "a:b:80" the host is then "a:b", which host_name
    // refuses, so IPv6 addresses need their brackets.
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!host_name(host)) return std::nullopt;
  }
  if (!port.empty()) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Checking the end pointer refuses "80x", and the error code catches numbers too large for the
    // type.
    if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) return std::nullopt;
  }
  out.host = std::string(host);
  std::transform(out.host.begin(), out.host.end(), out.host.begin(), [](unsigned char c) { return std::tolower(c); });
  // The brackets are put back around an IPv6 host, and the port is kept as written: "[::1]:8443"
  // stays whole and ":443" is not dropped for https.
  out.authority = (authority.front() == '[' ? "[" + out.host + "]" : out.host) + (port.empty() ? "" : ":" + std::string(port));
  return out;
}

struct Origin {
  std::string origin;  // scheme://host[:port]
  std::string authority;
  bool plain = false;
};

// An http(s) origin, or the text that refuses it.
std::variant<Origin, std::string> site_origin_of(std::string_view text) {
  if (text.empty()) return std::string(kServerMissing);
  const auto parsed = parse(text);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || (!parsed->path.empty() && parsed->path != "/"))
    return std::string(kServerNotAddress);
  if (parsed->scheme == "http" && !loopback(parsed->host)) return std::string(kServerNeedsHttps);
  return Origin{parsed->scheme + "://" + parsed->authority, parsed->authority, parsed->scheme == "http"};
}

}  // namespace

std::variant<ServerEndpoints, std::string> endpoints_of_server(std::string_view server) {
  auto origin = site_origin_of(server);
  if (auto* refused = std::get_if<std::string>(&origin)) return std::move(*refused);
  const auto& site = std::get<Origin>(origin);
  return ServerEndpoints{(site.plain ? "ws://" : "wss://") + site.authority + "/signal", site.origin};
}

// For pairs where signaling may live on another host or path. The site is checked first, so its
// refusal is the one reported when both are bad. An empty signaling path becomes "/".
std::variant<ServerEndpoints, std::string> endpoints_of(std::string_view signaling_url, std::string_view site_origin) {
  auto origin = site_origin_of(site_origin);
  if (auto* refused = std::get_if<std::string>(&origin)) return std::move(*refused);
  const auto parsed = parse(signaling_url);
  if (!parsed || (parsed->scheme != "wss" && parsed->scheme != "ws") || (parsed->scheme == "ws" && !loopback(parsed->host)))
    return std::string(kSignalingNotUrl);
  return ServerEndpoints{parsed->scheme + "://" + parsed->authority + (parsed->path.empty() ? "/" : parsed->path),
                         std::get<Origin>(origin).origin};
}

// Derives the pair again from the site alone and compares. A match means one address is enough to
// describe both; a signaling URL on another host or path gives nullopt, as does a site that was
// not already in its lowered form.
std::optional<std::string> server_of(const ServerEndpoints& endpoints) {
  const auto derived = endpoints_of_server(endpoints.site_origin);
  if (const auto* same = std::get_if<ServerEndpoints>(&derived); same && *same == endpoints) return endpoints.site_origin;
  return std::nullopt;
}

}  // namespace ferryhold
