#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Reads the list of pairs: lines "TEST<TAB>REF", or with -0 fields "TEST\0REF\0"; a last line or
// field without its terminator counts. Holds one buffer, whatever the list's length.
class PairReader {
 public:
  enum class Next { pair, end, malformed, readError };

  PairReader(std::FILE* in, bool nulSeparated);

  // The next pair into `test` and `reference`, or why there is none.
  Next next(std::string& test, std::string& reference);

  // The number of the line (with -0: of the pair) last returned or found malformed, from 1.
  std::uint64_t line() const { return line_; }

 private:
  // The next field up to `terminator` into `field`; false at the end of the input.
  bool readUntil(char terminator, std::string& field, bool& terminated);

  std::FILE* in_;
  bool nulSeparated_;
  std::uint64_t line_ = 0;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
  std::string text_;
};

// The pairs in a list file: its delimiters counted (plus an unterminated last one), or 0 when it
// cannot be read.
std::uint64_t countPairs(const char* path, bool nulSeparated);
