// The outbox's receipts: events whose producer waits for the page carry a ticket,
// and count as handled when the page acknowledges it, when nobody listens, or when
// the page goes away; and a page that died takes with it what was owed to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "window/outbox.hpp"

namespace {

using lumra::window::Outbox;

std::vector<std::string> flushed(Outbox& outbox) {
  std::vector<std::string> scripts;
  outbox.flush([&](std::string script) { scripts.push_back(std::move(script)); });
  return scripts;
}

TEST(Outbox, ReceiptsSettleOnceWhenAcknowledgedDroppedOrForgotten) {
  Outbox outbox;
  int unheard = 0;
  EXPECT_FALSE(outbox.push_event("pty:data", "{}", [&] { ++unheard; }));
  EXPECT_EQ(unheard, 1);  // nobody listens: settled at once, nothing queued
  EXPECT_TRUE(flushed(outbox).empty());

  outbox.listen("pty:data", 1);
  int first = 0, second = 0, third = 0;
  EXPECT_TRUE(outbox.push_event("pty:data", R"({"id":1})", [&] { ++first; }));
  outbox.push_event("pty:data", R"({"id":2})", [&] { ++second; });
  outbox.push_event("pty:data", R"({"id":3})", [&] { ++third; });
  outbox.listen("plain", 2);
  outbox.push_event("plain", "null");
  auto scripts = flushed(outbox);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0], R"(__LUMRA_DELIVER__([["e","pty:data",{"id":1},1],["e","pty:data",{"id":2},2],)"
                        R"(["e","pty:data",{"id":3},3],["e","plain",null]]))");
  EXPECT_EQ(first + second + third, 0);

  outbox.settle({1, 1, 99});  // repeated and unknown tickets are ignored
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second + third, 0);

  outbox.forget_listeners();  // a reload: the old page acknowledges nothing more
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 1);
  outbox.settle({2, 3});
  EXPECT_EQ(first + second + third, 3);
}

TEST(Outbox, WhatArrivesDuringAFlushGoesOnceInTheSameFlushInOrder) {
  Outbox outbox;
  outbox.listen("e", 1);
  ASSERT_TRUE(outbox.push_event("e", "1"));
  std::vector<std::string> scripts;
  int next = 2;
  // A producer that never pauses: every hand-over sees another event come in.
  bool more = outbox.flush([&](std::string script) {
    scripts.push_back(std::move(script));
    EXPECT_FALSE(outbox.push_event("e", std::to_string(next++)));  // the flush under way takes it, nobody schedules
  });
  EXPECT_EQ(scripts, (std::vector<std::string>{R"(__LUMRA_DELIVER__([["e","e",1]]))",
                                               R"(__LUMRA_DELIVER__([["e","e",2]]))"}));
  EXPECT_TRUE(more);  // the third waits for the next flush: the main loop is not held
  EXPECT_EQ(flushed(outbox), std::vector<std::string>{R"(__LUMRA_DELIVER__([["e","e",3]]))"});
  EXPECT_TRUE(outbox.push_event("e", "4"));  // idle again: the next item schedules a flush
}

TEST(Outbox, ItemsJoinIntoScriptsOfAboutTwoMebibytesAndActionsRunInTheirPlace) {
  Outbox outbox;
  outbox.listen("big", 1);
  const std::string payload = '"' + std::string(700 * 1024, 'x') + '"';
  for (int i = 0; i < 4; ++i) outbox.push_event("big", payload);  // the third reaches the limit
  outbox.push_script_item(R"(["r",6,true,")" + std::string(3 << 20, 'y') + R"("])", outbox.page());  // a script of its own
  std::vector<std::string> order;
  outbox.push_action([&] { order.push_back("action"); }, outbox.page());
  outbox.push_script_item(R"(["r",7,true,"null"])", outbox.page());
  outbox.flush([&](std::string script) {
    auto batch = nlohmann::json::parse(script.substr(18, script.size() - 19));  // inside __LUMRA_DELIVER__(...)
    order.push_back(std::to_string(batch.size()));
    EXPECT_TRUE(script.starts_with("__LUMRA_DELIVER__([[")) << script.substr(0, 40);
    EXPECT_TRUE(script.ends_with("]])"));
  });
  EXPECT_EQ(order, (std::vector<std::string>{"3", "1", "1", "action", "1"}));
}

// The next page numbers its calls from 1 again: a late reply to the dead one's call 1
// must not answer the new call 1, nor an old event reach a new listener.
TEST(Outbox, ADroppedPageTakesWhatIsQueuedAndEveryReplyStillOwedToIt) {
  Outbox outbox;
  outbox.listen("pty:data", 1);
  int settled = 0;
  std::vector<std::string> ran;
  const auto dead = outbox.page();
  outbox.push_event("pty:data", "{}", [&] { ++settled; });
  outbox.push_script_item(R"(["r",1,true,"old"])", dead);
  outbox.push_action([&] { ran.push_back("old"); }, dead);

  outbox.drop_page();
  EXPECT_EQ(settled, 1);
  EXPECT_TRUE(flushed(outbox).empty());
  EXPECT_TRUE(ran.empty());

  // Owed to the dead page, answered after it died: dropped, whichever path.
  EXPECT_FALSE(outbox.push_script_item(R"(["r",1,true,"late"])", dead));
  outbox.push_action([&] { ran.push_back("late"); }, dead);
  // Its listeners went with it.
  EXPECT_FALSE(outbox.push_event("pty:data", "{}", [&] { ++settled; }));
  EXPECT_EQ(settled, 2);
  EXPECT_TRUE(flushed(outbox).empty());
  EXPECT_TRUE(ran.empty());

  const auto next = outbox.page();
  EXPECT_NE(next, dead);
  outbox.listen("pty:data", 1);
  EXPECT_TRUE(outbox.push_script_item(R"(["r",1,true,"new"])", next));
  outbox.push_action([&] { ran.push_back("new"); }, next);
  outbox.push_event("pty:data", R"({"id":9})");
  std::vector<std::string> order;
  outbox.flush([&](std::string script) { order.push_back(std::move(script)); });
  EXPECT_EQ(order, (std::vector<std::string>{R"(__LUMRA_DELIVER__([["r",1,true,"new"]]))",
                                             R"(__LUMRA_DELIVER__([["e","pty:data",{"id":9}]]))"}));
  EXPECT_EQ(ran, std::vector<std::string>{"new"});
}

}  // namespace
