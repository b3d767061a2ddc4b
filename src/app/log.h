#pragma once

#include <spdlog/logger.h>

#include <memory>

namespace ferryhold {

// The host's logging facade, target "app_lib". It has no sink and its level is
// off, so records are discarded unless a developer adds a sink.
std::shared_ptr<spdlog::logger> app_log();

}  // namespace ferryhold
