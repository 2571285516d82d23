#include "commandLine.h"

#include <cstdio>
#include <memory>
#include <new>
#include <utility>

#include "PGM.h"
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
  std::unique_ptr<PGM> testImage;
  std::unique_ptr<PGM> refImage;
  // A failed test image ends the run before the reference file is opened. A file still on disk
  // is read as it is summed, in large pieces.
  if (const char* error = PGM::readPGM(testImage, argv[1], PGMReading::mapResidentFiles)) {
    return error;
  }
  if (const char* error = PGM::readPGM(refImage, argv[2], PGMReading::mapResidentFiles)) {
    return error;
  }
  if (testImage->width != refImage->width || testImage->height != refImage->height) {
    std::fprintf(stderr, "ERROR: %s\n", kSizesDiffer);
    printUsage();
    return nullptr;
  }
  // A file cut or rewritten during the sum gave samples that no state of it holds.
  double psnr = 0;
  const PGM* changed = nullptr;
  if (const char* error = computeCheckedPSNR(*refImage, *testImage, psnr, changed)) {
    return error;
  }
  // The value is the run's whole result: a script that reads status 0 must have it in full.
  if (std::printf("%.4lf", psnr) < 0 || std::fflush(stdout) != 0) {
    return kCouldNotWriteResult;
  }
  // Left to the exit, which drops both mappings at once, without the TLB flush that munmap needs
  // on every CPU a thread ran on. A caller that runs again frees the records of the run before.
  static std::unique_ptr<PGM>* const kept = new (std::nothrow) std::unique_ptr<PGM>[2];
  if (kept != nullptr) {
    kept[0] = std::move(testImage);
    kept[1] = std::move(refImage);
  }
  return nullptr;
}
