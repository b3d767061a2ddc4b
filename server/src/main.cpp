// ferryhold-server: the signaling server, relay and sharing site for Ferryhold.
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "server.h"

namespace {

constexpr std::string_view kUsage = R"(usage: ferryhold-server [options]

Serves the Ferryhold signaling WebSocket (/signal), the relay and the sharing
site on one port. Plain HTTP/WebSocket unless --cert and --key are given.

  --address ADDR        address to listen on (default 127.0.0.1)
  --port N              port to listen on, 0 for any free one (default 8787)
  --site DIR            folder of the sharing site (default: the one built with the server)
  --cert FILE           TLS certificate chain (PEM); needs --key
  --key FILE            TLS private key (PEM)
  --relay-window N      relay packets held per relay session (default 64)
  --max-message BYTES   larger messages are dropped (default 1048576)
  --idle-timeout MS     close connections that answer no ping this long (default 15000)
  --quiet               log warnings and errors only
  --help                show this text
)";

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int fail(const std::string& message) {
  std::cerr << "ferryhold-server: " << message << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ferryhold::server::ServerOptions options;
  options.site = FERRYHOLD_SERVER_SITE;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--quiet") {
      spdlog::set_level(spdlog::level::warn);
      continue;
    }
    if (i + 1 >= argc) return fail("missing value for " + std::string(flag));
    const std::string_view value = argv[++i];
    if (flag == "--address") {
      options.address = value;
    } else if (flag == "--port") {
      const auto port = number<std::uint16_t>(value);
      if (!port) return fail("bad port " + std::string(value));
      options.port = *port;
    } else if (flag == "--site") {
      options.site = value;
    } else if (flag == "--cert") {
      options.certificate = value;
    } else if (flag == "--key") {
      options.key = value;
    } else if (flag == "--relay-window") {
      const auto window = number<std::int32_t>(value);
      if (!window || *window < 1) return fail("bad relay window " + std::string(value));
      options.hub.relay_window = *window;
    } else if (flag == "--max-message") {
      const auto size = number<std::size_t>(value);
      if (!size || *size < 64) return fail("bad message size " + std::string(value));
      options.hub.max_message = *size;
    } else if (flag == "--idle-timeout") {
      const auto ms = number<long>(value);
      if (!ms || *ms < 1) return fail("bad idle timeout " + std::string(value));
      options.idle_timeout = std::chrono::milliseconds(*ms);
    } else {
      return fail("unknown option " + std::string(flag));
    }
  }
  if (options.certificate.empty() != options.key.empty()) return fail("--cert and --key go together");

  try {
    ferryhold::server::Server server(options);
    spdlog::info("event=listening address={} port={} tls={} site={}", options.address, server.port(),
                 options.certificate.empty() ? "off" : "on", options.site.string());
    server.run(true);
  } catch (const std::exception& e) {
    std::cerr << "ferryhold-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
