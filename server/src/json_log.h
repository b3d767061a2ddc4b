#pragma once
// Log lines as JSON objects, one per line, for log collectors: the time, the level
// and every key=value pair of the line as a field of its own ("key=\"a b\"" too).
// Text that is not a pair is kept under "msg".

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace ferryhold::server {

/** The fields of a line of key=value pairs, as the body of a JSON object (no braces). */
std::string logfmt_to_json_fields(std::string_view line);

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<JsonFormatter>(); }
};

}  // namespace ferryhold::server
