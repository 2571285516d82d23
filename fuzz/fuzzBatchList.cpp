// psnr-batch's option parser and list reader on one input: its lines up to the first "|||" are
// the arguments, the rest is the list. A refused argument must be named; accepted options must
// hold what psnr-batch(1) allows; every pair the list gives must be one a line or pair of fields
// can hold, the same whether the list is read with positioned reads or from its position, and
// counted as the progress line counts it.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzInput.h"
#include "options.h"
#include "pairList.h"
#include "platform.h"

namespace {

// What one pass over the list gave. The fields alternate test and reference, two per pair. The
// defaulted comparison compares error by address, so equal passes must report the same message
// constant, on the same line.
struct Read {
  std::vector<std::string> fields;
  const char* error = nullptr;
  std::uint64_t line = 0;
  bool operator==(const Read&) const = default;
};

// Compares pointers, not text: the reader has to hand back one of these constants itself.
bool isListMessage(const char* error) {
  using namespace batch_messages;
  for (const char* known : {kCouldNotReadList, kListOutOfMemory, kUtf16List, kMalformedLine,
                            kNulInLine, kLineTooLong, kMalformedNulPair, kPathTooLong}) {
    if (error == known) {
      return true;
    }
  }
  return false;
}

Read readList(const FuzzFile& file, bool nulSeparated, bool positioned) {
  std::FILE* stream = platform::openForReading(file.path());
  if (stream == nullptr) {
    fuzzFailure("cannot open the list");
  }
  const int fd = platform::descriptorOf(stream);
  // Counted only for the positioned reader, which does not depend on where the count leaves the
  // descriptor's position.
  const std::uint64_t counted = positioned ? countPairs(fd, nulSeparated) : 0;
  PairReader reader(fd, nulSeparated, positioned);
  Read read;
  std::string test;
  std::string reference;
  std::uint64_t lastLine = 0;
  PairReader::Next next;
  while ((next = reader.next(test, reference)) == PairReader::Next::pair) {
    if (test.empty() || reference.empty()) {
      fuzzFailure("a pair with an empty path");
    }
    if (reader.line() <= lastLine) {
      fuzzFailure("line numbers that do not grow");
    }
    lastLine = reader.line();
    // An empty set matches nothing in find_first_of, so NUL-separated paths may hold tabs and
    // newlines. NUL itself is searched for separately, since it would end this string.
    const char* forbidden = nulSeparated ? "" : "\t\n";
    for (const std::string* field : {&test, &reference}) {
      if (field->find('\0') != std::string::npos ||
          field->find_first_of(forbidden) != std::string::npos) {
        fuzzFailure("a path holding its own separator");
      }
      if (field->size() > (nulSeparated ? platform::longestPath() : PairReader::longestLine())) {
        fuzzFailure("a path longer than the reader takes");
      }
    }
    // The 1 is the tab between the paths: fields of 3 and 4 bytes make a line of 8.
    if (!nulSeparated && test.size() + reference.size() + 1 > PairReader::longestLine()) {
      fuzzFailure("a line longer than the reader takes");
    }
    read.fields.push_back(test);
    read.fields.push_back(reference);
  }
  if (next == PairReader::Next::failed) {
    read.error = reader.error();
    read.line = reader.line();
    if (!isListMessage(read.error)) {
      fuzzFailure("an error that is no list message");
    }
    if (read.line != 0 && read.line < lastLine) {
      fuzzFailure("an error on a line before the last pair's");
    }
  }
  // Both the end and a failure must be final: one more call has to give the same result.
  if (reader.next(test, reference) != next) {
    fuzzFailure("a reader that goes on after its end");
  }
  // Holds after a failure too: the count must then equal the pairs delivered before the error.
  if (positioned && counted != read.fields.size() / 2) {
    fuzzFailure("countPairs differs from the pairs read");
  }
  std::fclose(stream);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find("|||");
  const std::string arguments = input.substr(0, cut);
  const std::string list = cut == std::string::npos ? "" : input.substr(cut + 3);

  std::vector<std::string> strings{"psnr-batch"};
  // The bound is inclusive, so a trailing newline yields a last empty argument: "a\n" gives "a"
  // and "". Empty input gives no argument at all.
  for (std::size_t at = 0; at <= arguments.size() && !arguments.empty();) {
    const std::size_t end = std::min(arguments.find('\n', at), arguments.size());
    strings.push_back(arguments.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  // Pointers are taken only once strings is complete, because growing the vector would move the
  // strings and leave them dangling.
  for (std::string& s : strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  BatchOptions options;
  const char* error = parseBatchOptions(static_cast<int>(strings.size()), argv.data(), options);
  if (error != nullptr) {
    bool named = false;
    for (const std::string& s : strings) {
      // refused must point into one of the argument strings. The end counts as inside, so that an
      // empty argument, or the end of one, can be named.
      named = named || (options.refused >= s.data() && options.refused <= s.data() + s.size());
    }
    if (!named) {
      fuzzFailure("a refused argument that is not named");
    }
    return 0;
  }
  if (options.refused != nullptr) {
    fuzzFailure("an argument named though none was refused");
  }
  if (options.jobs > kMaxJobs || (options.hasThreshold && (!std::isfinite(options.failBelow) ||
                                                           options.failBelowText == nullptr))) {
    fuzzFailure("an accepted value outside what the options allow");
  }
  const std::uint8_t* listData = reinterpret_cast<const std::uint8_t*>(list.data());
  const FuzzFile file(listData, list.size());
  const Read positioned = readList(file, options.nulSeparated, true);
  const Read streamed = readList(file, options.nulSeparated, false);
  if (!(positioned == streamed)) {
    fuzzFailure("positioned reads and reads from the position give different lists");
  }
  return 0;
}
