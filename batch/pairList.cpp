#include "pairList.h"

#include <cstring>

#include "platform.h"

namespace {
constexpr std::size_t kBufferSize = std::size_t{64} << 10;
}

PairReader::PairReader(std::FILE* in, bool nulSeparated)
    : in_(in), nulSeparated_(nulSeparated), buffer_(kBufferSize) {}

bool PairReader::readUntil(char terminator, std::string& field, bool& terminated) {
  field.clear();
  terminated = false;
  bool any = false;
  for (;;) {
    if (begin_ == end_) {
      begin_ = 0;
      end_ = std::fread(buffer_.data(), 1, buffer_.size(), in_);
      if (end_ == 0) {
        failed_ = std::ferror(in_) != 0;
        return any;
      }
    }
    any = true;
    const char* start = buffer_.data() + begin_;
    const void* found = std::memchr(start, terminator, end_ - begin_);
    if (found != nullptr) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - start);
      field.append(start, length);
      begin_ += length + 1;
      terminated = true;
      return true;
    }
    field.append(start, end_ - begin_);
    begin_ = end_;
  }
}

PairReader::Next PairReader::next(std::string& test, std::string& reference) {
  bool terminated = false;
  if (nulSeparated_) {
    if (!readUntil('\0', test, terminated)) {
      return failed_ ? Next::readError : Next::end;
    }
    ++line_;
    const bool both = terminated && readUntil('\0', reference, terminated);
    if (failed_) {
      return Next::readError;
    }
    return both && !test.empty() && !reference.empty() ? Next::pair : Next::malformed;
  }
  if (!readUntil('\n', text_, terminated)) {
    return failed_ ? Next::readError : Next::end;
  }
  ++line_;
  if (failed_) {
    return Next::readError;
  }
  const std::size_t tab = text_.find('\t');
  if (tab == 0 || tab == std::string::npos || tab + 1 == text_.size() ||
      text_.find('\t', tab + 1) != std::string::npos) {
    return Next::malformed;
  }
  test.assign(text_, 0, tab);
  reference.assign(text_, tab + 1);
  return Next::pair;
}

std::uint64_t countPairs(const char* path, bool nulSeparated) {
  std::FILE* in = platform::openForReading(path);
  if (in == nullptr) {
    return 0;
  }
  const char terminator = nulSeparated ? '\0' : '\n';
  std::vector<char> buffer(kBufferSize);
  std::uint64_t count = 0;
  char last = terminator;
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
    for (std::size_t i = 0; i < n; ++i) {
      count += buffer[i] == terminator ? 1 : 0;
    }
    last = buffer[n - 1];
  }
  std::fclose(in);
  count += last != terminator ? 1 : 0;
  return nulSeparated ? count / 2 + count % 2 : count;
}
