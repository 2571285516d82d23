/*
 * Turns the command line into ReportOptions in one pass from left to right. Each file named
 * becomes a run, taking the label given just before it or one made from its path. The first faulty
 * argument ends the parse with its message, and what only the whole line can show, a label left
 * over or no run at all, is checked last.
 */
#include "reportOptions.h"

#include <cstring>

#include "numbers.h"

namespace report {

namespace msg = report_messages;

std::string defaultLabel(const std::string& path) {
  if (path == "-") {
    return "standard input";
  }
  const std::size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.tsv" gives "a.b". A leading dot is no extension, so ".tsv"
  // stays whole.
  if (dot != std::string::npos && dot > 0) {
    name.erase(dot);
  }
  // A path ending in a slash leaves no name, so the path itself serves.
  return name.empty() ? path : name;
}

const char* parseReportOptions(int argc, char** argv, ReportOptions& options) {
  const char* label = nullptr;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" counts as a file, and so does everything after "--".
    const bool option = !optionsEnded && arg[0] == '-' && arg[1] != '\0';
    if (!option) {
      options.runs.push_back({arg, label != nullptr ? label : defaultLabel(arg)});
      // A label serves one run only. Of two labels in a row the later one wins.
      label = nullptr;
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      options.help = true;
      continue;
    }
    if (std::strcmp(arg, "--version") == 0) {
      options.version = true;
      continue;
    }
    const bool takesValue = std::strcmp(arg, "--label") == 0 || std::strcmp(arg, "--peak") == 0 ||
                            std::strcmp(arg, "--format") == 0 || std::strcmp(arg, "--title") == 0;
    if (!takesValue) {
      return msg::kUnknownOption;
    }
    if (i + 1 >= argc) {
      return msg::kMissingValue;
    }
    // Taken as it is, even when it begins with a dash.
    const char* value = argv[++i];
    if (std::strcmp(arg, "--label") == 0) {
      label = value;
    } else if (std::strcmp(arg, "--title") == 0) {
      options.title = value;
    } else if (std::strcmp(arg, "--format") == 0) {
      const std::string_view format = value;
      if (format == "tsv") {
        options.read.format = InputFormat::tsv;
      } else if (format == "csv") {
        options.read.format = InputFormat::csv;
      } else if (format == "jsonl") {
        options.read.format = InputFormat::jsonl;
      } else {
        return msg::kBadFormat;
      }
    } else {
      // Only --peak is left here, as other names were turned away above.
      unsigned peak = 0;
      if (!parseWholeNumber(value, 65535, peak)) {
        return msg::kBadPeak;
      }
      options.read.peak = peak;
    }
  }
  // Help and version need no runs, so they come before the checks for them.
  if (options.help || options.version) {
    return nullptr;
  }
  if (label != nullptr) {
    return msg::kLabelLast;
  }
  return options.runs.empty() ? msg::kNoRuns : nullptr;
}

void printReportUsage(std::FILE* out) {
  std::fputs(
      "psnr-report [--label NAME] RECORDS... [--peak N] [--format tsv|csv|jsonl] [--title TEXT]\n"
      "psnr-report --help | --version\n"
      "\n"
      "\tRECORDS - the records of a run of psnr-batch or psnr-video (tsv, csv or jsonl;\n"
      "\t          - for standard input), one file per run\n"
      "\t--label NAME   the next run's name (default: its file's name without extension)\n"
      "\t--peak N       the peak psnr-video records were scored with (default 255)\n"
      "\t--format F     read every run as F (default: told from its first record)\n"
      "\t--title TEXT   the page's title\n"
      "\n"
      "Writes one self-contained HTML page to standard output.\n",
      out);
}

}  // namespace report
