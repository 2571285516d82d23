#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "MappedFiles.h"
#include "batch.h"
#include "pairList.h"
#include "platform.h"
#include "threadedSum.h"

namespace {

int usageError(const char* error, std::uint64_t line) {
  if (line != 0) {
    std::fprintf(stderr, "ERROR: line %llu: %s\n", static_cast<unsigned long long>(line), error);
  } else {
    std::fprintf(stderr, "ERROR: %s\n", error);
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  platform::utf8Arguments(argc, argv, argc, argv);
  // As in psnr: a file cut short during the run reads as zeros and fails its pair, not the run.
  guardMappedFiles();
  BatchOptions options;
  if (const char* error = parseBatchOptions(argc, argv, options)) {
    return usageError(error, 0);
  }
  if (options.help) {
    printBatchUsage(stdout);
    return std::fflush(stdout) == 0 ? 0 : kExitCouldNotWrite;
  }
  const bool fromStdin = options.listFile == nullptr || std::string(options.listFile) == "-";
  std::FILE* list = fromStdin ? stdin : platform::openForReading(options.listFile);
  if (list == nullptr) {
    return usageError(batch_messages::kCouldNotOpenList, 0);
  }
  // Never in a pipe or a CI log unless asked for; the total only when the list can be read twice.
  const bool progress = options.progress || platform::isTerminal(2);
  std::error_code ignored;
  const std::uint64_t total =
      progress && !fromStdin && std::filesystem::is_regular_file(options.listFile, ignored)
          ? countPairs(options.listFile, options.nulSeparated)
          : 0;
  const unsigned jobs = options.jobs != 0 ? options.jobs : allowedCpuCount();
  // The last records of each job are left to the exit, as psnr leaves its pair's; held from
  // static storage, so that they are still reachable there.
  static std::vector<KeptRecords>* const kept = new (std::nothrow) std::vector<KeptRecords>;
  BatchOutcome outcome =
      runBatch(options, jobs, list, stdout, progress ? stderr : nullptr, total, kept);
  if (outcome.error == kCouldNotWriteResult) {
    std::fprintf(stderr, "ERROR: %s\n", outcome.error);
    return kExitCouldNotWrite;
  }
  if (outcome.error != nullptr) {
    usageError(outcome.error, outcome.errorLine);
  }
  // The summary of what was scored, also after a malformed line.
  const std::string summary = batchSummaryText(options.format, outcome.summary);
  std::FILE* summaryOut =
      options.summaryFile != nullptr ? platform::openForWriting(options.summaryFile) : stderr;
  const bool written =
      summaryOut != nullptr &&
      std::fwrite(summary.data(), 1, summary.size(), summaryOut) == summary.size() &&
      std::fflush(summaryOut) == 0 && (summaryOut == stderr || std::fclose(summaryOut) == 0);
  if (!written && outcome.error == nullptr) {
    outcome.error = batch_messages::kCouldNotWriteSummary;
    std::fprintf(stderr, "ERROR: %s\n", outcome.error);
  }
  return exitStatus(outcome);
}
