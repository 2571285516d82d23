/*
 * Scores items on threads started as needed while handing them to `write` strictly in the order
 * posted. One thread calls nextSlot, fills the slot, calls post, and at the end finish. Three
 * counters under mutex_ carry an item along: posted_, taken_ and written_; item n uses ring slot n
 * % done_.size().
 */
#include "orderedPool.h"

#include <algorithm>
#include <new>

OrderedPool::OrderedPool(std::size_t slots, unsigned threads, std::size_t stackSize,
                         const OrderedWork& work)
    : work_(work),
      stackSize_(stackSize),
      threadsAllowed_(threads),
      done_(std::max<std::size_t>(slots, 1), 0) {
  try {
    // Each thread keeps a pointer to its Job, so the elements must not move when later ones are
    // added.
    jobs_.reserve(threads);
  } catch (const std::bad_alloc&) {
    threadsAllowed_ = 0;  // no thread can start: the calling thread scores every item
  }
}

OrderedPool::~OrderedPool() {
  finish();
}

bool OrderedPool::nextSlot(std::uint64_t& item) {
  std::unique_lock lock(mutex_);
  // With 4 slots, item 6 shares slot 2 with item 2, so it waits until item 2 is written.
  spaceFree_.wait(lock, [&] { return stopped_ || posted_ - written_ < done_.size(); });
  item = posted_;
  return !stopped_;
}

void OrderedPool::post() {
  std::unique_lock lock(mutex_);
  ++posted_;
  const std::size_t started = jobs_.size();
  const std::size_t free = started > busy_ ? started - busy_ : 0;
  // With 3 threads started, 2 busy and 2 items untaken, 2 exceeds the 1 idle thread, so a fourth
  // is started.
  const bool startOne = started < threadsAllowed_ && posted_ - taken_ > free;
  lock.unlock();
  workReady_.notify_one();
  // Without any thread the item is scored right here, as job 0.
  if (!(startOne && startJob()) && jobs_.empty()) {
    lock.lock();
    scoreNext(lock, 0);
  }
}

bool OrderedPool::startJob() {
  const auto index = static_cast<unsigned>(jobs_.size() + 1);
  if (work_.prepare != nullptr && !work_.prepare(work_.context, index)) {
    threadsAllowed_ = static_cast<unsigned>(jobs_.size());  // no state for more: try no further
    return false;
  }
  Job& job = jobs_.emplace_back();
  job.pool = this;
  job.index = index;
  if (!platform::startThread(job.thread, runJob, &job, stackSize_)) {
    jobs_.pop_back();
    threadsAllowed_ = static_cast<unsigned>(jobs_.size());
    return false;
  }
  return true;
}

void OrderedPool::runJob(void* job) {
  Job& self = *static_cast<Job*>(job);
  self.pool->work(self.index);
}

void OrderedPool::work(unsigned job) {
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      workReady_.wait(lock, [&] { return stopped_ || taken_ < posted_ || ended_; });
      // After ended_, jobs leave only once every posted item is taken; a stop leaves the rest
      // untaken.
      if (stopped_ || taken_ == posted_) {
        break;
      }
      scoreNext(lock, job);
    }
  }
  if (work_.jobEnds != nullptr) {
    work_.jobEnds(work_.context, job);
  }
}

void OrderedPool::scoreNext(std::unique_lock<std::mutex>& lock, unsigned job) {
  const std::uint64_t item = taken_++;
  ++busy_;
  const auto inFlight = static_cast<unsigned>(std::min<std::uint64_t>(posted_ - written_, ~0u));
  lock.unlock();
  work_.score(work_.context, job, item, inFlight);
  lock.lock();
  --busy_;
  done_[item % done_.size()] = 1;
  // One thread writes at a time. Another that finishes meanwhile only sets its flag, which the
  // writer sees when it rechecks under the lock.
  if (!writing_) {
    writing_ = true;
    writeDone(lock);
    writing_ = false;
  }
}

void OrderedPool::writeDone(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    bool wrote = false;
    while (!stopped_ && written_ < posted_ && done_[written_ % done_.size()] != 0) {
      const std::uint64_t item = written_;
      lock.unlock();
      const bool ok = work_.write(work_.context, item);
      lock.lock();
      // Cleared before written_ frees the slot, or its next item would look done.
      done_[item % done_.size()] = 0;
      ++written_;
      wrote = true;
      stopped_ = stopped_ || !ok;
      spaceFree_.notify_one();
    }
    if (!wrote || stopped_ || work_.flush == nullptr) {
      break;
    }
    // One flush per run of finished items: streamed, without a flush per item.
    lock.unlock();
    const bool flushed = work_.flush(work_.context);
    lock.lock();
    if (!flushed) {
      stopped_ = true;
      break;
    }
  }
  if (stopped_) {
    workReady_.notify_all();
    spaceFree_.notify_all();
  }
}

void OrderedPool::finish() {
  {
    const std::lock_guard lock(mutex_);
    if (finished_) {
      return;
    }
    finished_ = true;
    ended_ = true;
  }
  // The mutex is released before joining, since the jobs need it to end.
  workReady_.notify_all();
  for (Job& job : jobs_) {
    platform::joinThread(job.thread);
  }
  if (work_.jobEnds != nullptr) {
    work_.jobEnds(work_.context, 0);
  }
}
