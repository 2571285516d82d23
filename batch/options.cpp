/*
 * Reads the command line of psnr-batch into BatchOptions, one argument per turn of a loop, and
 * prints the usage text. Options with a value go through optionValue, which accepts both spellings
 * and moves the loop's index past a separate value. The first error ends the parsing, with
 * `refused` left on the argument to blame.
 */
#include "options.h"

#include <cstring>

const char* optionValue(int argc, char** argv, int& i, const char* name, bool& missing) {
  const std::size_t length = std::strlen(name);
  const char* arg = argv[i];
  if (std::strncmp(arg, name, length) != 0) {
    return nullptr;
  }
  // "--jobs=" gives an empty string, not null: the option counts as present and its value is left
  // to the caller to judge.
  if (arg[length] == '=') {
    return arg + length + 1;
  }
  // A longer word that merely starts with the name, such as "--jobsx", is not this option.
  if (arg[length] != '\0') {
    return nullptr;
  }
  if (i + 1 >= argc) {
    missing = true;
    return nullptr;
  }
  // The next argument is taken whatever it looks like, so "--fail-below -3" yields "-3".
  return argv[++i];
}

bool parseRecordFormat(const char* text, RecordFormat& format) {
  if (std::strcmp(text, "tsv") == 0) {
    format = RecordFormat::tsv;
  } else if (std::strcmp(text, "csv") == 0) {
    format = RecordFormat::csv;
  } else if (std::strcmp(text, "jsonl") == 0) {
    format = RecordFormat::jsonl;
  } else {
    return false;
  }
  return true;
}

const char* parseBatchOptions(int argc, char** argv, BatchOptions& options) {
  using namespace batch_messages;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Set before any check, so that each error return already names its argument; the branches
    // that reject a value narrow it to that value.
    options.refused = arg;
    // A lone "-" is a list name, and after "--" so is everything else, even a name starting with a
    // dash.
    if (optionsEnded || arg[0] != '-' || std::strcmp(arg, "-") == 0) {
      if (options.listFile != nullptr) {
        return kTwoLists;
      }
      options.listFile = arg;
      continue;
    }
    bool missing = false;
    if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
    } else if (std::strcmp(arg, "-0") == 0) {
      options.nulSeparated = true;
    } else if (std::strcmp(arg, "--progress") == 0) {
      options.progress = true;
    } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options.help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
      options.version = true;
    } else if (const char* format = optionValue(argc, argv, i, "--format", missing)) {
      if (!parseRecordFormat(format, options.format)) {
        options.refused = format;
        return kBadFormat;
      }
    } else if (const char* jobs = optionValue(argc, argv, i, "--jobs", missing)) {
      options.refused = jobs;
      if (!parseWholeNumber(jobs, kMaxJobs, options.jobs)) {
        return kBadJobs;
      }
    } else if (const char* threshold = optionValue(argc, argv, i, "--fail-below", missing)) {
      options.refused = threshold;
      if (!parseFiniteNumber(threshold, options.failBelow)) {
        return kBadThreshold;
      }
      options.hasThreshold = true;
      // Points into argv, which has to outlive the options.
      options.failBelowText = threshold;
    } else if (const char* summary = optionValue(argc, argv, i, "--summary", missing)) {
      options.summaryFile = summary;
    } else {
      // An option without its value matched its name but returned null, so the chain falls through
      // to here; `missing` tells it from an unknown word.
      return missing ? kMissingValue : kUnknownOption;
    }
  }
  options.refused = nullptr;
  return nullptr;
}

void printBatchUsage(std::FILE* out) {
  std::fputs(
      "psnr-batch [OPTIONS] [LIST]\n\n"
      "\tLIST - lines TEST<TAB>REF (standard input if absent or -)\n\n"
      "\t-0                NUL-separated fields: TEST NUL REF NUL ...\n"
      "\t--format F        tsv (default), csv or jsonl\n"
      "\t--jobs N          pairs scored at once (default: the CPUs this process may use)\n"
      "\t--fail-below DB   exit status 4 if a scored PSNR is below DB\n"
      "\t--summary FILE    write the summary to FILE instead of standard error\n"
      "\t--progress        a progress line on standard error even when it is no terminal\n"
      "\t--version         print the version and exit\n\n",
      out);
}
