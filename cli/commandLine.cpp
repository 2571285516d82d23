#include "commandLine.h"

#include <cstdio>
#include <new>

#include "batch.h"
#include "computePSNR.h"

void printUsage() {
  std::printf("%s (TestFile) (RefFile)\n\n", "PSNR");
  std::printf("\tTestFile - test image in PGM format\n");
  std::printf("\tRefFile  - reference image in PPM format\n");
  std::printf("\n");
}

const char* runCommandLine(int argc, char** argv) {
  if (argc == 1) {
    printUsage();
    return nullptr;
  }
  if (argc != 3) {
    std::fputs("ERROR: Wrong number of arguments!\n", stderr);
    printUsage();
    return nullptr;
  }
  // Left to the exit, which drops both mappings at once, without the TLB flush that munmap needs
  // on every CPU a thread ran on. A caller that runs again frees the records of the run before.
  static KeptRecords* const kept = new (std::nothrow) KeptRecords;
  KeptRecords own;
  // A failed test image ends the run before the reference file is opened. A file still on disk
  // is read as it is summed, in large pieces. A file cut or rewritten during the sum gave samples
  // that no state of it holds.
  const PairResult result =
      scorePair(argv[1], argv[2], PGMReading::mapResidentFiles, kept != nullptr ? *kept : own);
  if (result.culprit == Culprit::sizes) {
    std::fprintf(stderr, "ERROR: %s\n", kSizesDiffer);
    printUsage();
    return nullptr;
  }
  if (result.error != nullptr) {
    return result.error;
  }
  // The value is the run's whole result: a script that reads status 0 must have it in full.
  if (std::printf("%.4lf", result.psnr) < 0 || std::fflush(stdout) != 0) {
    return kCouldNotWriteResult;
  }
  return nullptr;
}
