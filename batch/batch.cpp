#include "batch.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "MappedFiles.h"
#include "PGM.h"
#include "PGMMessages.h"
#include "computePSNR.h"
#include "pairList.h"
#include "threadedSum.h"

PairResult scorePair(const char* test, const char* reference) {
  KeptRecords records;
  return scorePair(test, reference, records);
}

PairResult scorePair(const char* test, const char* reference, KeptRecords& kept) {
  PairResult result;
  kept = KeptRecords{};
  std::unique_ptr<PGM>& testImage = kept.test;
  std::unique_ptr<PGM>& refImage = kept.reference;
  if ((result.error = PGM::readPGM(testImage, test, PGMReading::mapLargeFiles)) != nullptr) {
    result.culprit = Culprit::test;
    result.openErrno = errno;
    return result;
  }
  if ((result.error = PGM::readPGM(refImage, reference, PGMReading::mapLargeFiles)) != nullptr) {
    result.culprit = Culprit::reference;
    result.openErrno = errno;
    return result;
  }
  if (testImage->width != refImage->width || testImage->height != refImage->height) {
    result.error = kSizesDiffer;
    result.culprit = Culprit::sizes;
    result.testWidth = testImage->width;
    result.testHeight = testImage->height;
    result.refWidth = refImage->width;
    result.refHeight = refImage->height;
    return result;
  }
  const std::size_t count = testImage->sampleCount();
  result.samples = count;
  const PGM* changed = nullptr;
  if ((result.error = computeCheckedSum(*refImage, *testImage, result.sse, changed)) != nullptr) {
    result.culprit = changed == refImage.get() ? Culprit::reference : Culprit::test;
    return result;
  }
  result.psnr = psnrOfSum(result.sse, count);
  return result;
}

bool openInterrupted(const PairResult& result) {
  return result.error == pgm_messages::kCouldNotOpen && result.openErrno == EINTR;
}

