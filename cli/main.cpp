#include <cstdio>

#include "MappedFiles.h"
#include "commandLine.h"

int main(int argc, char** argv) {
  // The inputs are read in place; a file cut short during the run then reads as zeros and the
  // run ends as a read that came up short, instead of by SIGBUS.
  guardMappedFiles();
  if (const char* error = runCommandLine(argc, argv)) {
    std::fprintf(stderr, "ERROR: %s\n", error);
    return 1;
  }
  return 0;
}
