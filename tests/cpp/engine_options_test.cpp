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

TEST(EngineOptions, TellsOpenGlDrawnByTheCpu) {
  struct Case {
    const char* renderer;
    bool by_cpu;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Google SwiftShader", true},
      {"", true},  // no OpenGL at all
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", false},  // a virtual machine's GPU, drawn by the host's
  };
  for (const auto& c : cases) EXPECT_EQ(drawn_by_cpu(c.renderer), c.by_cpu) << c.renderer;
}

}  // namespace
}  // namespace ferryhold
