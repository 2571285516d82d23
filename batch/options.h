#pragma once

#include <cstdio>

#include "numbers.h"
#include "records.h"

// The usage errors of psnr-batch; main prints them after "ERROR: " and exits with kExitUsage.
namespace batch_messages {

inline constexpr char kUnknownOption[] = "unknown option (see psnr-batch --help)";
inline constexpr char kMissingValue[] = "an option lacks its value (see psnr-batch --help)";
inline constexpr char kBadFormat[] = "--format takes tsv, csv or jsonl";
inline constexpr char kBadJobs[] = "--jobs takes a whole number from 1 to 1024";
inline constexpr char kBadThreshold[] = "--fail-below takes a finite number of dB";
inline constexpr char kTwoLists[] = "at most one list file may be named";
inline constexpr char kCouldNotOpenList[] = "could not open the list";
inline constexpr char kCouldNotReadList[] = "could not read the list";
inline constexpr char kListOutOfMemory[] = "not enough memory to read the list";
inline constexpr char kUtf16List[] =
    "the list is UTF-16: write it as UTF-8 or ASCII (see psnr-batch(1), LIST)";
inline constexpr char kMalformedLine[] =
    "malformed line: it needs a test path, one TAB and a reference path";
inline constexpr char kNulInLine[] =
    "malformed line: it holds a NUL byte (a list of NUL-ended fields needs -0)";
inline constexpr char kLineTooLong[] =
    "malformed line: longer than two of the longest paths this system opens";
inline constexpr char kMalformedNulPair[] =
    "malformed pair: it needs a test path and a reference path, each non-empty and ended by NUL";
inline constexpr char kPathTooLong[] =
    "malformed pair: a path longer than the longest this system opens";
inline constexpr char kSummaryIsOutput[] =
    "--summary names the file that standard output writes to: the records would be lost";
inline constexpr char kSummaryIsList[] = "--summary names the list: it would be overwritten";
inline constexpr char kCouldNotWriteSummary[] = "Could not write the summary";

}  // namespace batch_messages

// Exit statuses of psnr-batch, the first that applies in this order.
inline constexpr int kExitCouldNotWrite = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSomeFailed = 3;
inline constexpr int kExitBelowThreshold = 4;

inline constexpr unsigned kMaxJobs = 1024;

struct BatchOptions {
  RecordFormat format = RecordFormat::tsv;
  bool nulSeparated = false;  // -0: TEST NUL REF NUL, any path works
  unsigned jobs = 0;          // 0: allowedCpuCount()
  bool hasThreshold = false;
  double failBelow = 0;
  const char* failBelowText = nullptr;  // the threshold as given
  bool progress = false;
  bool help = false;
  bool version = false;
  const char* summaryFile = nullptr;  // null: standard error
  const char* listFile = nullptr;     // null or "-": standard input
  const char* refused = nullptr;      // after an error: the argument it is about
};

// The value of "--name VALUE" or "--name=VALUE" at argv[i] (i moves past a separate value);
// null when argv[i] is not --name, with `missing` set when its value is absent.
const char* optionValue(int argc, char** argv, int& i, const char* name, bool& missing);
// tsv, csv or jsonl into `format`; false for anything else.
bool parseRecordFormat(const char* text, RecordFormat& format);

// Null with `options` filled, or one of batch_messages with options.refused naming the argument
// it is about (an option, a value, a second list).
const char* parseBatchOptions(int argc, char** argv, BatchOptions& options);

void printBatchUsage(std::FILE* out);
