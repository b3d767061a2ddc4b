/*
 * Checks how one server address becomes a signaling URL and a site URL, and how the two fold back
 * into one. endpoints_of_server derives both from a single address, while endpoints_of takes them
 * separately. Both return a variant that holds either the endpoints or the text of a refusal.
 * server_of goes the other way and has a result only when a single address gives the pair.
 */
#include <gtest/gtest.h>

#include "app/server_address.h"

namespace ferryhold {
namespace {

TEST(ServerAddress, OneAddressGivesTheSignalingUrlAndTheSite) {
  struct Case {
    const char* server;
    const char* signaling;
    const char* site;
  };
  // https turns into wss and http into ws, and /signal is appended. A trailing slash is dropped
  // and scheme and host become lower case, but a port stays as written, even 443, the default for
  // https.
  const Case cases[] = {
      {"https://share.example.org", "wss://share.example.org/signal", "https://share.example.org"},
      {"https://share.example.org/", "wss://share.example.org/signal", "https://share.example.org"},
      {"HTTPS://Share.Test:8443", "wss://share.test:8443/signal", "https://share.test:8443"},
      {"https://192.0.2.7:443", "wss://192.0.2.7:443/signal", "https://192.0.2.7:443"},
      {"https://[2001:db8::1]:8443", "wss://[2001:db8::1]:8443/signal", "https://[2001:db8::1]:8443"},
      // This computer may use plain http: the browsers treat loopback as secure.
      {"http://127.0.0.1:8787", "ws://127.0.0.1:8787/signal", "http://127.0.0.1:8787"},
      {"http://localhost:8787", "ws://localhost:8787/signal", "http://localhost:8787"},
      {"http://[::1]:8787", "ws://[::1]:8787/signal", "http://[::1]:8787"},
  };
  for (const auto& c : cases) {
    const auto result = endpoints_of_server(c.server);
    // An ASSERT, because std::get below would throw on a refusal. The streamed text is evaluated
    // only on failure, so reading the string alternative here does not throw when the endpoints
    // are held.
    ASSERT_TRUE(std::holds_alternative<ServerEndpoints>(result)) << c.server << ": " << std::get<std::string>(result);
    EXPECT_EQ(std::get<ServerEndpoints>(result), (ServerEndpoints{c.signaling, c.site})) << c.server;
    // Compared with the site and not with c.server, since a trailing slash or upper case does not
    // come back.
    EXPECT_EQ(server_of(std::get<ServerEndpoints>(result)), c.site) << c.server;
  }
}

TEST(ServerAddress, RefusesWhatIsNotAnHttpsServerWithItsReason) {
  struct Case {
    const char* server;
    std::string_view refusal;
  };
  // Ports 0 and 65536 lie just outside the usable 1 to 65535. The last two rows only begin like
  // loopback addresses: one is a name under example.org, the other has five parts. A check of the
  // prefix alone would let both use plain http.
  const Case cases[] = {
      {"", kServerMissing},
      {"share.example.org", kServerNotAddress},
      {"https://", kServerNotAddress},
      {"https://share.example.org/path", kServerNotAddress},
      {"https://share.example.org?x=1", kServerNotAddress},
      {"https://share.example.org/#x", kServerNotAddress},
      {"https://user@share.example.org", kServerNotAddress},
      {"https://share.example.org:0", kServerNotAddress},
      {"https://share.example.org:65536", kServerNotAddress},
      {"https://share.example.org:", kServerNotAddress},
      {"https://share..example.org", kServerNotAddress},
      {"https://-share.example.org", kServerNotAddress},
      {"https://share example.org", kServerNotAddress},
      {"https://share.example.org\"><script>", kServerNotAddress},
      {"wss://share.example.org", kServerNotAddress},
      {"ftp://share.example.org", kServerNotAddress},
      {"http://share.example.org", kServerNeedsHttps},
      {"http://192.168.1.20:8787", kServerNeedsHttps},
      {"http://127.0.0.1.example.org", kServerNeedsHttps},
      {"http://127.1.2.3.4", kServerNeedsHttps},
  };
  for (const auto& c : cases) {
    const auto result = endpoints_of_server(c.server);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.server;
    EXPECT_EQ(std::get<std::string>(result), c.refusal) << c.server;
  }
}

TEST(ServerAddress, SplitDeploymentsNameBothAndFollowTheSameRules) {
  const auto split = endpoints_of("wss://signal.example.org/ws", "https://share.example.org");
  ASSERT_TRUE(std::holds_alternative<ServerEndpoints>(split));
  EXPECT_EQ(std::get<ServerEndpoints>(split), (ServerEndpoints{"wss://signal.example.org/ws", "https://share.example.org"}));
  EXPECT_EQ(server_of(std::get<ServerEndpoints>(split)), std::nullopt) << "no single address gives these two";
  // The hosts match and the path is /signal, just what a single address would yield, so this pair
  // folds back.
  const auto same = endpoints_of("wss://share.example.org/signal", "https://share.example.org");
  EXPECT_EQ(server_of(std::get<ServerEndpoints>(same)), "https://share.example.org");

  struct Case {
    const char* signaling;
    const char* site;
    std::string_view refusal;
  };
  // The first four rows fail on the signaling URL: plain ws to another computer, a wrong scheme, a
  // query, a space. The last two have a good one, so the refusal comes from the site and is the
  // same text that a single address gets.
  const Case cases[] = {
      {"ws://signal.example.org/ws", "https://share.example.org", kSignalingNotUrl},
      {"https://signal.example.org/ws", "https://share.example.org", kSignalingNotUrl},
      {"wss://signal.example.org/ws?x", "https://share.example.org", kSignalingNotUrl},
      {"wss://signal.example.org/a b", "https://share.example.org", kSignalingNotUrl},
      {"wss://signal.example.org/ws", "http://share.example.org", kServerNeedsHttps},
      {"wss://signal.example.org/ws", "", kServerMissing},
  };
  for (const auto& c : cases) {
    const auto result = endpoints_of(c.signaling, c.site);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.signaling << " " << c.site;
    EXPECT_EQ(std::get<std::string>(result), c.refusal) << c.signaling << " " << c.site;
  }
  // Loopback is exempt here too, for ws as well as http.
  EXPECT_TRUE(std::holds_alternative<ServerEndpoints>(endpoints_of("ws://127.0.0.1:8787/signal", "http://127.0.0.1:8787")));
}

}  // namespace
}  // namespace ferryhold
