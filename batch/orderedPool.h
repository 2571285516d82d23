#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform.h"

// What a pool's items are, how one is scored and what is written of it: the caller's. Item i
// (from 0, in the order posted) lives in slot i % slots of the caller's ring from its post until
// it is written. Job 0 is the calling thread, jobs 1 and up the threads the pool started.
struct OrderedWork {
  void* context = nullptr;
  // Makes job `job`'s own state before its thread starts; false: that thread is not started.
  // Null: a job needs nothing of its own.
  bool (*prepare)(void* context, unsigned job) = nullptr;
  // Scores item `item` on job `job`, without the pool's lock; `inFlight` items were posted and
  // not yet written when it was taken, this one included.
  void (*score)(void* context, unsigned job, std::uint64_t item, unsigned inFlight) = nullptr;
  // Writes item `item`, the next in order, without the pool's lock and never on two threads at
  // once; false stops the pool: nothing after it is written, and no item not yet begun is scored.
  bool (*write)(void* context, std::uint64_t item) = nullptr;
  // After each run of items written, before the next; false stops the pool as a write does.
  // Null: nothing to do.
  bool (*flush)(void* context) = nullptr;
  // On job `job`'s thread once it takes no more items (job 0 in finish). Null: nothing to do.
  void (*jobEnds)(void* context, unsigned job) = nullptr;
};

// Items posted in order by one thread, scored on up to a given number of threads with at most
// `slots` items between their post and their write, and written in order, each as soon as it
// and all before it are scored.
class OrderedPool {
 public:
  // Throws std::bad_alloc when the slots' marks cannot be had.
  OrderedPool(std::size_t slots, unsigned threads, std::size_t stackSize, const OrderedWork& work);
  ~OrderedPool();
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  // Waits for a free slot: true with the number of the next item to post there; false once the
  // pool has stopped.
  bool nextSlot(std::uint64_t& item);
  // Hands the item nextSlot gave to the jobs. A thread starts when more items wait than there
  // are threads free to take them (one just started counts as free), so no more start than
  // items wait; with no thread started (none allowed, or none could start), the calling thread
  // scores the item before it returns.
  void post();
  // Waits until every item posted is scored and written, or the pool has stopped, and joins the
  // threads.
  void finish();

  unsigned threadsStarted() const { return static_cast<unsigned>(jobs_.size()); }
  // A write or flush failed.
  bool stopped() const { return stopped_; }

 private:
  struct Job {
    OrderedPool* pool = nullptr;
    unsigned index = 0;
    platform::Thread thread;
  };
  static void runJob(void* job);
  void work(unsigned job);
  bool startJob();
  // Scores the next item waiting, then writes what is done; called holding the lock.
  void scoreNext(std::unique_lock<std::mutex>& lock, unsigned job);
  // Writes the done items at the front; called holding the lock and the writing token.
  void writeDone(std::unique_lock<std::mutex>& lock);

  const OrderedWork work_;
  const std::size_t stackSize_;
  unsigned threadsAllowed_;
  std::vector<char> done_;  // per slot: its item is scored
  std::vector<Job> jobs_;   // reserved whole before any starts: a thread's record stays put

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable spaceFree_;
  std::uint64_t posted_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t written_ = 0;
  unsigned busy_ = 0;  // items being scored
  bool ended_ = false;
  bool finished_ = false;
  bool stopped_ = false;
  bool writing_ = false;  // a thread holds the writing token
};
