// ferryhold-server: the signaling server, relay and sharing site for Ferryhold.
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_log.h"
#include "server.h"

namespace {

// Printed on stdout for --help and on stderr after each error that goes through fail. It is a
// plain literal, so nothing ties the defaults and flags it names to ServerOptions or to the
// parsing in main; a change there has to be repeated here.
constexpr std::string_view kUsage = R"(usage: ferryhold-server [options]

Serves the Ferryhold signaling WebSocket (/signal), the relay and the sharing
site on one port. Plain HTTP/WebSocket unless --cert and --key are given.

  --address ADDR        address to listen on (default 127.0.0.1)
  --port N              port to listen on, 0 for any free one (default 8787)
  --site DIR            folder of the sharing site (default: the one built with the
                        server, or installed beside it in ../share/ferryhold-server/site)
  --cert FILE           TLS certificate chain (PEM); needs --key
  --key FILE            TLS private key (PEM)
  --relay-window N      relay packets held per relay session (default 64)
  --max-message BYTES   larger messages close the connection (default 1048576)
  --max-queued BYTES    bytes waiting for all clients together (default 536870912)
  --max-connections N   open connections (default 10000, lowered to fit the descriptor limit)
  --max-per-address N   open connections from one address (default 100)
  --allow-origin URL    a browser origin allowed on /signal besides the server's own
                        (default: the sharing site built with the server); repeatable
  --signaling-url URL   the signaling WebSocket the site's pages use, for a split
                        deployment (wss://host[:port]/path); default: /signal on
                        the host that served the page
  --connect-src URL     where the site's pages may connect besides their own host
                        and the signaling URL; repeatable
  --idle-timeout MS     close connections that answer no ping this long (default 15000)
  --drain-limit MS      on SIGTERM or SIGINT, how long to wait for connections to close
                        after telling them to go (default 5000)
  --nats URL            cluster mode: join the nodes that share this NATS server
                        (JetStream on; several URLs comma-separated); off by default
  --node NAME           this node's name in the cluster, unique and kept across
                        restarts (letters, digits, - and _; default: host name and port)
  --nats-ca FILE        TLS to NATS, trusting the CA certificates in FILE (PEM)
  --nats-cert FILE      this node's client certificate for NATS (PEM); needs --nats-key
  --nats-key FILE       its private key (PEM)
  --log-json            log one JSON object per line instead of key=value text
  --quiet               log warnings and errors only

GET /healthz answers 200 while the server takes connections (503 while it drains
or, in cluster mode, while it cannot reach NATS);
GET /metrics gives its counters in Prometheus' text format.
  --help                show this text
)";

// Parses the text as one whole number, or gives nothing. The type sets the range: "70000" as
// std::uint16_t is out of range and refused. std::from_chars ignores the locale, skips no leading
// space, and takes a minus sign only for signed types.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. The error code reports text with no digits or a value out of range,
  // while "80x" parses as 80 without an error and is caught only because parsing stopped before
  // the end.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ws:// or wss://, a host, and nothing that could end an attribute or a policy's source.
bool websocket_url(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("wss://")) rest = url.substr(6);
  else if (url.starts_with("ws://")) rest = url.substr(5);
  else return false;
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') return false;
  // The server writes the value unescaped into a double-quoted HTML attribute and into the
  // Content-Security-Policy header, where a quote, a space or a semicolon would end it. Where char
  // is signed, bytes from 0x80 up are negative and so refused as well.
  return std::none_of(url.begin(), url.end(), [](char c) {
    return c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ';' || c == ',' || c == '\\' || c == 0x7f;
  });
}

// Returns the exit status that main passes on: 2 for a bad command line, as against 1 when the
// server fails to start or run.
int fail(const std::string& message) {
  std::cerr << "ferryhold-server: " << message << "\n\n" << kUsage;
  return 2;
}

// The site built with the server; once installed, the one in the share folder beside it.
std::string default_site() {
  // The error_code overloads keep these lookups from throwing on a file system error; main calls
  // this function outside its try block.
  std::error_code error;
  if (std::filesystem::is_directory(FERRYHOLD_SERVER_SITE, error)) return FERRYHOLD_SERVER_SITE;
  // The link names the running binary, so /opt/f/bin/ferryhold-server leads to
  // /opt/f/share/ferryhold-server/site. The result is not checked for existence here.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return FERRYHOLD_SERVER_SITE;
  return (self.parent_path().parent_path() / "share" / "ferryhold-server" / "site").string();
}

}  // namespace

