#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ferryhold {

enum class ArgType { String, Integer, Number, Boolean, Bytes, Array, Object, Any };

struct ArgSpec {
  std::string name;
  ArgType type;
  bool required = true;
};

struct CommandError {
  std::string message;
};

// A command's answer: its JSON result, or the error text the page receives unchanged.
using CommandResult = std::variant<boost::json::value, CommandError>;

// Called exactly once, from any thread.
using Reply = std::function<void(CommandResult)>;

using Handler = std::function<void(const boost::json::object& args, Reply reply)>;

// For commands whose arguments are too large to build a JSON tree for: the
// handler reads the argument text itself and rejects what does not fit.
using RawHandler = std::function<void(std::string_view args_json, Reply reply)>;

struct Command {
  std::vector<ArgSpec> args;
  Handler run;
  RawHandler run_raw = nullptr;
};

// Who is calling: the page's origin, the label of its window and whether the
// call came from that page's main frame.
struct Caller {
  std::string origin;
  std::string window_label;
  bool main_frame = false;
};

// The command layer's rejection texts, shared by raw handlers.
std::string invalid_args(std::string_view command, std::string_view problem);
std::string missing_key(std::string_view command, std::string_view key);
std::string wrong_type(std::string_view command, std::string_view key, ArgType expected);

// Checks the arguments against the command's declared ones; returns the
// rejection text, or nothing when they fit.
std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const boost::json::value& args);

// Routes a page call to the bridge commands or to a host service, after the
// caller and permission checks, so no handler ever sees a refused call.
class Dispatcher {
 public:
  Dispatcher(std::string app_origin, std::string app_window);

  // The bridge's own commands: callable by the app's page, outside the permission list.
  void add_command(std::string name, Command command);

  // A host service's operations, called as "<service>.<operation>". A second
  // service of the same name replaces the first.
  void register_service(std::string service, std::map<std::string, Command, std::less<>> operations);

  void dispatch(const Caller& caller, std::string_view name, std::string_view args_json, Reply reply) const;

  bool has_service(std::string_view service) const;

 private:
  std::string app_origin_;
  std::string app_window_;
  std::map<std::string, Command, std::less<>> commands_;
  std::map<std::string, std::map<std::string, Command, std::less<>>, std::less<>> services_;
};

// A reply that passes on only the first answer, so a handler that answers and then
// throws, or answers twice, cannot reject a call that already succeeded.
Reply reply_once(Reply reply);

}  // namespace ferryhold
