#pragma once

#include <span>
#include <string_view>

namespace ferryhold {

struct PermissionGroup {
  std::string_view service;  // the part of an operation name before the dot
  std::span<const std::string_view> operations;
};

// The host-service operations the page in the window "main" may call, by group.
// Everything else is refused; the bridge commands are outside this list.
std::span<const PermissionGroup> page_permissions();

bool operation_permitted(std::string_view operation);  // "<service>.<operation>"

}  // namespace ferryhold
