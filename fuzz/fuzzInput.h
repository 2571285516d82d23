#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A fuzz input as a real file: an anonymous in-memory file reached through its /proc path, so
// the reader opens, reads and closes it exactly as it would a file on disk.
class FuzzFile {
 public:
  FuzzFile(const std::uint8_t* data, std::size_t size);
  ~FuzzFile();
  FuzzFile(const FuzzFile&) = delete;
  FuzzFile& operator=(const FuzzFile&) = delete;

  const char* path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Aborts with `what` on standard error: the fuzzer records the input that got here.
[[noreturn]] void fuzzFailure(const char* what);

// True when `message` is one of the texts PGM::readPGM returns.
bool isReaderMessage(const char* message);
