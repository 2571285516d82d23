/*
 * Writes a fuzz input out in full before its path can be used, and ends the process if that fails,
 * so a harness does not run on part of its input. The path is good only while the object lives,
 * because the destructor closes or removes what it names.
 */
#include "fuzzInput.h"

#if defined(_WIN32)
#include <process.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PGMMessages.h"

#if defined(_WIN32)
// Windows has no anonymous file with a path: a temporary one, removed with the object.
FuzzFile::FuzzFile(const std::uint8_t* data, std::size_t size) {
  // The process id keeps fuzzers running side by side apart; the counter does so for objects of
  // one process.
  static std::atomic<unsigned> serial{0};
  path_ = (std::filesystem::temp_directory_path() /
           ("psnr-fuzz-" + std::to_string(_getpid()) + "-" + std::to_string(serial++)))
              .string();
  std::ofstream stream(path_, std::ios::binary);
  if (!stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)) ||
      !stream.flush()) {
    fuzzFailure("write to a temporary file failed");
  }
}

FuzzFile::~FuzzFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}
#else
FuzzFile::FuzzFile(const std::uint8_t* data, std::size_t size) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    fuzzFailure("memfd_create failed");
  }
  // write() may take fewer bytes than asked, so each turn goes on after the last byte taken. An
  // empty input skips the loop and leaves an empty file.
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = write(fd_, data + written, size - written);
    if (n <= 0) {
      fuzzFailure("write to memfd failed");
    }
    written += static_cast<std::size_t>(n);
  }
  // Opening this path starts at offset 0, so the writes above need no rewind.
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

FuzzFile::~FuzzFile() {
  close(fd_);
}
#endif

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
