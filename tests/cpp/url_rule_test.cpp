/*
 * Runs a table of URLs through the check that decides which may be opened, and names the URL when
 * a result differs.
 */
#include <gtest/gtest.h>

#include "app/url_rule.h"

namespace ferryhold {
namespace {

TEST(UrlRule, OnlyMailtoTelAndWebUrlsWithAWordCharacterAndMore) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"mailto:?subject=File%20shared%20with%20you&body=Download", true},
      {"mailto:", true},
      {"mailto:someone@example.com", true},
      {"tel:+123", false},  // "+" is not a letter, digit or underscore
      {"tel:12", true},
      {"tel:1", false},
      {"tel:", false},
      {"https://x", false},
      {"https://_a", true},
      {"https://example.com/path", true},
      {"http://a/", true},
      {"http://", false},
      {"https://.example.com", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"ftp://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_may_be_opened(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace ferryhold
