/*
 * Turns a log message made of key=value words into one JSON object ending in a newline. The
 * formatter writes time and level first, then appends the fields parsed from the payload. Keys,
 * values and leftover words all pass through the JSON serializer, so quotes or control characters
 * in them cannot break the object.
 */
#include "json_log.h"

#include <chrono>

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace ferryhold::server {

namespace {

void append_json_string(std::string& out, std::string_view text) {
  out += boost::json::serialize(boost::json::string_view(text.data(), text.size()));
}

}  // namespace

std::string logfmt_to_json_fields(std::string_view line) {
  std::string fields;
  std::string rest;  // words that are not pairs
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const auto start = i;
    std::size_t eq = std::string_view::npos;
    while (i < line.size() && line[i] != ' ') {
      // The first '=' alone splits the word: a=b=c gives key a and value b=c.
      if (line[i] == '=' && eq == std::string_view::npos) eq = i;
      // A quoted value runs to its closing quote, spaces and escaped quotes included.
      if (eq != std::string_view::npos && i == eq + 1 && line[i] == '"') {
        // Stops on the closing quote, which the ++i below steps over. With no closing quote, i can
        // end one past the size; substr clamps that.
        for (++i; i < line.size() && line[i] != '"'; ++i)
          if (line[i] == '\\' && i + 1 < line.size()) ++i;
      }
      ++i;
    }
    const auto word = line.substr(start, i - start);
    // A word such as =x has no key, so it joins the plain words.
    if (eq == std::string_view::npos || eq == start) {
      if (!rest.empty()) rest += ' ';
      rest += word;
      continue;
    }
    auto value = line.substr(eq + 1, i - eq - 1);
    std::string unquoted;
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      for (std::size_t k = 1; k + 1 < value.size(); ++k) {
        // The bound keeps the closing quote from being taken as an escaped character.
        if (value[k] == '\\' && k + 2 < value.size()) ++k;
        unquoted += value[k];
      }
    } else {
      unquoted = value;
    }
    if (!fields.empty()) fields += ',';
    append_json_string(fields, line.substr(start, eq - start));
    fields += ':';
    append_json_string(fields, unquoted);
  }
  if (!rest.empty()) {
    if (!fields.empty()) fields += ',';
    fields += "\"msg\":";
    append_json_string(fields, rest);
  }
  return fields;
}

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const std::time_t t = seconds.count();
  // Doubled braces print one brace. t holds whole seconds, so milliseconds come from since_epoch,
  // padded: 5 prints as .005.
  std::string line = fmt::format(R"({{"time":"{:%Y-%m-%dT%H:%M:%S}.{:03}Z","level":")", fmt::gmtime(t),
                                 since_epoch.count() % 1000);
  const auto level = spdlog::level::to_string_view(msg.level);
  line.append(level.data(), level.size());
  line += '"';
  const auto fields = logfmt_to_json_fields(std::string_view(msg.payload.data(), msg.payload.size()));
  if (!fields.empty()) line += ',' + fields;
  line += "}\n";
  dest.append(line.data(), line.data() + line.size());
}

}  // namespace ferryhold::server
