/*
 * Cuts a byte stream into pairs of paths, one for each call of next(). fill() tops up a fixed
 * buffer, readUntil() copies a field out of it across as many refills as it takes, and nextLine()
 * or nextPair() decides whether the fields make a pair. Once error_ is set, next() answers failed
 * without reading on. countPairs() runs a reader of its own over the descriptor, with its own
 * offset.
 */
#include "pairList.h"

#include <cstring>
#include <new>

#include "options.h"
#include "platform.h"

PairReader::PairReader(int fd, bool nulSeparated, bool positioned)
    : fd_(fd), nulSeparated_(nulSeparated), positioned_(positioned) {}

std::size_t PairReader::longestLine() {
  return 2 * platform::longestPath() + 1;
}

// Called with at most two bytes held, so there is room to read into and a result of 0 can be taken
// for the end of the input.
bool PairReader::fill() {
  if (ended_) {
    return false;
  }
  // Kept bytes move to the front: the start of the list is looked at with a few bytes held.
  std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  const long long got = positioned_
                            ? platform::readAt(fd_, buffer_ + end_, kBufferSize - end_, offset_)
                            : platform::readSome(fd_, buffer_ + end_, kBufferSize - end_);
  if (got <= 0) {
    if (got < 0) {
      error_ = batch_messages::kCouldNotReadList;
    }
    // Set after an error too, so that a later call does not read the descriptor again.
    ended_ = true;
    return false;
  }
  offset_ += got;
  end_ += static_cast<std::size_t>(got);
  return true;
}

bool PairReader::checkStart() {
  started_ = true;
  // One read may give a single byte, so this goes on until three are held or the input ends; a
  // shorter list is tested with what it has.
  while (end_ - begin_ < 3 && fill()) {
  }
  const auto* start = reinterpret_cast<const unsigned char*>(buffer_ + begin_);
  const std::size_t held = end_ - begin_;
  if (held >= 2 &&
      ((start[0] == 0xFF && start[1] == 0xFE) || (start[0] == 0xFE && start[1] == 0xFF))) {
    return false;
  }
  if (held >= 3 && start[0] == 0xEF && start[1] == 0xBB && start[2] == 0xBF) {
    begin_ += 3;
  }
  return true;
}

bool PairReader::readUntil(char terminator, std::string& field, std::size_t longest,
                           bool& terminated, bool& tooLong) {
  field.clear();
  terminated = false;
  tooLong = false;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      // Bytes without a terminator count as a last field, unless a read error cut them short.
      return any && error_ == nullptr;
    }
    any = true;
    const char* start = buffer_ + begin_;
    const std::size_t held = end_ - begin_;
    const void* found = std::memchr(start, terminator, held);
    const std::size_t length =
        found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - start) : held;
    // Tested before the append, so field never grows past longest: with longest 10 and 8 bytes
    // kept from earlier reads, 3 more set tooLong.
    if (field.size() + length > longest) {
      tooLong = true;
      return false;
    }
    field.append(start, length);
    if (found != nullptr) {
      begin_ += length + 1;
      terminated = true;
      return true;
    }
    begin_ = end_;
  }
}

PairReader::Next PairReader::fail(const char* error, bool onItsLine) {
  error_ = error;  // next() gives nothing more once it is set
  if (!onItsLine) {
    line_ = 0;
  }
  return Next::failed;
}

PairReader::Next PairReader::next(std::string& test, std::string& reference) {
  if (error_ != nullptr) {
    return Next::failed;
  }
  try {
    return nulSeparated_ ? nextPair(test, reference) : nextLine(test, reference);
  } catch (const std::bad_alloc&) {
    return fail(batch_messages::kListOutOfMemory, false);
  }
}

PairReader::Next PairReader::nextPair(std::string& test, std::string& reference) {
  using namespace batch_messages;
  const std::size_t longest = platform::longestPath();
  bool terminated = false;
  bool tooLong = false;
  if (!readUntil('\0', test, longest, terminated, tooLong) && !tooLong) {
    return error_ != nullptr ? fail(error_, false) : Next::end;
  }
  ++line_;
  // Here terminated still tells of the test path; it is not looked at after the reference. So
  // "a\0b" is a pair, while "a" alone and "a\0" are malformed.
  const bool both =
      !tooLong && terminated && readUntil('\0', reference, longest, terminated, tooLong);
  if (error_ != nullptr && !tooLong) {
    return fail(error_, false);
  }
  if (tooLong) {
    return fail(kPathTooLong, true);
  }
  return both && !test.empty() && !reference.empty() ? Next::pair : fail(kMalformedNulPair, true);
}

PairReader::Next PairReader::nextLine(std::string& test, std::string& reference) {
  using namespace batch_messages;
  if (!started_ && !checkStart()) {
    return fail(kUtf16List, false);
  }
  for (;;) {
    bool terminated = false;
    bool tooLong = false;
    // One byte more than the longest line: the CR of a CR LF.
    if (!readUntil('\n', text_, longestLine() + 1, terminated, tooLong) && !tooLong) {
      return error_ != nullptr ? fail(error_, false) : Next::end;
    }
    ++line_;
    if (!tooLong && !text_.empty() && text_.back() == '\r') {
      text_.pop_back();
    }
    // A line one byte over the limit gets through readUntil(); if that byte was not a CR, it is
    // caught here.
    if (tooLong || text_.size() > longestLine()) {
      return fail(kLineTooLong, true);
    }
    const std::size_t nul = text_.find('\0');
    if (nul != std::string::npos) {
      // "a\0\t\0b\0" or "\0a\0\t": a list written as UTF-16 without its byte-order mark.
      return line_ == 1 && nul < 2 ? fail(kUtf16List, false) : fail(kNulInLine, true);
    }
    if (text_.empty()) {
      continue;  // as editors leave a list's end
    }
    const std::size_t tab = text_.find('\t');
    if (tab == 0 || tab == std::string::npos || tab + 1 == text_.size() ||
        text_.find('\t', tab + 1) != std::string::npos) {
      return fail(kMalformedLine, true);
    }
    test.assign(text_, 0, tab);
    reference.assign(text_, tab + 1);
    return Next::pair;
  }
}

std::uint64_t countPairs(int fd, bool nulSeparated) {
  PairReader reader(fd, nulSeparated, true);
  std::string test;
  std::string reference;
  std::uint64_t count = 0;
  // A failure ends the loop as the end of the list does, so the count then covers the pairs before
  // it.
  while (reader.next(test, reference) == PairReader::Next::pair) {
    ++count;
  }
  return count;
}