// Flags are read from left to right, so a repeated single-value flag keeps its last value. Rules
// that join several flags wait until the loop is over, which lets the flags come in any order.
int main(int argc, char** argv) {
  ferryhold::server::ServerOptions options;
  options.site = default_site();
  std::vector<std::string> allowed_origins, connect_origins;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Flags without a value have to be handled above the line that takes the next argument, or
    // they would swallow the option that follows them.
    if (flag == "--log-json") {
      spdlog::set_formatter(std::make_unique<ferryhold::server::JsonFormatter>());
      continue;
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
      // The 16-bit type does the range check. 0 passes, and the system then picks a free port.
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
    } else if (flag == "--max-queued") {
      const auto size = number<std::size_t>(value);
      if (!size || *size < 1024 * 1024) return fail("bad queue size " + std::string(value));
      options.hub.max_total_queue = *size;
    } else if (flag == "--max-connections" || flag == "--max-per-address") {
      const auto count = number<std::size_t>(value);
      if (!count || *count < 1) return fail("bad connection count " + std::string(value));
      (flag == "--max-connections" ? options.max_connections : options.max_per_address) = *count;
    } else if (flag == "--nats") {
      options.nats_url = value;
    } else if (flag == "--nats-ca") {
      options.nats_ca = value;
    } else if (flag == "--nats-cert") {
      options.nats_cert = value;
    } else if (flag == "--nats-key") {
      options.nats_key = value;
    } else if (flag == "--node") {
      // std::all_of is true for an empty range, hence the separate test for an empty name. The
      // cast is needed because std::isalnum is undefined for negative values.
      const bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      });
      if (!plain || value.size() > 64) return fail("bad node name " + std::string(value));
      options.node_name = value;
    } else if (flag == "--allow-origin") {
      allowed_origins.emplace_back(value);
    } else if (flag == "--signaling-url") {
      if (!websocket_url(value)) return fail("bad signaling URL " + std::string(value) + " (ws:// or wss:// and a host)");
      options.signaling_url = value;
    } else if (flag == "--connect-src") {
      connect_origins.emplace_back(value);
    } else if (flag == "--idle-timeout" || flag == "--drain-limit") {
      // A signed type lets "-5" parse, so the test for less than 1 is what refuses it.
      const auto ms = number<long>(value);
      if (!ms || *ms < 1) return fail("bad " + std::string(flag.substr(2)) + " " + std::string(value));
      (flag == "--idle-timeout" ? options.idle_timeout : options.drain_limit) = std::chrono::milliseconds(*ms);
    } else {
      return fail("unknown option " + std::string(flag));
    }
  }
  // The two empty() results differ exactly when one of the files is given without the other.
  if (options.certificate.empty() != options.key.empty()) return fail("--cert and --key go together");
  // A lone --nats-key is not tested here; the next check catches it, because its certificate is
  // missing.
  if ((!options.node_name.empty() || !options.nats_ca.empty() || !options.nats_cert.empty()) && options.nats_url.empty())
    return fail("--node, --nats-ca and --nats-cert need --nats");
  if (options.nats_cert.empty() != options.nats_key.empty()) return fail("--nats-cert and --nats-key go together");
  // Origins given by flag replace the built-in one, they do not add to it. The server's own origin
  // needs no entry, since origin_allowed compares it separately.
  options.allowed_origins = allowed_origins.empty() ? std::vector<std::string>{FERRYHOLD_SHARE_SITE_ORIGIN} : allowed_origins;
  options.connect_origins = connect_origins;

  // Every client is a descriptor: take all the system allows (the caps stay below it).
  rlimit files{};
  // Raises the soft limit to the hard one. This must come before the Server is built, because its
  // constructor reads the limit to cap the connections. A failed setrlimit is harmless to that
  // cap, which follows the limit really in force.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Relay packets are large and short-lived. Mapped one by one (glibc's default for
  // blocks over 128 KiB), each was faulted in page by page and unmapped again: a
  // fifth of the server's time while it relayed. From the heap they are reused; the
  // heap's top goes back to the system past 1 MiB free, so a burst's memory returns
  // once its packets are written.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // Setting these parameters also turns off glibc's own adjustment of the mmap threshold, so both
  // values stay as given here.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);

  // Building the Server loads the certificate and binds the port, so a bad file or a port in use
  // ends here with status 1.
  try {
    ferryhold::server::Server server(options);
    // The port is asked from the server, since options.port may be 0.
    spdlog::info("event=listening address={} port={} tls={} site={}", options.address, server.port(),
                 options.certificate.empty() ? "off" : "on", options.site.string());
    // Blocks until the server stops; true makes it handle SIGINT, SIGTERM and SIGHUP.
    server.run(true);
  } catch (const std::exception& e) {
    std::cerr << "ferryhold-server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
