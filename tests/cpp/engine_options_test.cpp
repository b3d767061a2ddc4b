#include <gtest/gtest.h>

#include "app/engine_options.h"

namespace ferryhold {
namespace {

TEST(EngineOptions, GoWhereTheEngineReadsThem) {
  struct Case {
    std::optional<std::string> set;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // Not set: the engine reads the command line, and the option goes there.
      {std::nullopt, std::nullopt},
      // Set: the engine reads only the variable, so the option must join it.
      {"--disable-gpu", "--disable-gpu --js-flags=--expose-gc"},
      {"", "--js-flags=--expose-gc"},
      // The user's own script options stand: a second --js-flags would replace them.
      {"--disable-gpu --js-flags=--max-old-space-size=512", "--disable-gpu --js-flags=--max-old-space-size=512"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_variable_with(c.set, kPageEngineOption), c.expected) << c.set.value_or("(not set)");
  }
}

}  // namespace
}  // namespace ferryhold
