// The ordered pool's decisions: threads started against items, order whatever the order items
// finish in, the bound on items in flight, a write or flush failing mid-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "orderedPool.h"

namespace {

constexpr std::size_t kStack = std::size_t{256} << 10;

// A test's items: each slot holds the number of the item posted there; scores can be held back
// until a condition on what else is scored or written holds.
struct Items {
  explicit Items(std::size_t slots) : ring(slots, ~std::uint64_t{0}) {}

  std::vector<std::uint64_t> ring;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> scored;
  std::vector<std::uint64_t> written;
  std::vector<unsigned> scoredOn;  // per item, the job that scored it
  std::vector<unsigned> inFlight;  // what each score was told was in flight
  bool wrongSlot = false;          // a score or write found another item in its slot
  unsigned flushes = 0;
  std::uint64_t failWrite = ~std::uint64_t{0};  // the item whose write fails
  unsigned failFlush = ~0u;                     // the flush (from 0) that fails
  unsigned prepareFrom = ~0u;                   // the first job prepare refuses
  unsigned prepared = 0;
  std::vector<unsigned> ended;
  bool failed = false;  // a write or flush has failed
  bool holdUntilPosted = false;
  bool allPosted = false;
  // Item `item` is scored only once this holds (under the mutex), and with holdUntilPosted once
  // every item is posted; null: at once.
  bool (*ready)(const Items& items, std::uint64_t item) = nullptr;
  bool timedOut = false;

  bool mayScore(std::uint64_t item) const {
    return (!holdUntilPosted || allPosted) && (ready == nullptr || ready(*this, item));
  }

  OrderedWork work() {
    OrderedWork work;
    work.context = this;
    work.prepare = [](void* context, unsigned job) {
      auto& self = *static_cast<Items*>(context);
      const std::lock_guard lock(self.mutex);
      ++self.prepared;
      return job < self.prepareFrom;
    };
    work.score = [](void* context, unsigned job, std::uint64_t item, unsigned inFlight) {
      auto& self = *static_cast<Items*>(context);
      std::unique_lock lock(self.mutex);
      self.inFlight.push_back(inFlight);
      // After one wait in vain (a pool that never gets there), no score waits again.
      if (!self.changed.wait_for(lock, std::chrono::seconds(self.timedOut ? 0 : 10),
                                 [&] { return self.mayScore(item); })) {
        self.timedOut = true;
      }
      self.wrongSlot = self.wrongSlot || self.ring[item % self.ring.size()] != item;
      self.scored.push_back(item);
      if (self.scoredOn.size() <= item) {
        self.scoredOn.resize(item + 1, ~0u);
      }
      self.scoredOn[item] = job;
      self.changed.notify_all();
    };
    work.write = [](void* context, std::uint64_t item) {
      auto& self = *static_cast<Items*>(context);
      const std::lock_guard lock(self.mutex);
      self.wrongSlot = self.wrongSlot || self.ring[item % self.ring.size()] != item;
      self.written.push_back(item);
      self.failed = self.failed || item == self.failWrite;
      self.changed.notify_all();
      return item != self.failWrite;
    };
    work.flush = [](void* context) {
      auto& self = *static_cast<Items*>(context);
      const std::lock_guard lock(self.mutex);
      const bool ok = self.flushes++ != self.failFlush;
      self.failed = self.failed || !ok;
      self.changed.notify_all();
      return ok;
    };
    work.jobEnds = [](void* context, unsigned job) {
      auto& self = *static_cast<Items*>(context);
      const std::lock_guard lock(self.mutex);
      self.ended.push_back(job);
    };
    return work;
  }

