// The meter's lock: waiters in the order they came, a tick ahead of them, a waiter that gives up
// leaving the queue going.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "ZUDrvNet/platform/FairMutex.h"

namespace {

using zudrv::platform::FairMutex;

// Spins until at least `waiting` threads are queued on `m`, which lets a test fix the order of
// arrival without sleeping. It has no time limit of its own.
void until(FairMutex& m, std::size_t waiting) {
  while (m.waiting() < waiting) std::this_thread::yield();
}

TEST(FairMutex, WaitersAreServedInTheOrderTheyCameAndATickGoesFirst) {
  FairMutex m;
  std::mutex orderLock;
  std::vector<char> order;
  auto note = [&](char c) {
    std::lock_guard g(orderLock);
    order.push_back(c);
  };
  m.lock();
  std::vector<std::jthread> threads;
  for (const char c : {'a', 'b', 'c'}) {
    const auto before = m.waiting();
    threads.emplace_back([&m, &note, c] {
      m.lock();
      note(c);
      m.unlock();
    });
    // The next thread starts only once this one is queued; otherwise the scheduler, not the loop,
    // would decide who came first.
    until(m, before + 1);
  }
  threads.emplace_back([&m, &note] {
    if (!m.lock(std::stop_token{}, true)) return;
    note('t');
    m.unlock();
  });
  until(m, 4);
  m.unlock();
  // Destroying the jthreads joins them, so `order` is complete and can be read without
  // `orderLock`.
  threads.clear();
  EXPECT_EQ(order, (std::vector<char>{'t', 'a', 'b', 'c'}));
}

TEST(FairMutex, AWaiterThatGivesUpLeavesTheQueueGoing) {
  FairMutex m;
  m.lock();
  std::stop_source giveUp;
  bool gotIt = true;
  std::jthread quitter([&] { gotIt = m.lock(giveUp.get_token()); });
  until(m, 1);
  bool later = false;
  std::jthread next([&] {
    m.lock();
    later = true;
    m.unlock();
  });
  until(m, 2);
  giveUp.request_stop();
  // `gotIt` is written by the other thread, so it is read only after this join.
  quitter.join();
  EXPECT_FALSE(gotIt);
  m.unlock();
  next.join();
  EXPECT_TRUE(later);
}

TEST(FairMutex, TheHolderMayTakeItAgain) {
  FairMutex m;
  m.lock();
  m.lock();
  m.unlock();
  bool other = false;
  std::jthread t([&] {
    m.lock();
    other = true;
    m.unlock();
  });
  // One of the holder's two locks is still out, so `t` has to queue until the second unlock.
  until(m, 1);
  EXPECT_FALSE(other);
  m.unlock();
  t.join();
  EXPECT_TRUE(other);
}

TEST(FairMutex, TryLockTakesItOnlyWhenNobodyHoldsOrWaitsForIt) {
  FairMutex m;
  ASSERT_TRUE(m.try_lock());
  EXPECT_TRUE(m.try_lock());  // the holder, again
  bool other = true;
  std::jthread([&] { other = m.try_lock(); }).join();
  EXPECT_FALSE(other);
  std::atomic<bool> served{false};
  std::jthread waiter([&] {
    m.lock();
    served = true;
    m.unlock();
  });
  until(m, 1);
  m.unlock();
  m.unlock();
  // Free now, but the waiter's turn has come: a try does not go ahead of it.
  while (!m.try_lock()) std::this_thread::yield();
  EXPECT_TRUE(served);
  m.unlock();
  waiter.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
