#pragma once

#include <string>
#include <string_view>

namespace ferryhold {

struct PolicySources {
  std::string_view share_site_origin;  // e.g. "https://ferryhold.app"
  std::string_view signaling_url;      // e.g. "wss://ferryhold.app/signal"
};

// The content-security policy delivered with every HTML page the host serves.
std::string content_security_policy(const PolicySources& sources);

// Puts the policy into an HTML document as the first element of its head, so it
// governs everything the document loads (a scheme handler cannot set headers).
std::string with_policy_meta(std::string_view html, std::string_view policy);

}  // namespace ferryhold
