#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ferryhold {

// The web engine's own options for the page. The page calls its engine's
// collector while it reads and seals a file itself: otherwise the engine lets
// some 64 MiB of spent buffers pile up before it collects them.
inline constexpr std::string_view kPageEngineOption = "--js-flags=--expose-gc";

// Where `option` goes, given the engine's variable (QTWEBENGINE_CHROMIUM_FLAGS) as
// it is set, if at all. Where it is set the engine reads its options there alone
// and ignores the command line, so the option joins it (unless it already sets
// the script engine's options, which one more would override); where it is not
// set, nothing is returned and the option goes on the command line (after
// "--webEngineArgs", as the engine reads only what follows that).
std::optional<std::string> engine_variable_with(const std::optional<std::string>& set, std::string_view option);

// Whether OpenGL's renderer, as the driver names it (GL_RENDERER), draws on the CPU:
// Mesa's llvmpipe and softpipe, its older "Software Rasterizer", SwiftShader. An
// empty name (no OpenGL at all) counts too.
bool drawn_by_cpu(std::string_view gl_renderer);

}  // namespace ferryhold
