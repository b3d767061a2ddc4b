#pragma once

#include <boost/json/value.hpp>

#include <string_view>

namespace ferryhold {

// Where host events leave for the page. Safe to call from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_event(std::string_view event, const boost::json::value& payload) = 0;
};

}  // namespace ferryhold
