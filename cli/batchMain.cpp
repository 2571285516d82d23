#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "MappedFiles.h"
#include "batch.h"
#include "pairList.h"
#include "platform.h"

namespace {

// "ERROR: " and the message, after the line it names, with what it is about and why after it.
void printError(const char* error, std::uint64_t line = 0, const char* about = nullptr,
                const char* why = nullptr) {
  std::fputs("ERROR: ", stderr);
  if (line != 0) {
    std::fprintf(stderr, "line %llu: ", static_cast<unsigned long long>(line));
  }
  std::fputs(error, stderr);
  for (const char* more : {about, why}) {
    if (more != nullptr) {
      std::fprintf(stderr, ": %s", more);
    }
  }
  std::fputc('\n', stderr);
}

// Null when --summary may be written, or why not: it must not be the regular file that standard
// output or the list is, which opening it would empty before a record is read back.
const char* summaryClash(const char* summaryFile, int listFd) {
  platform::FileIdentity summary;
  if (summaryFile == nullptr || !platform::identityOfPath(summaryFile, summary) ||
      !summary.regular) {
    return nullptr;
  }
  platform::FileIdentity other;
  if (platform::identityOf(1, other) && other == summary) {
    return batch_messages::kSummaryIsOutput;
  }
  if (platform::identityOf(listFd, other) && other == summary) {
    return batch_messages::kSummaryIsList;
  }
  return nullptr;
}

// How many pairs fell below --fail-below, and the records of the first few.
void printBelow(const BatchOptions& options, const BatchOutcome& outcome) {
  const auto count = static_cast<unsigned long long>(outcome.below);
  std::fprintf(stderr, "ERROR: %llu %s below --fail-below %s", count, count == 1 ? "pair" : "pairs",
               options.failBelowText);
  if (outcome.firstBelow.size() < outcome.below) {
    std::fprintf(stderr, ", the first %llu",
                 static_cast<unsigned long long>(outcome.firstBelow.size()));
  }
  std::fputs(":\n", stderr);
  for (const std::string& record : outcome.firstBelow) {
    std::fwrite(record.data(), 1, record.size(), stderr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  platform::utf8Arguments(argc, argv, argc, argv);
  // As in psnr: a file cut short during the run reads as zeros and fails its pair, not the run.
  guardMappedFiles();
  BatchOptions options;
  if (const char* error = parseBatchOptions(argc, argv, options)) {
    printError(error, 0, options.refused);
    return kExitUsage;
  }
  if (options.help || options.version) {
    if (options.help) {
      printBatchUsage(stdout);
    } else {
      std::fputs("psnr-batch " PSNR_VERSION "\n", stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : kExitCouldNotWrite;
  }
  const bool fromStdin = options.listFile == nullptr || std::string(options.listFile) == "-";
  std::FILE* listFile = fromStdin ? nullptr : platform::openForReading(options.listFile);
  if (!fromStdin && listFile == nullptr) {
    printError(batch_messages::kCouldNotOpenList, 0, options.listFile, platform::lastFailure());
    return kExitUsage;
  }
  const int listFd = fromStdin ? 0 : platform::descriptorOf(listFile);
  if (const char* clash = summaryClash(options.summaryFile, listFd)) {
    printError(clash, 0, options.summaryFile);
    return kExitUsage;
  }
  platform::FileIdentity list;
  const bool regular = !fromStdin && platform::identityOf(listFd, list) && list.regular;
  // Never in a pipe or a CI log unless asked for; the total only when the list can be read twice.
  const bool progress = options.progress || platform::isTerminal(2);
  const std::uint64_t total = progress && regular ? countPairs(listFd, options.nulSeparated) : 0;
  if (fromStdin && platform::isTerminal(0)) {
    std::fputs(
        "psnr-batch: reading pairs from standard input, a line TEST<TAB>REF each, until "
        "its end\n",
        stderr);
  }
  PairReader reader(listFd, options.nulSeparated, regular);
  // The last records of each job are left to the exit, as psnr leaves its pair's; held from
  // static storage, so that they are still reachable there.
  static std::vector<KeptRecords>* const kept = new (std::nothrow) std::vector<KeptRecords>;
  BatchOutcome outcome =
      runBatch(options, reader, stdout, progress ? stderr : nullptr, total, kept);
  if (outcome.recordsUnwritten) {
    printError(kCouldNotWriteResult);
    return kExitCouldNotWrite;
  }
  if (outcome.listError != nullptr) {
    printError(outcome.listError, outcome.errorLine);
  }
  // The summary of what was scored, also after a malformed line.
  std::FILE* summaryOut =
      options.summaryFile != nullptr ? platform::openForWriting(options.summaryFile) : stderr;
  bool written = summaryOut != nullptr;
  try {
    const std::string summary = batchSummaryText(options.format, outcome.summary);
    written = written &&
              std::fwrite(summary.data(), 1, summary.size(), summaryOut) == summary.size() &&
              std::fflush(summaryOut) == 0;
  } catch (const std::bad_alloc&) {
    written = false;
  }
  if (summaryOut != nullptr && summaryOut != stderr && std::fclose(summaryOut) != 0) {
    written = false;
  }
  if (!written) {
    outcome.summaryUnwritten = true;
    printError(batch_messages::kCouldNotWriteSummary);
  }
  if (outcome.below > 0) {
    printBelow(options, outcome);
  }
  return exitStatus(outcome);
}
