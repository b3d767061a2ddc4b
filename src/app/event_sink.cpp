/*
 * Checks event names character by character against fixed ASCII ranges, so the result does not
 * depend on the locale.
 */
#include "app/event_sink.h"

namespace ferryhold {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace ferryhold
