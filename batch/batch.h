#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PGM.h"
#include "options.h"
#include "pairList.h"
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

// The one way to score a pair as psnr does, for every program and the module, which differ only
// in `reading` and in what they make of the result: the test file read first, the reference file
// only if the test file gave a record, then the size check (Culprit::sizes, with both shapes),
// then the exact sum with the check that both files held still, blamed on the test file first.
// An open that finds no descriptor left (EMFILE, ENFILE) waits until another read of the process
// closes its file and is made again, so that jobs that outgrow a descriptor limit never blame a
// file that is there; it gives "Could not open file" only when no other read is under way to
// give one back. The records stay in `kept` (those there before are released first).
PairResult scorePair(const char* test, const char* reference, PGMReading reading,
                     KeptRecords& kept);

// True when a signal interrupted the open of one of the pair's files (a FIFO waiting for its
// writer): nothing of the pair was read, and it can be scored again.
bool openInterrupted(const PairResult& result);

struct ScoredPairs {
  unsigned threadsStarted = 0;  // beside the calling one, which is the first job
  bool finished = true;         // false: `interrupted` said stop, and pairs were left unbegun
};

// Scores every pair on up to `jobs` threads (0: allowedCpuCount()), each pair on the next free
// one, into results[i], which the caller sized as pairs. Never throws: threads that cannot start
// leave their pairs to those that did; never more threads than pairs. A pair whose open was
// interrupted is scored again: on a started thread at once, on the calling thread once
// `interrupted(context)` has returned true (a host runs its signal handlers there). When it
// returns false, no further pair is begun, the pairs begun are finished, and the pairs never begun
// keep their results as they were.
ScoredPairs scorePairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                       std::vector<PairResult>& results, unsigned jobs,
                       bool (*interrupted)(void* context) = nullptr, void* context = nullptr);

// How many of the pairs below --fail-below an outcome names.
inline constexpr std::size_t kBelowNamed = 3;

struct BatchOutcome {
  const char* listError = nullptr;      // the list could not be read, or a line of it is malformed
  std::uint64_t errorLine = 0;          // the malformed line's number; 0 when no line is at fault
  bool recordsUnwritten = false;        // a record could not be written
  bool summaryUnwritten = false;        // set by the program that writes the summary
  std::uint64_t below = 0;              // scored pairs below --fail-below
  std::vector<std::string> firstBelow;  // the records of the first kBelowNamed of them
  unsigned jobsStarted = 0;             // threads started to score pairs
  BatchSummary summary;
};

// Reads pairs from `list`, scores up to options.jobs of them at once (0: allowedCpuCount()) and
// writes a record for each to `out` in input order, each as soon as it and all before it are
// done. A job starts only when a pair waits and no job is free. Holds at most a window of 4
// pairs per job, whatever the list's length. With `progress` non-null, a line there at most
// every 0.2 s; `total` is the pairs in the list, 0 when unknown. A malformed line ends the
// reading: the pairs before it are still scored and written. Never throws.
// With `kept` non-null, each job's last records are moved there, not released: a program can
// leave them to its exit, which drops a mapping without the TLB flush that munmap needs on every
// CPU a thread ran on.
BatchOutcome runBatch(const BatchOptions& options, PairReader& list, std::FILE* out,
                      std::FILE* progress, std::uint64_t total,
                      std::vector<KeptRecords>* kept = nullptr);

// The exit status for the outcome: 0, or the first that applies of kExitCouldNotWrite,
// kExitUsage, kExitSomeFailed and kExitBelowThreshold.
int exitStatus(const BatchOutcome& outcome);
