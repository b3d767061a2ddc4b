/*
 * Builds one shared logger on the first call; C++ makes concurrent first callers wait for it.
 */
#include "app/log.h"

#include <spdlog/spdlog.h>

namespace ferryhold {

std::shared_ptr<spdlog::logger> app_log() {
  static const auto logger = [] {
    auto created = std::make_shared<spdlog::logger>("app_lib");
    created->set_level(spdlog::level::off);
    return created;
  }();
  return logger;
}

}  // namespace ferryhold
