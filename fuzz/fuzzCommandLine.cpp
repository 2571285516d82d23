// runCommandLine on two files cut from one input at its first "|||". Its result must be what
// reading the two files in order says: the first reader message, or null.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "PGM.h"
#include "commandLine.h"
#include "fuzzInput.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The result and the usage text are of no interest here; keep the fuzzer's log readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) {
    fuzzFailure("cannot silence standard output");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find("|||");
  const std::size_t refStart = cut == std::string::npos ? size : cut + 3;
  const std::size_t testSize = cut == std::string::npos ? size : cut;
  const FuzzFile test(data, testSize);
  const FuzzFile ref(data + refStart, size - refStart);

  std::string testPath = test.path();
  std::string refPath = ref.path();
  char program[] = "psnr";
  char* argv[] = {program, testPath.data(), refPath.data(), nullptr};
  const char* result = runCommandLine(3, argv);

  std::unique_ptr<PGM> testImage;
  std::unique_ptr<PGM> refImage;
  const char* expected = PGM::readPGM(testImage, test.path());
  if (expected == nullptr) {
    expected = PGM::readPGM(refImage, ref.path());
  }
  if (result != expected) {
    fuzzFailure("runCommandLine's result differs from the readers' first message");
  }
  return 0;
}
