/*
 * Checks the content security policy string built from a site origin and a signaling URL, and how
 * a policy is put into an HTML page as a meta tag. The policy tests compare text exactly, since
 * spacing and directive order are part of the result. The meta test uses a marker in the expected
 * HTML to show where the tag lands.
 */
#include <gtest/gtest.h>

#include "app/content_policy.h"

namespace ferryhold {
namespace {

TEST(ContentPolicy, FiveDirectivesInOrderFromTheServer) {
  EXPECT_EQ(content_security_policy({"https://ferryhold.app", "wss://ferryhold.app/signal"}),
            "default-src 'self'; "
            "frame-src https://ferryhold.app https://*.ferryhold.app; "
            "connect-src 'self' https://ferryhold.app https://*.ferryhold.app wss://ferryhold.app wss://*.ferryhold.app ws://127.0.0.1:*; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self'");
}

// An http site maps to ws where an https one maps to wss, and port 8787 is kept in the wildcard
// forms too.
TEST(ContentPolicy, LocalPlainHttpSiteIsAdmittedOverHttpAndWsWithItsPort) {
  EXPECT_EQ(content_security_policy({"http://127.0.0.1:8787", "ws://127.0.0.1:8787/signal"}),
            "default-src 'self'; "
            "frame-src http://127.0.0.1:8787 http://*.127.0.0.1:8787; "
            "connect-src 'self' http://127.0.0.1:8787 http://*.127.0.0.1:8787 ws://127.0.0.1:8787 ws://*.127.0.0.1:8787 ws://127.0.0.1:*; "
            "style-src 'self' 'unsafe-inline'; "
            "font-src 'self'");
}

// A signaling host other than the site's is added after the site's own entries, with its port 8443
// but without the path /ws and without a wildcard.
TEST(ContentPolicy, ASplitDeploymentsSignalingOriginIsNamed) {
  const auto policy = content_security_policy({"https://share.example.org", "wss://signal.example.org:8443/ws"});
  EXPECT_NE(policy.find("wss://*.share.example.org wss://signal.example.org:8443 ws://127.0.0.1:*;"), std::string::npos)
      << policy;
}

// In turn: a site without a scheme, a site with a scheme but no host, and a signaling URL without
// a scheme.
TEST(ContentPolicy, OriginWithoutSchemeOrHostIsRejected) {
  EXPECT_THROW(content_security_policy({"ferryhold.app", "wss://ferryhold.app/signal"}), std::invalid_argument);
  EXPECT_THROW(content_security_policy({"https://", "wss://ferryhold.app/signal"}), std::invalid_argument);
  EXPECT_THROW(content_security_policy({"https://ferryhold.app", "ferryhold.app/signal"}), std::invalid_argument);
}

// A policy in a meta tag doesn't govern content that precedes it, hence the place right after the
// opening head tag. Without a head, the tag goes before everything else.
TEST(PolicyMeta, GoesFirstIntoTheHeadAndIsAttributeEscaped) {
  struct Case {
    const char* html;
    const char* expected;
  };
  // Double quotes become &quot; because they would end the attribute; single quotes can stay as
  // they are.
  const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self' &quot;x&quot;">)";
  const Case cases[] = {
      {"<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head>@<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><meta charset=\"UTF-8\"></HEAD>", "<HTML><HEAD lang=\"en\">@<meta charset=\"UTF-8\"></HEAD>"},
      // <header> is not <head>
      {"<html><header></header><head></head>", "<html><header></header><head>@</head>"},
      {"<p>no head</p>", "@<p>no head</p>"},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // Each expected text needs one @. Without it, find returns npos and replace throws
    // std::out_of_range.
    expected.replace(expected.find('@'), 1, meta);
    EXPECT_EQ(with_policy_meta(c.html, "default-src 'self' \"x\""), expected) << c.html;
  }
}

}  // namespace
}  // namespace ferryhold
