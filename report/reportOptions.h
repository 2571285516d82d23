#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "runReader.h"

// The command line of psnr-report.
namespace report {

// The usage errors; main prints them after "ERROR: " and exits with kExitUsage.
namespace report_messages {
inline constexpr char kUnknownOption[] = "unknown option (see psnr-report --help)";
inline constexpr char kMissingValue[] = "an option lacks its value (see psnr-report --help)";
inline constexpr char kBadFormat[] = "--format takes tsv, csv or jsonl";
inline constexpr char kBadPeak[] = "--peak takes a whole number from 1 to 65535";
inline constexpr char kNoRuns[] = "no records named (see psnr-report --help)";
inline constexpr char kLabelLast[] = "--label names the records that follow it, and none do";
inline constexpr char kCouldNotOpen[] = "could not open the records";
inline constexpr char kCouldNotWrite[] = "Could not write the report";
}  // namespace report_messages

inline constexpr int kExitCouldNotWrite = 1;
inline constexpr int kExitUsage = 2;

struct RunFile {
  std::string path;  // "-": standard input
  std::string label;
};

struct ReportOptions {
  std::vector<RunFile> runs;
  ReadOptions read;
  std::string title = "PSNR report";
  bool help = false;
  bool version = false;
};

// Null, or the usage error. argv[0] is the program.
const char* parseReportOptions(int argc, char** argv, ReportOptions& options);

// A run's label when none is given: its file's name without folders and extension.
std::string defaultLabel(const std::string& path);

void printReportUsage(std::FILE* out);

}  // namespace report
