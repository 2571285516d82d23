#include <cstdio>

#include "commandLine.h"

int main(int argc, char** argv) {
  if (const char* error = runCommandLine(argc, argv)) {
    std::fprintf(stderr, "ERROR: %s\n", error);
    return 1;
  }
  return 0;
}
