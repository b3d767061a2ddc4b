/*
 * Drives a Dispatcher the way a page would and checks which calls reach a handler and what text
 * comes back. The fixture registers handlers that note their runs in ran_, and call() turns the
 * single reply of a dispatch into an "ok" or "error" string, so a refusal is judged by its wording
 * and by ran_ staying empty. The last two tests need no dispatcher: one covers the wrapper that
 * lets a single answer through, the other pins the size and some members of the permission list.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/permissions.h"

namespace ferryhold {
namespace {

namespace json = boost::json;

// Origin, window label and main-frame flag. The first two must equal what the fixture gives its
// dispatcher, or the calls made with this default caller would be refused.
const Caller kPage{"ferryhold://app", "main", true};

// A dispatcher with one bridge command and a few services whose handlers
// record every call, so a refusal can be shown to have had no effect.
class DispatcherTest : public ::testing::Test {
 protected:
  // The origin and label a caller has to present. They match kPage, and the strangers further down
  // each miss at least one of them or the frame flag.
  DispatcherTest() : dispatcher_("ferryhold://app", "main") {
    dispatcher_.add_command("ws_send", recording("ws_send", {{"id", ArgType::String}, {"message", ArgType::String}}));
    dispatcher_.add_command("ws_send_binary", recording("ws_send_binary", {{"id", ArgType::String}, {"data", ArgType::Bytes}}));
    // close and set_size have working handlers although the permission list leaves them out. Their
    // refusal therefore comes from the list and not from a handler being absent.
    dispatcher_.register_service("window", {{"hide", recording("window.hide", {})},
                                            {"close", recording("window.close", {})},
                                            {"set_size", recording("window.set_size", {})}});
    dispatcher_.register_service("clipboard", {{"write_text", recording("clipboard.write_text", {{"text", ArgType::String}})},
                                               {"read_image", recording("clipboard.read_image", {})}});
    // A service with no operations: menu.new is permitted but finds no handler, which gives the
    // "not supported" answer.
    dispatcher_.register_service("menu", {});
  }

  // Builds a command that logs its name and parsed arguments, such as "window.hide {}", and then
  // answers null, which call() shows as "ok null". The handler captures the fixture by pointer, so
  // it may not run after the fixture is gone.
  Command recording(std::string name, std::vector<ArgSpec> args) {
    return Command{std::move(args), [this, name](const json::object& a, Reply reply) {
                     ran_.push_back(name + " " + json::serialize(a));
                     reply(json::value(nullptr));
                   }};
  }

  // Returns "ok <json>" or "error <text>".
  std::string call(std::string_view name, std::string_view args = "{}", const Caller& caller = kPage) {
    // The reply lambda captures these locals by reference, so the handlers used here must answer
    // before dispatch returns. With no reply, answer stays empty and the count below fails at 0.
    std::string answer;
    int replies = 0;
    dispatcher_.dispatch(caller, name, args, [&](CommandResult result) {
      ++replies;
      if (auto* value = std::get_if<json::value>(&result))
        answer = "ok " + json::serialize(*value);
      else
        answer = "error " + std::get<CommandError>(result).message;
    });
    EXPECT_EQ(replies, 1) << name;
    return answer;
  }

  Dispatcher dispatcher_;
  std::vector<std::string> ran_;
};

// A bridge command goes by its bare name, a service operation by service and operation joined with
// a dot. The log holds the arguments exactly as sent, in the order of the calls.
TEST_F(DispatcherTest, RunsPermittedOperationsAndBridgeCommands) {
  EXPECT_EQ(call("window.hide"), "ok null");
  EXPECT_EQ(call("ws_send", R"({"id":"main","message":"hi"})"), "ok null");
  EXPECT_EQ(ran_, (std::vector<std::string>{"window.hide {}", R"(ws_send {"id":"main","message":"hi"})"}));
}

// The strangers differ from kPage in origin, in window label, in the frame flag, or in everything
// for the default Caller. The arguments are valid for ws_send, so a bad argument can't be the
// cause of the error.
TEST_F(DispatcherTest, RefusesEveryCallerButTheAppPageMainFrameInMain) {
  const Caller strangers[] = {
      {"https://evil.example", "main", true},
      {"ferryhold://other", "main", true},
      {"ferryhold://app", "settings", true},
      {"ferryhold://app", "main", false},
      {},
  };
  for (const auto& caller : strangers) {
    for (const char* name : {"window.hide", "ws_send"}) {
      const auto answer = call(name, R"({"id":"main","message":"x"})", caller);
      // rfind with position 0 matches at the start of the string alone, which makes it a prefix
      // test.
      EXPECT_EQ(answer.rfind("error ", 0), 0u) << caller.origin << " " << name;
      EXPECT_NE(answer.find("refused"), std::string::npos) << answer;
    }
  }
  EXPECT_TRUE(ran_.empty());
}

// Nothing is trimmed or case-folded, and the name is echoed back unchanged: "ws_send " keeps its
// trailing space in the error. A bare service name such as "window" is unknown too, and so is a
// dotted name whose service doesn't exist.
TEST_F(DispatcherTest, UnknownNamesAreRejectedExactlyAndCaseSensitively) {
  for (const char* name : {"ws_Send", "WS_SEND", "ws_send ", "ws_send2", " ws_send", "", "nothing.here", "window"}) {
    EXPECT_EQ(call(name, R"({"id":"main","message":"x"})"), std::string("error unknown command ") + name) << name;
  }
  EXPECT_TRUE(ran_.empty());
}

// window.Hide has no handler, yet it gets the permission error and not "not supported", so the
// permission check comes before the handler lookup.
TEST_F(DispatcherTest, OperationsOutsideThePermissionListHaveNoEffect) {
  for (const char* name : {"window.close", "window.set_size", "clipboard.read_image", "window.Hide"}) {
    EXPECT_EQ(call(name), std::string("error ") + name + " not allowed by the page permissions");
  }
  EXPECT_TRUE(ran_.empty());
}

// The two ways to lack a handler read the same to the page: menu is registered empty, while
// clipboard is registered without read_text.
TEST_F(DispatcherTest, PermittedOperationsThisHostLacksSayNotSupported) {
  EXPECT_EQ(call("menu.new"), "error menu.new is not supported by this host");
  EXPECT_EQ(call("clipboard.read_text"), "error clipboard.read_text is not supported by this host");
}

// A null value counts as a missing key, while a value of another type gets its own message. For
// Bytes, 256 and -1 lie one step outside either end of the range, and a fraction or a base64
// string is refused as well.
TEST_F(DispatcherTest, MalformedArgumentsNeverReachTheCommand) {
  struct Case {
    const char* name;
    const char* args;
    // nullptr where the message goes on after "not JSON"; for that case just the fixed start is
    // compared.
    const char* error;
  };
  const Case cases[] = {
      {"ws_send", R"({"id":"main"})", "invalid args for command ws_send: missing required key message"},
      {"ws_send", R"({"id":7,"message":"x"})", "invalid args for command ws_send: key id must be a string"},
      {"ws_send", R"({"id":null,"message":"x"})", "invalid args for command ws_send: missing required key id"},
      {"ws_send", R"(["main","x"])", "invalid args for command ws_send: expected a JSON object of named arguments"},
      {"ws_send_binary", R"({"id":"a","data":[0,255,256]})",
       "invalid args for command ws_send_binary: key data must be an array of integers 0 to 255"},
      {"ws_send_binary", R"({"id":"a","data":[1,-1]})",
       "invalid args for command ws_send_binary: key data must be an array of integers 0 to 255"},
      {"ws_send_binary", R"({"id":"a","data":[1.5]})",
       "invalid args for command ws_send_binary: key data must be an array of integers 0 to 255"},
      {"ws_send_binary", R"({"id":"a","data":"AAE="})",
       "invalid args for command ws_send_binary: key data must be an array of integers 0 to 255"},
      {"clipboard.write_text", R"({"text":)", nullptr},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.name, c.args);
    if (c.error)
      EXPECT_EQ(answer, std::string("error ") + c.error) << c.args;
    else
      EXPECT_EQ(answer.rfind("error invalid args for command clipboard.write_text: not JSON", 0), 0u) << answer;
  }
  // Has to come before the two calls below, which succeed and add to the log.
  EXPECT_TRUE(ran_.empty());
  // Both ends of the byte range, 0 and 255, are accepted.
  EXPECT_EQ(call("ws_send_binary", R"({"id":"a","data":[0,128,255]})"), "ok null");
  // A key the command doesn't declare is no error.
  EXPECT_EQ(call("ws_send", R"({"id":"a","message":"m","extra":1})"), "ok null");
}

// The handler throws without having replied, so the dispatcher answers in its place with the
// operation's name and the exception's what() text. call() still counts exactly one reply.
TEST_F(DispatcherTest, AHandlerThatThrowsAnswersWithItsError) {
  dispatcher_.register_service("process", {{"exit", Command{{}, [](const json::object&, Reply) {
                                                       throw std::runtime_error("boom");
                                                     }}}});
  EXPECT_EQ(call("process.exit"), "error process.exit failed: boom");
}

// The new table replaces the old one whole and is not merged with it. window.hide stays permitted
// but has lost its handler, so its error changes from a success to "not supported".
TEST_F(DispatcherTest, ASecondServiceOfTheSameNameReplacesTheFirst) {
  dispatcher_.register_service("window", {{"show", recording("window.show", {})}});
  EXPECT_EQ(call("window.show"), "ok null");
  EXPECT_EQ(call("window.hide"), "error window.hide is not supported by this host");
}

// The first answer wins. A later one is swallowed without an exception, even when it is an error
// following a value.
TEST(ReplyOnce, LaterAnswersAreDropped) {
  int count = 0;
  auto reply = reply_once([&](CommandResult) { ++count; });
  reply(json::value(1));
  reply(CommandError{"late"});
  EXPECT_EQ(count, 1);
}

// The set drops repeated names while per_group counts each listing. The expected group sizes also
// add up to 134, so an operation listed twice would make the two disagree. Adding or removing an
// operation means changing both the total and its group's number.
TEST(PagePermissions, TheListHoldsTheHundredAndThirtyFourOperationsByGroup) {
  std::set<std::string> all;
  std::map<std::string, std::size_t> per_group;
  for (const auto& group : page_permissions())
    for (const auto op : group.operations) {
      all.insert(std::string(group.service) + "." + std::string(op));
      ++per_group[std::string(group.service)];
    }
  EXPECT_EQ(all.size(), 134u);  // no duplicates
  const std::map<std::string, std::size_t> expected{
      {"app", 7},        {"event", 4},  {"image", 5},    {"menu", 22},         {"path", 8},
      {"resources", 1},  {"tray", 11},  {"webview", 4},  {"window", 30},       {"clipboard", 2},
      {"dialog", 3},     {"notification", 16}, {"process", 2}, {"opener", 1}, {"updater", 4},
      {"settings", 5},   {"incoming", 9}};
  EXPECT_EQ(per_group, expected);
  // Besides real operations left out of the list, this tries malformed names: no dot, an empty
  // service and an empty operation.
  for (const char* refused : {"window.close", "window.destroy", "window.create", "window.set_size",
                              "window.set_always_on_top", "window.set_decorations", "window.set_shadow",
                              "window.set_title", "clipboard.read_image", "clipboard.write_image",
                              "clipboard.write_html", "window", ".hide", "window."})
    EXPECT_FALSE(operation_permitted(refused)) << refused;
  for (const char* permitted : {"window.hide", "window.set_position", "clipboard.write_text", "opener.open_url",
                                "process.restart", "updater.download_and_install", "notification.notify",
                                "incoming.write"})
    EXPECT_TRUE(operation_permitted(permitted)) << permitted;
}

}  // namespace
}  // namespace ferryhold
