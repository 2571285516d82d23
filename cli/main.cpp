#include <cstdio>

#include "MappedFiles.h"
#include "commandLine.h"
#include "platform.h"

int main(int argc, char** argv) {
  // The same bytes on every system (no CR before LF), and file names in UTF-8 (on Windows, from
  // the wide command line).
  platform::useBinaryStandardStreams();
  platform::utf8Arguments(argc, argv, argc, argv);
  // The inputs are read in place; a file cut short during the run then reads as zeros and the
  // run ends as a read that came up short, instead of by SIGBUS (on Windows, by an in-page error).
  guardMappedFiles();
  if (const char* error = runCommandLine(argc, argv)) {
    std::fprintf(stderr, "ERROR: %s\n", error);
    return 1;
  }
  return 0;
}
