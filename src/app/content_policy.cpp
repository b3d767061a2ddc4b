#include "app/content_policy.h"

#include <cctype>
#include <stdexcept>

namespace ferryhold {

namespace {

struct Origin {
  std::string_view scheme;
  std::string_view host;  // with port, if any
};

Origin split_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) throw std::invalid_argument("not an origin: " + std::string(origin));
  auto host = origin.substr(sep + 3);
  host = host.substr(0, host.find('/'));
  if (host.empty()) throw std::invalid_argument("origin without a host: " + std::string(origin));
  return {origin.substr(0, sep), host};
}

std::string attribute_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string content_security_policy(const PolicySources& sources) {
  const auto site = split_origin(sources.share_site_origin);
  // A release build's site is https; a local development site on plain http is
  // admitted over http and ws instead, so the policy still names what exists.
  const bool secure = site.scheme == "https";
  const std::string web = secure ? "https://" : "http://";
  const std::string socket = secure ? "wss://" : "ws://";
  const std::string host(site.host);
  const std::string wildcard = "*." + host;

  // A split deployment's signaling server is named besides the site.
  const auto signaling = split_origin(sources.signaling_url);
  const std::string signaling_origin = std::string(signaling.scheme) + "://" + std::string(signaling.host);
  const bool named = signaling_origin == socket + host;

  std::string policy;
  policy += "default-src 'self'; ";
  policy += "frame-src " + web + host + " " + web + wildcard + "; ";
  // ws://127.0.0.1:* is the host's own inlet for the page's bytes (its port is chosen at run time).
  policy += "connect-src 'self' " + web + host + " " + web + wildcard + " " + socket + host + " " + socket + wildcard +
            (named ? "" : " " + signaling_origin) + " ws://127.0.0.1:*; ";
  // The fonts come with the page.
  policy += "style-src 'self' 'unsafe-inline'; ";
  policy += "font-src 'self'";
  return policy;
}

std::string with_policy_meta(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escaped(policy) + "\">";
  std::string out(html);
  // Case-insensitive search for "<head" followed by ">" or attributes.
  std::string lower(html);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  while ((at = lower.find("<head", at)) != std::string::npos) {
    const char next = at + 5 < lower.size() ? lower[at + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') break;
    at += 5;
  }
  if (at != std::string::npos) {
    const auto close = out.find('>', at);
    if (close != std::string::npos) return out.insert(close + 1, meta);
  }
  // No head element: a meta element first in the document still applies.
  return meta + out;
}

}  // namespace ferryhold
