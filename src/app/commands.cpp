/*
 * Turns a page's call, given as a name and JSON text, into one handler call or an error reply.
 * dispatch() checks the caller, finds the command, then parses and checks the arguments; a refusal
 * travels through the same reply as a result. A name registered as a bridge command wins over a
 * dotted service name. The maps have no lock, so registration must be finished before another
 * thread dispatches.
 */
#include "app/commands.h"

#include <boost/json/parse.hpp>

#include <atomic>
#include <memory>

#include "app/permissions.h"

namespace ferryhold {

namespace json = boost::json;

namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Integer: return "an integer";
    case ArgType::Number: return "a number";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Bytes: return "an array of integers 0 to 255";
    case ArgType::Array: return "an array";
    case ArgType::Object: return "an object";
    case ArgType::Any: return "any value";
  }
  return "?";
}

bool fits(ArgType type, const json::value& value) {
  switch (type) {
    case ArgType::String: return value.is_string();
    // The parser yields int64 for integers that fit and uint64 for larger ones; 1.0 parses as a
    // double and is refused here.
    case ArgType::Integer: return value.is_int64() || value.is_uint64();
    case ArgType::Number: return value.is_number();
    case ArgType::Boolean: return value.is_bool();
    case ArgType::Array: return value.is_array();
    case ArgType::Object: return value.is_object();
    case ArgType::Any: return true;
    case ArgType::Bytes:
      if (!value.is_array()) return false;
      for (const auto& item : value.get_array()) {
        // Both integer kinds need their own range test: [0, 255] and an empty array pass, while
        // [256], [-1] and [1.5] fail.
        if (item.is_int64()) {
          if (item.get_int64() < 0 || item.get_int64() > 255) return false;
        } else if (item.is_uint64()) {
          if (item.get_uint64() > 255) return false;
        } else {
          return false;
        }
      }
      return true;
  }
  return false;
}

CommandError refused(std::string text) { return CommandError{std::move(text)}; }

}  // namespace

std::string invalid_args(std::string_view command, std::string_view problem) {
  return "invalid args for command " + std::string(command) + ": " + std::string(problem);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(command, "missing required key " + std::string(key));
}

std::string wrong_type(std::string_view command, std::string_view key, ArgType expected) {
  return invalid_args(command, "key " + std::string(key) + " must be " + type_name(expected));
}

std::optional<std::string> check_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const json::value& args) {
  if (!args.is_object()) return invalid_args(command, "expected a JSON object of named arguments");
  const auto& object = args.get_object();
  for (const auto& spec : specs) {
    const auto* value = object.if_contains(spec.name);
    // An explicit null counts as absent, so a handler can still find an optional key holding null.
    // Keys without a spec are not reported either.
    if (!value || value->is_null()) {
      if (spec.required) return missing_key(command, spec.name);
      continue;
    }
    if (!fits(spec.type, *value)) return wrong_type(command, spec.name, spec.type);
  }
  return std::nullopt;
}

Dispatcher::Dispatcher(std::string app_origin, std::string app_window)
    : app_origin_(std::move(app_origin)), app_window_(std::move(app_window)) {}

void Dispatcher::add_command(std::string name, Command command) { commands_[std::move(name)] = std::move(command); }

void Dispatcher::register_service(std::string service, std::map<std::string, Command, std::less<>> operations) {
  services_[std::move(service)] = std::move(operations);
}

bool Dispatcher::has_service(std::string_view service) const { return services_.contains(service); }

void Dispatcher::dispatch(const Caller& caller, std::string_view name, std::string_view args_json,
                          Reply reply) const {
  // Wrapped before the first use, so the refusals, the handler and the catch block below all share
  // one answered flag.
  reply = reply_once(std::move(reply));
  if (caller.origin != app_origin_ || caller.window_label != app_window_ || !caller.main_frame)
    return reply(refused(std::string(name) + " refused: only the app's own page in the window \"" + app_window_ +
                         "\" may call the host"));

  const Command* command = nullptr;
  if (const auto it = commands_.find(name); it != commands_.end()) {
    command = &it->second;
  } else if (const auto dot = name.find('.'); dot != std::string_view::npos) {
    // The split is at the first dot: "a.b.c" means operation "b.c" of service "a".
    const auto service = services_.find(name.substr(0, dot));
    if (service == services_.end()) return reply(refused("unknown command " + std::string(name)));
    // Asked before the operation is looked up, so a name that is not permitted gets this refusal
    // whether or not the service has it.
    if (!operation_permitted(name)) return reply(refused(std::string(name) + " not allowed by the page permissions"));
    const auto op = service->second.find(name.substr(dot + 1));
    if (op == service->second.end())
      return reply(refused(std::string(name) + " is not supported by this host"));
    command = &op->second;
  } else {
    return reply(refused("unknown command " + std::string(name)));
  }

  try {
    // Raw handlers skip parsing and check_args(). Empty text becomes "{}", so a command without
    // arguments can be called with none.
    if (command->run_raw) return command->run_raw(args_json.empty() ? std::string_view("{}") : args_json, reply);

    boost::system::error_code ec;
    const json::value args = json::parse(args_json.empty() ? std::string_view("{}") : args_json, ec);
    if (ec) return reply(refused(invalid_args(name, "not JSON (" + ec.message() + ")")));
    if (auto problem = check_args(name, command->args, args)) return reply(refused(std::move(*problem)));
    // The handler gets a reference into the local args, which is gone when dispatch() returns; one
    // that answers later must copy what it needs.
    command->run(args.get_object(), reply);
  } catch (const std::exception& e) {
    // Covers only what is thrown during the call itself, not work a handler leaves running
    // elsewhere. If the handler had already answered, this reply is dropped.
    reply(refused(std::string(name) + " failed: " + e.what()));
  }
}

Reply reply_once(Reply reply) {
  // std::function copies its target, so the flag is shared by pointer to keep copies of the reply
  // in step. exchange() returns the old value, so of two threads answering at once only one sees
  // false.
  auto answered = std::make_shared<std::atomic_bool>(false);
  return [answered, reply = std::move(reply)](CommandResult result) {
    if (!answered->exchange(true)) reply(std::move(result));
  };
}

}  // namespace ferryhold
