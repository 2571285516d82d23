#include "batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "MappedFiles.h"
#include "PGM.h"
#include "PGMMessages.h"
#include "computePSNR.h"
#include "orderedPool.h"
#include "pairList.h"
#include "platform.h"
#include "threadedSum.h"

namespace {

// The pairs every job of the process is scoring, for a read whose open found no descriptor
// left: it waits until another pair is done, which gives back what it held (its files, its
// records, and what its sum opened), and tries again.
class DescriptorWait {
 public:
  // While a pair is scored.
  void pairBegins() {
    const std::lock_guard lock(mutex_);
    ++running_;
  }
  void pairEnds() {
    {
      const std::lock_guard lock(mutex_);
      --running_;
      ++done_;
    }
    changed_.notify_all();
  }

  // Reads the file as PGM::readPGM does; an open that found no descriptor is made again each
  // time another pair is done, and once more when no other is being scored.
  const char* read(std::unique_ptr<PGM>& slot, const char* path, PGMReading reading,
                   int& openReason) {
    for (bool triedAlone = false;;) {
      std::uint64_t doneBefore = 0;
      {
        const std::lock_guard lock(mutex_);
        doneBefore = done_;
      }
      const char* error = PGM::readPGM(slot, path, reading, openReason);
      if (error != pgm_messages::kCouldNotOpen || !platform::isOutOfDescriptors(openReason)) {
        return error;
      }
      std::unique_lock lock(mutex_);
      --running_;  // waiting, this pair holds nothing another could wait for
      changed_.notify_all();
      changed_.wait(lock, [&] { return done_ != doneBefore || running_ == 0; });
      ++running_;
      if (done_ != doneBefore) {
        triedAlone = false;
      } else if (triedAlone) {
        return error;  // no other pair is scored to give one back
      } else {
        triedAlone = true;
      }
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned running_ = 0;    // pairs being scored, and not waiting here
  std::uint64_t done_ = 0;  // pairs done
};

DescriptorWait descriptorWait;

}  // namespace

PairResult scorePair(const char* test, const char* reference) {
  KeptRecords records;
  return scorePair(test, reference, records);
}

PairResult scorePair(const char* test, const char* reference, KeptRecords& kept) {
  return scorePair(test, reference, PGMReading::mapLargeFiles, kept);
}

PairResult scorePair(const char* test, const char* reference, PGMReading reading,
                     KeptRecords& kept) {
  struct InFlight {
    InFlight() { descriptorWait.pairBegins(); }
    ~InFlight() { descriptorWait.pairEnds(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } inFlight;
  PairResult result;
  kept = KeptRecords{};
  std::unique_ptr<PGM>& testImage = kept.test;
  std::unique_ptr<PGM>& refImage = kept.reference;
  if ((result.error = descriptorWait.read(testImage, test, reading, result.openErrno)) != nullptr) {
    result.culprit = Culprit::test;
    return result;
  }
  if ((result.error = descriptorWait.read(refImage, reference, reading, result.openErrno)) !=
      nullptr) {
    result.culprit = Culprit::reference;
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

namespace {

// A job reads and sums with little stack; a small one keeps many jobs within an address-space
// limit.
constexpr std::size_t kJobStack = std::size_t{4} << 20;

unsigned jobsFor(unsigned asked) {
  return asked != 0 ? asked : allowedCpuCount();
}

struct PairsToScore {
  const std::vector<std::pair<std::string, std::string>>* pairs;
  std::vector<PairResult>* results;
  bool (*interrupted)(void*);
  void* context;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
};

// Takes the next pair until none is left or the caller's host says stop; only the calling thread
// (`caller`) asks the host, which runs its signal handlers there.
void scoreEachNext(PairsToScore& work, bool caller) {
  for (std::size_t i; !work.stopped && (i = work.next.fetch_add(1)) < work.pairs->size();) {
    for (;;) {
      PairResult& result = (*work.results)[i];
      result = scorePair((*work.pairs)[i].first.c_str(), (*work.pairs)[i].second.c_str());
      if (!openInterrupted(result)) {
        break;
      }
      if (caller && work.interrupted != nullptr && !work.interrupted(work.context)) {
        work.stopped = true;
        break;
      }
    }
  }
}

void scoreOnStartedThread(void* argument) {
  scoreEachNext(*static_cast<PairsToScore*>(argument), false);
}

}  // namespace

bool openInterrupted(const PairResult& result) {
  return result.error == pgm_messages::kCouldNotOpen && platform::isInterrupted(result.openErrno);
}

ScoredPairs scorePairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::vector<PairResult>& results, unsigned jobs, bool (*interrupted)(void*),
                       void* context) {
  PairsToScore work{&pairs, &results, interrupted, context};
  const std::size_t others =
      std::min<std::size_t>(jobsFor(jobs), std::max<std::size_t>(pairs.size(), 1)) - 1;
  std::unique_ptr<platform::Thread[]> threads(new (std::nothrow) platform::Thread[others]);
  std::size_t started = 0;
  while (threads && started < others &&
         platform::startThread(threads[started], scoreOnStartedThread, &work, kJobStack)) {
    ++started;
  }
  scoreEachNext(work, true);
  for (std::size_t i = 0; i < started; ++i) {
    platform::joinThread(threads[i]);
  }
  return {static_cast<unsigned>(started), !work.stopped};
}

namespace {

struct Slot {
  std::string test;
  std::string reference;
  PairResult result;
};

// "3 of 10 pairs", "1 pair": the noun agrees with the last number.
void printProgress(std::FILE* out, std::uint64_t done, std::uint64_t total, double rate,
                   bool last) {
  const std::uint64_t counted = total > 0 ? total : done;
  if (total > 0) {
    std::fprintf(out, "\r%llu of %llu %s, %.0f pairs/s", static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total), counted == 1 ? "pair" : "pairs", rate);
  } else {
    std::fprintf(out, "\r%llu %s, %.0f pairs/s", static_cast<unsigned long long>(done),
                 counted == 1 ? "pair" : "pairs", rate);
  }
  std::fputs(last ? "\n" : "", out);
  std::fflush(out);
}

// psnr-batch's pairs on the ordered pool: read from the list into the ring, scored by the jobs,
// their records written in input order.
class Pool {
 public:
  // Throws std::bad_alloc when the window cannot be had.
  Pool(const BatchOptions& options, std::FILE* out, std::FILE* progress, std::uint64_t total,
       std::vector<KeptRecords>* kept)
      : options_(options),
        jobs_(std::clamp(jobsFor(options.jobs), 1u, kMaxJobs)),
        kept_(kept),
        out_(out),
        progress_(progress),
        total_(total),
        window_(std::size_t{4} * jobs_),
        records_(jobs_ + 1),
        start_(std::chrono::steady_clock::now()),
        lastProgress_(start_) {}

  // Reads the list into the window, scores it on up to jobs_ threads and writes the records.
  void run(PairReader& reader, BatchOutcome& outcome);

 private:
  static void score(void* pool, unsigned job, std::uint64_t item, unsigned) {
    auto& self = *static_cast<Pool*>(pool);
    Slot& slot = self.window_[item % self.window_.size()];
    slot.result = scorePair(slot.test.c_str(), slot.reference.c_str(), self.records_[job]);
  }
  static bool write(void* pool, std::uint64_t item) {
    auto& self = *static_cast<Pool*>(pool);
    return self.writeRecord(self.window_[item % self.window_.size()]);
  }
  static bool flush(void* pool) {
    auto& self = *static_cast<Pool*>(pool);
    const bool flushed = std::fflush(self.out_) == 0;
    if (self.progress_ != nullptr) {
      self.showProgress(false);
    }
    return flushed;
  }
  // Moves a job's last records to kept_, or releases them when there is no kept_.
  static void keep(void* pool, unsigned job);
  // Writes the record of a done slot and counts it; false when it could not be written.
  bool writeRecord(const Slot& slot);
  void showProgress(bool last);

  const BatchOptions& options_;
  const unsigned jobs_;
  std::vector<KeptRecords>* kept_;  // where the jobs leave their last records; null: released
  std::FILE* out_;
  std::FILE* progress_;
  std::uint64_t total_;
  std::vector<Slot> window_;
  std::vector<KeptRecords> records_;  // each job's, the calling thread's first
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastProgress_;
  std::mutex keptMutex_;
  std::uint64_t below_ = 0;
  std::vector<std::string> firstBelow_;
  BatchSummary summary_;
  std::string record_;
};

void Pool::run(PairReader& reader, BatchOutcome& outcome) {
  OrderedWork work;
  work.context = this;
  work.score = score;
  work.write = write;
  work.flush = flush;
  work.jobEnds = keep;
  OrderedPool pool(window_.size(), jobs_, kJobStack, work);
  std::string test;
  std::string reference;
  for (;;) {
    const PairReader::Next next = reader.next(test, reference);
    if (next != PairReader::Next::pair) {
      if (next == PairReader::Next::failed) {
        outcome.listError = reader.error();
        outcome.errorLine = reader.line();
      }
      break;
    }
    std::uint64_t item = 0;
    if (!pool.nextSlot(item)) {
      break;
    }
    Slot& slot = window_[item % window_.size()];
    slot.test.swap(test);
    slot.reference.swap(reference);
    pool.post();
  }
  pool.finish();
  if (progress_ != nullptr) {
    showProgress(true);
  }
  outcome.recordsUnwritten = pool.stopped();
  outcome.below = below_;
  outcome.firstBelow = std::move(firstBelow_);
  outcome.jobsStarted = pool.threadsStarted();
  outcome.summary = std::move(summary_);
}

void Pool::keep(void* pool, unsigned job) {
  auto& self = *static_cast<Pool*>(pool);
  KeptRecords& records = self.records_[job];
  if (self.kept_ == nullptr || (!records.test && !records.reference)) {
    records = KeptRecords{};
    return;
  }
  const std::lock_guard lock(self.keptMutex_);
  try {
    self.kept_->push_back(std::move(records));
  } catch (const std::bad_alloc&) {
    // Released here instead: only slower.
  }
}

bool Pool::writeRecord(const Slot& slot) {
  try {
    record_.clear();
    appendPairRecord(record_, options_.format, slot.test, slot.reference, slot.result);
    if (std::fwrite(record_.data(), 1, record_.size(), out_) != record_.size()) {
      return false;
    }
    summary_.add(slot.test, slot.reference, slot.result);
  } catch (const std::bad_alloc&) {
    return false;  // no memory for the record or its place in the summary
  }
  // Equal is not below.
  if (slot.result.error == nullptr && options_.hasThreshold &&
      slot.result.psnr < options_.failBelow) {
    if (++below_ <= kBelowNamed) {
      try {
        firstBelow_.push_back(record_);
      } catch (const std::bad_alloc&) {
        // Counted, not named.
      }
    }
  }
  return true;
}

void Pool::showProgress(bool last) {
  const auto now = std::chrono::steady_clock::now();
  if (!last && now - lastProgress_ < std::chrono::milliseconds(200)) {
    return;
  }
  lastProgress_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const std::uint64_t done = summary_.values.scored() + summary_.values.failed();
  printProgress(progress_, done, total_, seconds > 0 ? static_cast<double>(done) / seconds : 0,
                last);
}

}  // namespace

BatchOutcome runBatch(const BatchOptions& options, PairReader& list, std::FILE* out,
                      std::FILE* progress, std::uint64_t total, std::vector<KeptRecords>* kept) {
  BatchOutcome outcome;
  try {
    const std::string header = pairRecordHeader(options.format);
    if (std::fwrite(header.data(), 1, header.size(), out) != header.size()) {
      outcome.recordsUnwritten = true;
      return outcome;
    }
    Pool pool(options, out, progress, total, kept);
    pool.run(list, outcome);
  } catch (const std::bad_alloc&) {
    outcome.listError = batch_messages::kListOutOfMemory;  // no window for the list's pairs
  }
  // Checked whatever ended the run: a record not written outranks a malformed line.
  if (!outcome.recordsUnwritten && std::fflush(out) != 0) {
    outcome.recordsUnwritten = true;
  }
  return outcome;
}

int exitStatus(const BatchOutcome& outcome) {
  if (outcome.recordsUnwritten || outcome.summaryUnwritten) {
    return kExitCouldNotWrite;
  }
  if (outcome.listError != nullptr) {
    return kExitUsage;
  }
  if (outcome.summary.values.failed() > 0) {
    return kExitSomeFailed;
  }
  return outcome.below > 0 ? kExitBelowThreshold : 0;
}
