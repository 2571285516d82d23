/*
 * Prints the PSNR of two PGM files through the psnr library's own headers, giving up at the first
 * file that fails to read.
 */
#include <cstdio>
#include <memory>

#include <psnr/PGM.h>
#include <psnr/computePSNR.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: consumer TestFile RefFile\n");
    return 2;
  }
  std::unique_ptr<PGM> test;
  std::unique_ptr<PGM> ref;
  const char* error = PGM::readPGM(test, argv[1]);
  if (error == nullptr) {
    error = PGM::readPGM(ref, argv[2]);
  }
  if (error != nullptr) {
    std::fprintf(stderr, "%s\n", error);
    return 1;
  }
  // The reference is passed first here, the reverse of the command line's order.
  std::printf("%.4lf\n", computePSNR(*ref, *test));
  return 0;
}
