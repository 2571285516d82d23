/*
 * Puts fuzz input into an anonymous memory file that can be opened by path, and gives the targets
 * a shared way to abort and to recognize reader messages.
 */
#include "fuzzInput.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PGMMessages.h"

FuzzFile::FuzzFile(const std::uint8_t* data, std::size_t size) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    fuzzFailure("memfd_create failed");
  }
  // write may accept only part of the data, so it continues from what was taken. Empty input skips
  // the loop.
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = write(fd_, data + written, size - written);
    if (n <= 0) {
      fuzzFailure("write to memfd failed");
    }
    written += static_cast<std::size_t>(n);
  }
  // The path works only while fd_ is open, hence the close in the destructor.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

FuzzFile::~FuzzFile() {
  close(fd_);
}

void fuzzFailure(const char* what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what);
  std::abort();
}

bool isReaderMessage(const char* message) {
  for (const char* known : pgm_messages::kAll) {
    if (std::strcmp(message, known) == 0) {
      return true;
    }
  }
  return false;
}
