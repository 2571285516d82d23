#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PGM.h"
#include "options.h"
#include "pairRecord.h"

// Scores one pair as psnr does: the test file read first, the reference file only if the test
// file gave a record, then the size check, then the value with the check that both files held
// still. Files under SampleBuffer::kMappedFrom are read into memory rather than mapped: many
// jobs of one process then never wait on each other's unmapping. Never throws.
PairResult scorePair(const char* test, const char* reference);

// A pair's records, kept after its score: the next pair's replace them, so their release is paid
// while scoring goes on, and the last ones can be left to the process's exit.
struct KeptRecords {
  std::unique_ptr<PGM> test;
  std::unique_ptr<PGM> reference;
};

// scorePair, the records kept in `kept` (those there before are released).
PairResult scorePair(const char* test, const char* reference, KeptRecords& kept);

// True when a signal interrupted the open of one of the pair's files (a FIFO waiting for its
// writer): nothing of the pair was read, and it can be scored again.
bool openInterrupted(const PairResult& result);

// Scores every pair on up to `jobs` threads, each pair on the next free one, into results[i],
// which the caller sized as pairs. Never throws: threads that cannot start leave their pairs to
// those that did. A pair whose open was interrupted is scored again: on a started thread at
// once, on the calling thread once `interrupted(context)` has returned true (a host runs its
// signal handlers there). When it returns false, no further pair is begun, the pairs begun are
// finished, and scorePairs returns false; the pairs never begun keep their results as they were.
bool scorePairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                std::vector<PairResult>& results, unsigned jobs,
                bool (*interrupted)(void* context) = nullptr, void* context = nullptr);

struct BatchOutcome {
  const char* error = nullptr;  // a usage error or a write error of batch_messages
  std::uint64_t errorLine = 0;  // the malformed line's number, when that is the error
  bool belowThreshold = false;
  BatchSummary summary;
};

// Reads pairs from `list`, scores up to `jobs` of them at once and writes a record for each to
// `out` in input order, each as soon as it and all before it are done. Holds at most a window
// of 4 pairs per job, whatever the list's length. With `progress` non-null, a line there at
// most every 0.2 s; `total` is the pairs in the list, 0 when unknown. A malformed line ends the
// reading: the pairs before it are still scored and written.
// With `kept` non-null, each job's last records are moved there, not released: a program can
// leave them to its exit, which drops a mapping without the TLB flush that munmap needs on every
// CPU a thread ran on (two 256 MiB mappings: 15 ms).
BatchOutcome runBatch(const BatchOptions& options, unsigned jobs, std::FILE* list, std::FILE* out,
                      std::FILE* progress, std::uint64_t total,
                      std::vector<KeptRecords>* kept = nullptr);

// The exit status for the outcome: 0, or the first that applies of kExitCouldNotWrite,
// kExitUsage, kExitSomeFailed and kExitBelowThreshold.
int exitStatus(const BatchOutcome& outcome);
