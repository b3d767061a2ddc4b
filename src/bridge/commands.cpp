/*
 * Registers four WebSocket commands that keep their argument lists but share one handler, which
 * ignores its arguments and replies at once with the same error.
 */
#include "bridge/commands.h"

#include "app/commands.h"
#include "app/event_sink.h"

namespace ferryhold {

namespace {
// Each call builds a separate Command around the given argument list. The handler captures
// nothing, so it holds no reference to the dispatcher or the event sink.
Command unavailable(std::vector<ArgSpec> args) {
  return Command{std::move(args), [](const boost::json::object&, Reply reply) {
                   reply(CommandError{"the WebSocket bridge is not available in this build"});
                 }};
}
}  // namespace

void register_bridge_commands(Dispatcher& dispatcher, EventSink&) {
  dispatcher.add_command("ws_connect", unavailable({{"id", ArgType::String}, {"url", ArgType::String}}));
  dispatcher.add_command("ws_send", unavailable({{"id", ArgType::String}, {"message", ArgType::String}}));
  dispatcher.add_command("ws_send_binary", unavailable({{"id", ArgType::String}, {"data", ArgType::Bytes}}));
  dispatcher.add_command("ws_close", unavailable({{"id", ArgType::String}}));
}

}  // namespace ferryhold