  std::size_t writtenCount() {
    const std::lock_guard lock(mutex);
    return written.size();
  }
};

// Posts up to `count` items (fewer once the pool stops); the most items ever in flight (posted,
// not yet written) when a slot was given.
std::uint64_t postAll(OrderedPool& pool, Items& items, std::uint64_t count) {
  std::uint64_t most = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t item = 0;
    if (!pool.nextSlot(item)) {
      break;
    }
    EXPECT_EQ(item, i);
    {
      const std::lock_guard lock(items.mutex);
      most = std::max<std::uint64_t>(most, item + 1 - items.written.size());
      items.ring[item % items.ring.size()] = item;
    }
    pool.post();
  }
  const std::lock_guard lock(items.mutex);
  items.allPosted = true;
  items.changed.notify_all();
  return most;
}

std::vector<std::uint64_t> upTo(std::uint64_t count) {
  std::vector<std::uint64_t> numbers(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    numbers[i] = i;
  }
  return numbers;
}

// Scores held until every item is posted: each post then finds every started thread busy, so
// exactly min(threads, items) start; none allowed, the calling thread scores each as it posts.
TEST(OrderedPool, StartsAThreadPerItemWaitingUpToTheThreadsAllowed) {
  struct Case {
    unsigned threads;
    std::uint64_t items;
    unsigned started;
  } const cases[] = {{0, 5, 0}, {1, 1, 1}, {1, 6, 1}, {4, 2, 2}, {4, 4, 4}, {4, 9, 4}, {16, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.items) + " items");
    Items items(c.items);
    items.holdUntilPosted = c.threads != 0;
    OrderedPool pool(c.items, c.threads, kStack, items.work());
    postAll(pool, items, c.items);
    pool.finish();
    EXPECT_EQ(pool.threadsStarted(), c.started);
    EXPECT_EQ(items.prepared, c.started);
    EXPECT_EQ(items.written, upTo(c.items));
    EXPECT_FALSE(items.timedOut);
    EXPECT_FALSE(pool.stopped());
    // Each started thread, then the calling one, says it ended, once.
    std::vector<unsigned> ended = items.ended;
    std::sort(ended.begin(), ended.end());
    std::vector<unsigned> jobs(c.started + 1);
    for (unsigned j = 0; j <= c.started; ++j) {
      jobs[j] = j;
    }
    EXPECT_EQ(ended, jobs);
    EXPECT_EQ(items.ended.back(), 0u);
    for (const unsigned job : items.scoredOn) {
      EXPECT_EQ(job == 0, c.threads == 0) << "job " << job;
    }
  }
}

// Items posted one at a time, each once the one before is written, find the thread started for
// the first free: no second starts, however many are allowed.
TEST(OrderedPool, ItemsThatNeverWaitStartOneThread) {
  Items items(4);
  OrderedPool pool(4, 8, kStack, items.work());
  for (std::uint64_t i = 0; i < 6; ++i) {
    std::uint64_t item = 0;
    ASSERT_TRUE(pool.nextSlot(item));
    {
      const std::lock_guard lock(items.mutex);
      items.ring[item % items.ring.size()] = item;
    }
    pool.post();
    std::unique_lock lock(items.mutex);
    ASSERT_TRUE(items.changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return items.written.size() == i + 1; }));
  }
  pool.finish();
  EXPECT_EQ(pool.threadsStarted(), 1u);
  EXPECT_EQ(items.written, upTo(6));
}

// A job whose state cannot be made starts no thread, and none is tried after it; with none
// started, the calling thread scores.
TEST(OrderedPool, AJobThatCannotBePreparedEndsTheStarting) {
  for (const unsigned refusedFrom : {1u, 3u}) {
    Items items(8);
    items.holdUntilPosted = refusedFrom != 1;
    items.prepareFrom = refusedFrom;
    OrderedPool pool(8, 6, kStack, items.work());
    postAll(pool, items, 8);
    pool.finish();
    EXPECT_EQ(pool.threadsStarted(), refusedFrom - 1);
    EXPECT_EQ(items.prepared, refusedFrom);
    EXPECT_EQ(items.written, upTo(8));
  }
}

