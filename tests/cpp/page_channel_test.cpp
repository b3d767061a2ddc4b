/*
 * Checks when a page channel passes an event on to its page: at once if a listener is registered,
 * later if the event was held for one, and otherwise not at all. The fixture records the channel's
 * emitted signal in a spy, and the tests read that record through delivered().
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include <string>
#include <vector>

#include "shell/page_channel.h"

namespace ferryhold {
namespace {

class PageChannelTest : public ::testing::Test {
 protected:
  // Static locals keep argc, argv and the application alive after this call, because
  // QCoreApplication refers to both arguments for its whole life.
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "page_channel_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }

  // Declaration order matters: the channel is built on the dispatcher and the spy on the channel.
  Dispatcher dispatcher{"ferryhold://app", "main"};
  PageChannel channel{dispatcher, [] { return Caller{"ferryhold://app", "main", true}; }};
  QSignalSpy emitted{&channel, &PageChannel::emitted};

  // Runs pending Qt events first, so queued emissions count too. The spy is not cleared, so each
  // call returns everything since the test began.
  std::vector<std::string> delivered() {
    QCoreApplication::processEvents();
    std::vector<std::string> events;
    for (const auto& args : emitted) events.push_back((args.at(0).toString() + "=" + args.at(1).toString()).toStdString());
    return events;
  }
};

TEST_F(PageChannelTest, AnEventNobodyListensToIsDropped) {
  channel.emit_event("open-settings", "null");
  channel.add_listener("open-settings");
  EXPECT_EQ(delivered(), std::vector<std::string>{});
}

// A menu item chosen while the page still loads must reach it once it listens.
TEST_F(PageChannelTest, AHeldEventReachesTheFirstListenerOnceWithTheLatestPayload) {
  channel.emit_when_listened("open-settings", "1");
  channel.emit_when_listened("open-settings", "2");
  EXPECT_EQ(delivered(), std::vector<std::string>{});

  channel.add_listener("other");
  EXPECT_EQ(delivered(), std::vector<std::string>{});
  channel.add_listener("open-settings");
  EXPECT_EQ(delivered(), std::vector<std::string>{"open-settings=2"});
  channel.add_listener("open-settings");
  EXPECT_EQ(delivered(), std::vector<std::string>{"open-settings=2"});
}

TEST_F(PageChannelTest, AHeldEventSurvivesANewDocumentAndGoesAtOnceToAListener) {
  channel.emit_when_listened("open-settings", "null");
  // Clearing the listeners must leave the held event in place; it then comes out ahead of the
  // later one.
  channel.clear_listeners();
  channel.add_listener("open-settings");
  channel.emit_when_listened("open-settings", "again");
  EXPECT_EQ(delivered(), (std::vector<std::string>{"open-settings=null", "open-settings=again"}));
}

}  // namespace
}  // namespace ferryhold
