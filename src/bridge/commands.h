#pragma once

namespace ferryhold {

class Dispatcher;
class EventSink;

// The page's four socket commands: ws_connect, ws_send, ws_send_binary, ws_close.
void register_bridge_commands(Dispatcher& dispatcher, EventSink& events);

}  // namespace ferryhold