// Item 0 is scored last, and item 2 only once item 1 is written: records wait for those before
// them, and go as soon as they are next.
TEST(OrderedPool, WritesInOrderAsSoonAsTheNextIsDone) {
  Items items(8);
  items.holdUntilPosted = true;  // then four threads start, one per item waiting
  items.ready = [](const Items& self, std::uint64_t item) {
    if (item == 0) {
      return self.scored.size() == 3;  // 1, 3 and 4 (not 2, which waits for 1's write)
    }
    if (item == 2) {
      return std::find(self.written.begin(), self.written.end(), 1) != self.written.end();
    }
    return true;
  };
  OrderedPool pool(8, 4, kStack, items.work());
  postAll(pool, items, 5);
  pool.finish();
  EXPECT_FALSE(items.timedOut);
  EXPECT_EQ(items.written, upTo(5));
  ASSERT_EQ(items.scored.size(), 5u);
  EXPECT_EQ(items.scored[3], 0u);
  EXPECT_EQ(items.scored[4], 2u);
  EXPECT_FALSE(items.wrongSlot);
}

// However fast the items come and however slowly they are scored, no more than `slots` are
// between post and write, and the bound is reached; no slot is reused before its item is
// written.
TEST(OrderedPool, HoldsNoMoreItemsThanSlots) {
  for (const unsigned threads : {0u, 1u, 3u}) {
    for (const std::size_t slots : {std::size_t{1}, std::size_t{4}}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(slots) + " slots");
      Items items(slots);
      items.ready = [](const Items&, std::uint64_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return true;
      };
      OrderedPool pool(slots, threads, kStack, items.work());
      const std::uint64_t most = postAll(pool, items, 30);
      pool.finish();
      // The calling thread scores and writes each item as it posts it.
      EXPECT_EQ(most, threads == 0 ? 1 : slots);
      // Each score is told the items in flight, itself included: one alone when the calling
      // thread scores as it posts.
      for (const unsigned seen : items.inFlight) {
        EXPECT_GE(seen, 1u);
        EXPECT_LE(seen, threads == 0 ? 1 : slots);
      }
      EXPECT_EQ(*std::max_element(items.inFlight.begin(), items.inFlight.end()),
                threads == 0 ? 1 : slots);
      EXPECT_EQ(items.written, upTo(30));
      EXPECT_FALSE(items.wrongSlot);
    }
  }
}

// A write or a flush that fails stops the pool: nothing after the failed write is written, the
// poster is told, and items not yet begun are never scored.
TEST(OrderedPool, AFailedWriteOrFlushStopsThePool) {
  struct Case {
    std::uint64_t failWrite;
    unsigned failFlush;
  } const cases[] = {{0, ~0u}, {5, ~0u}, {~std::uint64_t{0}, 0}, {~std::uint64_t{0}, 2}};
  for (const Case& c : cases) {
    for (const unsigned threads : {0u, 3u}) {
      SCOPED_TRACE("write " + std::to_string(c.failWrite) + " or flush " +
                   std::to_string(c.failFlush) + " fails, " + std::to_string(threads) + " threads");
      Items items(4);
      items.failWrite = c.failWrite;
      items.failFlush = c.failFlush;
      // One at a time: each item is written, and flushed, before the next is scored.
      items.ready = [](const Items& self, std::uint64_t item) {
        return self.failed || (self.written.size() == item && self.flushes == item);
      };
      OrderedPool pool(4, threads, kStack, items.work());
      const std::uint64_t most = postAll(pool, items, 200);
      pool.finish();
      EXPECT_LE(most, 4u);
      EXPECT_FALSE(items.timedOut);
      EXPECT_TRUE(pool.stopped());
      const std::uint64_t last = c.failWrite != ~std::uint64_t{0} ? c.failWrite : c.failFlush;
      EXPECT_EQ(items.written, upTo(last + 1));
      // Begun before the stop, which the threads see in their own time: at most the items the
      // pool's four slots held past the failed one.
      EXPECT_LE(items.scored.size(), last + 1 + (threads == 0 ? 0 : 4));
      EXPECT_FALSE(items.wrongSlot);
    }
  }
}

}  // namespace
