// zumeter serve's stream fan-out: every client gets every event, a client that falls behind is
// dropped without holding the others up, and the number of clients is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../tools/zumeter/serve/http/Fanout.h"

namespace {

using zumeter::serve::Fanout;
using zumeter::serve::kMaxStreamClients;
using zumeter::serve::kMaxUndrainedTicks;
constexpr std::chrono::milliseconds kNoWait{0};

TEST(ToolServeFanout, ASlowClientIsDroppedAndTheOthersGetEveryEvent) {
  Fanout fan;
  auto slow = fan.join();
  auto quick = fan.join();
  std::vector<std::string> got;
  for (std::size_t i = 0; i < kMaxUndrainedTicks * 2; ++i) {
    fan.publish("reading", std::to_string(i));
    std::deque<std::string> batch;
    ASSERT_TRUE(quick->take(batch, kNoWait));
    got.insert(got.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(got.size(), kMaxUndrainedTicks * 2);
  EXPECT_EQ(got.front(), "event: reading\ndata: 0\n\n");
  EXPECT_EQ(got.back(), "event: reading\ndata: " + std::to_string(kMaxUndrainedTicks * 2 - 1) + "\n\n");
  // Dropped, not handed a stream with a gap in it.
  std::deque<std::string> rest;
  EXPECT_FALSE(slow->take(rest, kNoWait));
  EXPECT_TRUE(rest.empty());
}

// The bound is in ticks: with several meters a tick is several events, and a client that waits
// out kMaxUndrainedTicks of them keeps its slot; one tick more, and it is dropped.
TEST(ToolServeFanout, AClientIsDroppedOnceItsQueueWentUndrainedForItsTicks) {
  constexpr std::size_t kMeters = 3;
  Fanout fan;
  fan.eventsPerTick(kMeters);
  auto c = fan.join([] { return std::vector<std::string>(kMeters, "event: link\ndata: {}\n\n"); });
  const auto tick = [&] {
    for (std::size_t m = 0; m < kMeters; ++m) fan.publish("reading", std::to_string(m));
  };
  for (std::size_t t = 0; t < kMaxUndrainedTicks; ++t) tick();
  std::deque<std::string> batch;
  ASSERT_TRUE(c->poll(batch));
  EXPECT_EQ(batch.size(), (kMaxUndrainedTicks + 1) * kMeters);
  for (std::size_t t = 0; t <= kMaxUndrainedTicks + 1; ++t) tick();
  EXPECT_FALSE(c->poll(batch));
}

// A stream's first events say where each meter stands; a tick published while the client joins
// comes after them, never ahead. The tick is let go from inside `first`, so it is due exactly while
// the client joins, and it publishes once: the queue never fills, whoever runs first.
TEST(ToolServeFanout, AJoiningClientsFirstEventsComeAheadOfEveryPublish) {
  Fanout fan;
  std::promise<void> joining;
  std::promise<void> published;
  auto publishedFuture = published.get_future();
  std::jthread tick([&, go = joining.get_future()] {
    go.wait();
    fan.publish("reading", "{}");
    published.set_value();
  });
  const std::string link = "event: link\ndata: {}\n\n";
  bool due = false;
  auto c = fan.join([&] {
    joining.set_value();
    due = true;
    // Had the tick got past the lock, it would be done by now; it must still be waiting.
    EXPECT_EQ(publishedFuture.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    return std::vector<std::string>{link};
  });
  if (!due) joining.set_value();  // never leave the tick waiting, whatever join did
  tick.join();
  ASSERT_TRUE(c);
  std::deque<std::string> batch;
  ASSERT_TRUE(c->take(batch, kNoWait));
  EXPECT_EQ(batch, (std::deque<std::string>{link, "event: reading\ndata: {}\n\n"}));
}

TEST(ToolServeFanout, ClientsAreBoundedAndClosingEndsEveryStream) {
  Fanout fan;
  std::vector<std::shared_ptr<zumeter::serve::Client>> in;
  for (std::size_t i = 0; i < kMaxStreamClients; ++i) in.push_back(fan.join());
  EXPECT_EQ(fan.join(), nullptr);
  fan.leave(in.back());
  in.back() = fan.join();
  EXPECT_NE(in.back(), nullptr);

  fan.closeAll();
  std::deque<std::string> batch;
  for (auto& c : in) EXPECT_FALSE(c->take(batch, kNoWait));
  EXPECT_EQ(fan.join(), nullptr);
}

}  // namespace
