#include "signaling_client/outgoing_queue.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(OutgoingQueueTest, HoldsThirtyTwoAndRefusesTheNextAtOnce) {
  auto queue = std::make_shared<OutgoingQueue>();
  int wakes = 0;
  queue->set_wake([&] { ++wakes; });
  QueueSender sender(queue);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(sender.try_send(std::to_string(i)).has_value()) << i;
  auto refused = sender.try_send("32");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), OutgoingQueue::Refusal::kFull);
  EXPECT_EQ(wakes, 32);  // refused messages wake nobody

  // Taking one out makes room for exactly one more, and order is kept.
  EXPECT_EQ(queue->try_receive(), "0");
  EXPECT_TRUE(sender.try_send("32").has_value());
  EXPECT_FALSE(sender.try_send("33").has_value());
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(queue->try_receive(), std::to_string(i));
  EXPECT_EQ(queue->try_receive(), std::nullopt);
}

TEST(OutgoingQueueTest, ClosesWhenTheLastSendingEndIsGone) {
  auto queue = std::make_shared<OutgoingQueue>();
  int wakes = 0;
  queue->set_wake([&] { ++wakes; });
  auto first = std::make_optional<QueueSender>(queue);
  QueueSender second = *first;  // what a command holds while it sends
  ASSERT_TRUE(first->try_send("a").has_value());
  first.reset();
  EXPECT_FALSE(queue->closed());
  ASSERT_TRUE(second.try_send("b").has_value());
  { QueueSender gone = std::move(second); }
  EXPECT_TRUE(queue->closed());
  EXPECT_EQ(wakes, 3);  // two messages and the closing
  // Messages already queued are still there to be taken.
  EXPECT_EQ(queue->try_receive(), "a");
  EXPECT_EQ(queue->try_receive(), "b");

  auto closed_queue = std::make_shared<OutgoingQueue>();
  closed_queue->close();
  auto closed = QueueSender(closed_queue).try_send("x");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), OutgoingQueue::Refusal::kClosed);
}

TEST(StopSignalTest, WakesOnceAndStaysRaised) {
  StopSignal stop;
  int wakes = 0;
  stop.set_wake([&] { ++wakes; });
  EXPECT_FALSE(stop.raised());
  stop.raise();
  stop.raise();
  EXPECT_TRUE(stop.raised());
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace corvane
