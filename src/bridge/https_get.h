#pragma once

// A plain HTTPS GET on the same TLS stack as the bridge: the system's trust
// store, host-name verification and SNI. Blocking; run it off the UI thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ferryhold {

struct HttpsGetLimits {
  std::size_t max_body = 16 * 1024 * 1024;
  std::chrono::seconds step_timeout{30};  // per connect, handshake and read
  int max_redirects = 5;
};

// Hands the response body to `sink` piece by piece (false from the sink stops).
// Nothing on success; otherwise why the fetch failed. Only https URLs are
// fetched, redirects included.
std::optional<std::string> https_get(std::string_view url, const std::function<bool(std::string_view)>& sink,
                                     const HttpsGetLimits& limits = {});

}  // namespace ferryhold
