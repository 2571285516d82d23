/*
 * Builds one page from several recorded runs and writes it to standard output. The options name
 * the runs, which are opened and read one after another into a vector; the first that fails ends
 * the program before any of the page is written. The outer function sets up streams and arguments
 * first, and turns a failed allocation during the work into an exit status.
 */
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "page.h"
#include "platform.h"
#include "reportOptions.h"

namespace {

int usageError(const char* error, const std::string& file, std::uint64_t line) {
  if (file.empty()) {
    std::fprintf(stderr, "ERROR: %s\n", error);
  } else if (line == 0) {
    std::fprintf(stderr, "ERROR: %s: %s\n", file.c_str(), error);
  } else {
    std::fprintf(stderr, "ERROR: %s: line %llu: %s\n", file.c_str(),
                 static_cast<unsigned long long>(line), error);
  }
  return report::kExitUsage;
}

int run(int argc, char** argv) {
  namespace msg = report::report_messages;
  report::ReportOptions options;
  if (const char* error = report::parseReportOptions(argc, argv, options)) {
    return usageError(error, "", 0);
  }
  if (options.help) {
    report::printReportUsage(stdout);
    return std::fflush(stdout) == 0 ? 0 : report::kExitCouldNotWrite;
  }
  if (options.version) {
    std::fputs("psnr-report " PSNR_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : report::kExitCouldNotWrite;
  }
  std::vector<report::Run> runs(options.runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::string& path = options.runs[i].path;
    const std::string name = path == "-" ? "standard input" : path;
    std::FILE* file = path == "-" ? stdin : platform::openForReading(path.c_str());
    if (file == nullptr) {
      return usageError(msg::kCouldNotOpen, name, 0);
    }
    runs[i].label = options.runs[i].label;
    std::uint64_t line = 0;
    const char* error = report::readRun(file, options.read, runs[i], line);
    // The close comes before the test of error, so the file is closed also after a failed read,
    // whose own message is kept. A failed close belongs to no line, hence the 0.
    if (file != stdin && std::fclose(file) != 0 && error == nullptr) {
      error = msg::kCouldNotRead;
      line = 0;
    }
    if (error != nullptr) {
      return usageError(error, name, line);
    }
  }
  const std::string page = report::page(runs, {.title = options.title, .peak = options.read.peak});
  if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "ERROR: %s\n", msg::kCouldNotWrite);
    return report::kExitCouldNotWrite;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::useBinaryStandardStreams();
  platform::utf8Arguments(argc, argv, argc, argv);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "ERROR: %s\n", report::report_messages::kOutOfMemory);
    return report::kExitUsage;
  }
}
