#include <gtest/gtest.h>

#include "app/content_policy.h"

namespace ferryhold {
namespace {

TEST(ContentPolicy, FiveDirectivesInOrderFromTheSettings) {
  EXPECT_EQ(content_security_policy({"https://ferryhold.app", "fonts.googleapis.com", "fonts.gstatic.com"}),
            "default-src 'self'; "
            "frame-src https://ferryhold.app https://*.ferryhold.app; "
            "connect-src 'self' https://ferryhold.app https://*.ferryhold.app wss://ferryhold.app wss://*.ferryhold.app ws://127.0.0.1:*; "
            "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src https://fonts.gstatic.com");
}

TEST(ContentPolicy, LocalPlainHttpSiteIsAdmittedOverHttpAndWsWithItsPort) {
  EXPECT_EQ(content_security_policy({"http://127.0.0.1:8787", "f.example", "g.example"}),
            "default-src 'self'; "
            "frame-src http://127.0.0.1:8787 http://*.127.0.0.1:8787; "
            "connect-src 'self' http://127.0.0.1:8787 http://*.127.0.0.1:8787 ws://127.0.0.1:8787 ws://*.127.0.0.1:8787 ws://127.0.0.1:*; "
            "style-src 'self' 'unsafe-inline' https://f.example; "
            "font-src https://g.example");
}

TEST(ContentPolicy, OriginWithoutSchemeOrHostIsRejected) {
  EXPECT_THROW(content_security_policy({"ferryhold.app", "a", "b"}), std::invalid_argument);
  EXPECT_THROW(content_security_policy({"https://", "a", "b"}), std::invalid_argument);
}

TEST(PolicyMeta, GoesFirstIntoTheHeadAndIsAttributeEscaped) {
  struct Case {
    const char* html;
    const char* expected;
  };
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
    expected.replace(expected.find('@'), 1, meta);
    EXPECT_EQ(with_policy_meta(c.html, "default-src 'self' \"x\""), expected) << c.html;
  }
}

}  // namespace
}  // namespace ferryhold
