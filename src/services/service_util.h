/*
 * Helpers for service handlers: they read optional arguments leniently, turn Qt text into JSON
 * strings or errors, and wrap a plain function as a command.
 */
#pragma once

#include <QString>

#include <boost/json.hpp>

#include "app/commands.h"

namespace ferryhold {

// The fallback covers a missing key and a wrong type alike, but an empty string that was sent is
// returned as empty.
inline QString qstring_arg(const boost::json::object& args, std::string_view key, const QString& fallback = {}) {
  const auto* value = args.if_contains(key);
  if (!value || !value->is_string()) return fallback;
  const auto& text = value->get_string();
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Nothing is converted: a number 1 or the text "true" gives the fallback.
inline bool bool_arg(const boost::json::object& args, std::string_view key, bool fallback = false) {
  const auto* value = args.if_contains(key);
  return value && value->is_bool() ? value->get_bool() : fallback;
}

inline boost::json::value json_string(const QString& text) { return boost::json::value(text.toStdString()); }

inline CommandError failure(const QString& text) { return CommandError{text.toStdString()}; }

// A command answered on the spot with the handler's result.
template <typename F>
Command sync_command(std::vector<ArgSpec> args, F body) {
  // The body runs on the calling thread and the reply is made before this returns, so slow work
  // would hold up the caller.
  return Command{std::move(args), [body = std::move(body)](const boost::json::object& a, Reply reply) {
                   reply(body(a));
                 }};
}

}  // namespace ferryhold
