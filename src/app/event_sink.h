#pragma once

#include <string>
#include <string_view>

namespace ferryhold {

// Where host events leave for the page. Safe to call from any thread; a name
// the channel refuses is dropped, as is the event, and the caller is not told.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_event(std::string_view event, std::string payload_json) = 0;
};

// Event names are letters, digits, "-", "/", ":" and "_", and not empty.
bool valid_event_name(std::string_view name);

}  // namespace ferryhold