bool scorePairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                std::vector<PairResult>& results, unsigned jobs, bool (*interrupted)(void*),
                void* context) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  const auto work = [&](bool caller) {
    for (std::size_t i; !stopped && (i = next.fetch_add(1)) < pairs.size();) {
      for (;;) {
        results[i] = scorePair(pairs[i].first.c_str(), pairs[i].second.c_str());
        if (!openInterrupted(results[i])) {
          break;
        }
        if (caller && interrupted != nullptr && !interrupted(context)) {
          stopped = true;
          break;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(jobs > 1 ? jobs - 1 : 0);
    for (unsigned i = 1; i < jobs && i < pairs.size(); ++i) {
      threads.emplace_back(work, false);
    }
  } catch (const std::exception&) {
    // Fewer threads than asked for: those started and this one take every pair.
  }
  work(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  return !stopped;
}

namespace {

struct Slot {
  std::string test;
  std::string reference;
  PairResult result;
  bool done = false;
};

class Pool {
 public:
  Pool(const BatchOptions& options, unsigned jobs, std::FILE* out, std::FILE* progress,
       std::uint64_t total, std::vector<KeptRecords>* kept)
      : options_(options),
        kept_(kept),
        out_(out),
        progress_(progress),
        total_(total),
        window_(std::size_t{4} * jobs),
        start_(std::chrono::steady_clock::now()),
        lastProgress_(start_) {}

  // Reads the list into the window, scores it on `jobs` threads and writes the records.
  void run(PairReader& reader, unsigned jobs, BatchOutcome& outcome);

 private:
  void work();
  // Starts a job; false when no thread can be had.
  bool startJob(std::vector<std::thread>& threads);
  // Takes the next pair waiting, scores it and writes what is done; called holding the lock.
  void scoreNext(std::unique_lock<std::mutex>& lock, KeptRecords& records);
  // Moves a job's last records to kept_, or releases them when there is no kept_.
  void keep(KeptRecords& records);
  // Writes the done records at the front of the window; called holding the lock, with the
  // writing token taken.
  void writeDone(std::unique_lock<std::mutex>& lock);
  void showProgress(bool last);

  const BatchOptions& options_;
  std::vector<KeptRecords>* kept_;  // where the jobs leave their last records; null: released
  std::FILE* out_;
  std::FILE* progress_;
  std::uint64_t total_;
  std::vector<Slot> window_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastProgress_;

  std::mutex mutex_;
  std::condition_variable workReady_;
  std::condition_variable spaceFree_;
  std::uint64_t read_ = 0;     // pairs put in the window
  std::uint64_t taken_ = 0;    // pairs a job has taken
  std::uint64_t written_ = 0;  // records written
  unsigned idle_ = 0;          // jobs waiting for a pair
  bool inputEnded_ = false;
  bool stopped_ = false;  // a record could not be written
  bool writing_ = false;  // a thread holds the writing token
  bool belowThreshold_ = false;
  BatchSummary summary_;
  std::string record_;
};

void Pool::run(PairReader& reader, unsigned jobs, BatchOutcome& outcome) {
  // A job is started when a pair waits and no job is free, up to `jobs`: a short list starts no
  // more threads than it has pairs.
  std::vector<std::thread> threads;
  KeptRecords ownRecords;
  std::string test;
  std::string reference;
  for (;;) {
    const PairReader::Next next = reader.next(test, reference);
    if (next != PairReader::Next::pair) {
      if (next == PairReader::Next::malformed) {
        outcome.error = options_.nulSeparated ? batch_messages::kMalformedNulPair
                                              : batch_messages::kMalformedLine;
        outcome.errorLine = reader.line();
      } else if (next == PairReader::Next::readError) {
        outcome.error = batch_messages::kCouldNotReadList;
      }
      break;
    }
    std::unique_lock lock(mutex_);
    spaceFree_.wait(lock, [&] { return stopped_ || read_ - written_ < window_.size(); });
    if (stopped_) {
      break;
    }
    Slot& slot = window_[read_ % window_.size()];
    slot.test.swap(test);
    slot.reference.swap(reference);
    ++read_;
    const bool startOne = threads.size() < jobs && idle_ == 0;
    lock.unlock();
    workReady_.notify_one();
    if (startOne && !startJob(threads) && threads.empty()) {
      // No thread could start (a limit on threads or memory): this one scores the pair.
      lock.lock();
      scoreNext(lock, ownRecords);
    }
  }
  {
    const std::lock_guard lock(mutex_);
    inputEnded_ = true;
  }
  workReady_.notify_all();
  for (std::thread& thread : threads) {
    thread.join();
  }
  keep(ownRecords);
  if (progress_ != nullptr) {
    showProgress(true);
  }
  if (stopped_) {
    outcome.error = kCouldNotWriteResult;
    outcome.errorLine = 0;
  }
  outcome.belowThreshold = belowThreshold_;
  outcome.summary = std::move(summary_);
}

bool Pool::startJob(std::vector<std::thread>& threads) {
  try {
    threads.emplace_back([this] { work(); });
    return true;
  } catch (const std::exception&) {  // std::system_error, or no memory for the list of threads
    return false;
  }
}

void Pool::keep(KeptRecords& records) {
  if (kept_ == nullptr || (!records.test && !records.reference)) {
    return;
  }
  const std::lock_guard lock(mutex_);
  try {
    kept_->push_back(std::move(records));
  } catch (const std::bad_alloc&) {
    // Released here instead: only slower.
  }
}

void Pool::scoreNext(std::unique_lock<std::mutex>& lock, KeptRecords& records) {
  Slot& slot = window_[taken_++ % window_.size()];
  lock.unlock();
  slot.result = scorePair(slot.test.c_str(), slot.reference.c_str(), records);
  lock.lock();
  slot.done = true;
  if (!writing_) {
    writing_ = true;
    writeDone(lock);
    writing_ = false;
  }
}

void Pool::work() {
  KeptRecords records;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    workReady_.wait(lock, [&] { return stopped_ || taken_ < read_ || inputEnded_; });
    --idle_;
    if (stopped_ || taken_ == read_) {
      lock.unlock();
      keep(records);
      return;
    }
    scoreNext(lock, records);
  }
}

void Pool::writeDone(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    bool wrote = false;
    while (!stopped_ && written_ < read_ && window_[written_ % window_.size()].done) {
      Slot& slot = window_[written_ % window_.size()];
      lock.unlock();
      record_.clear();
      appendPairRecord(record_, options_.format, slot.test, slot.reference, slot.result);
      const bool ok = std::fwrite(record_.data(), 1, record_.size(), out_) == record_.size();
      summary_.add(slot.test, slot.reference, slot.result);
      if (slot.result.error == nullptr && options_.hasThreshold &&
          slot.result.psnr < options_.failBelow) {
        belowThreshold_ = true;
      }
      lock.lock();
      slot.done = false;
      ++written_;
      wrote = true;
      if (!ok) {
        stopped_ = true;
      }
      spaceFree_.notify_one();
    }
    if (!wrote || stopped_) {
      break;
    }
    // One flush per run of finished records: streamed, without a write per record.
    lock.unlock();
    const bool flushed = std::fflush(out_) == 0;
    if (progress_ != nullptr) {
      showProgress(false);
    }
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

void Pool::showProgress(bool last) {
  const auto now = std::chrono::steady_clock::now();
  if (!last && now - lastProgress_ < std::chrono::milliseconds(200)) {
    return;
  }
  lastProgress_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::uint64_t done = summary_.values.scored() + summary_.values.failed();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  if (total_ > 0) {
    std::fprintf(progress_, "\r%llu of %llu pairs, %.0f pairs/s",
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 rate);
  } else {
    std::fprintf(progress_, "\r%llu pairs, %.0f pairs/s", static_cast<unsigned long long>(done),
                 rate);
  }
  std::fputs(last ? "\n" : "", progress_);
  std::fflush(progress_);
}

}  // namespace

BatchOutcome runBatch(const BatchOptions& options, unsigned jobs, std::FILE* list, std::FILE* out,
                      std::FILE* progress, std::uint64_t total, std::vector<KeptRecords>* kept) {
  BatchOutcome outcome;
  const std::string header = pairRecordHeader(options.format);
  if (std::fwrite(header.data(), 1, header.size(), out) != header.size()) {
    outcome.error = kCouldNotWriteResult;
    return outcome;
  }
  PairReader reader(list, options.nulSeparated);
  Pool pool(options, jobs, out, progress, total, kept);
  pool.run(reader, jobs, outcome);
  // Checked whatever ended the run: a record not written outranks a malformed line.
  if (std::fflush(out) != 0) {
    outcome.error = kCouldNotWriteResult;
    outcome.errorLine = 0;
  }
  return outcome;
}

int exitStatus(const BatchOutcome& outcome) {
  if (outcome.error == kCouldNotWriteResult ||
      outcome.error == batch_messages::kCouldNotWriteSummary) {
    return kExitCouldNotWrite;
  }
  if (outcome.error != nullptr) {
    return kExitUsage;
  }
  if (outcome.summary.values.failed() > 0) {
    return kExitSomeFailed;
  }
  return outcome.belowThreshold ? kExitBelowThreshold : 0;
}
