#pragma once

#include <cstdint>
#include <string>

// Reads the list of pairs from a descriptor: lines "TEST<TAB>REF" (ended by LF or CR LF, a
// leading UTF-8 byte-order mark skipped, empty lines skipped), or with -0 fields "TEST\0REF\0";
// a last line or field without its terminator counts. Each read takes what one call gives, so
// that a pair sent down a pipe is scored at once. Holds one buffer and one line, each bounded,
// whatever the input; never throws.
class PairReader {
 public:
  enum class Next { pair, end, failed };

  // `positioned`: `fd` is a regular file read from its start with positioned reads, leaving its
  // offset alone (a second reader may count it meanwhile); otherwise read from its position on.
  PairReader(int fd, bool nulSeparated, bool positioned = false);

  // The next pair into `test` and `reference`; at `failed`, error() says why.
  Next next(std::string& test, std::string& reference);

  // One of batch_messages after `failed`: a malformed line, a list in UTF-16, a list that could
  // not be read, or no memory to read it.
  const char* error() const { return error_; }

  // The number of the line (with -0: of the pair) last returned or found malformed, from 1;
  // 0 when the error belongs to no line.
  std::uint64_t line() const { return line_; }

  // The longest line taken (without its line end): two of the longest paths and the TAB.
  static std::size_t longestLine();

 private:
  Next nextPair(std::string& test, std::string& reference);
  Next nextLine(std::string& test, std::string& reference);
  Next fail(const char* error, bool onItsLine);
  // Reads more input into the buffer; false at the end of the input or on an error.
  bool fill();
  // The next field up to `terminator` into `field`, at most `longest` bytes; false at the end
  // of the input before any byte, on an error, or past `longest` (then tooLong).
  bool readUntil(char terminator, std::string& field, std::size_t longest, bool& terminated,
                 bool& tooLong);
  // Looks at the first bytes for a byte-order mark: skips UTF-8's; false for UTF-16's.
  bool checkStart();

  int fd_;
  bool nulSeparated_;
  bool positioned_;
  bool started_ = false;
  bool ended_ = false;
  long long offset_ = 0;  // the next positioned read's
  std::uint64_t line_ = 0;
  // Part of the reader, so that reading needs no allocation but the line's.
  static constexpr std::size_t kBufferSize = std::size_t{64} << 10;
  char buffer_[kBufferSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  const char* error_ = nullptr;
  std::string text_;
};

// The pairs that a PairReader gives from the regular file `fd` (read with positioned reads, its
// offset left alone): a list's total for the progress line.
std::uint64_t countPairs(int fd, bool nulSeparated);
