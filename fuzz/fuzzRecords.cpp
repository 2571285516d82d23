// psnr-report's reader on arbitrary bytes, in each format and told from the first line: it
// returns one of its messages with a line the input has, or a run whose every column holds one
// entry per record, and then a whole page.
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzzInput.h"
#include "page.h"
#include "runReader.h"

namespace {

// Compares addresses, not text: the reader has to return the very constant listed here. A message
// added to the reader must be added to this list too, or the oracle aborts on it.
bool isRecordsMessage(const char* message) {
  namespace msg = report::report_messages;
  for (const char* known :
       {msg::kCouldNotRead,  msg::kLineTooLong,  msg::kNoLineEnd,      msg::kEmptyLine,
        msg::kUnknownShape,  msg::kMixedFormats, msg::kUnknownHeader,  msg::kFieldCount,
        msg::kUnclosedQuote, msg::kBadQuote,     msg::kBadEscape,      msg::kBadJson,
        msg::kNotFlat,       msg::kDuplicateKey, msg::kUnknownKey,     msg::kBadCount,
        msg::kNoSamples,     msg::kBadPsnr,      msg::kPartialValue,   msg::kBadFailure,
        msg::kNoPair,        msg::kBadFrame,     msg::kPlanesDisagree, msg::kNoLuma,
        msg::kChromaMixed,   msg::kOutOfMemory}) {
    if (message == known) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzFile file(data, size);
  std::uint64_t lines = 1;
  for (std::size_t i = 0; i < size; ++i) {
    lines += data[i] == '\n' ? 1 : 0;
  }
  // Each format gets its own stream and its own Run, so nothing left by one attempt reaches the
  // next.
  for (const report::InputFormat format : {report::InputFormat::detect, report::InputFormat::tsv,
                                           report::InputFormat::csv, report::InputFormat::jsonl}) {
    std::FILE* stream = std::fopen(file.path(), "rb");
    if (stream == nullptr) {
      fuzzFailure("the input cannot be opened");
    }
    report::Run run;
    run.label = "fuzz";
    std::uint64_t line = 0;
    const char* error = report::readRun(stream, {.format = format}, run, line);
    std::fclose(stream);
    if (error != nullptr) {
      // `line` starts at 0, so an error that comes back without setting it is caught here as well.
      if (!isRecordsMessage(error) || line == 0 || line > lines) {
        fuzzFailure("not a message of the reader, or of a line the input lacks");
      }
      continue;
    }
    const std::size_t records = run.records();
    const bool video = run.kind == report::RunKind::video;
    // A video run is counted by its frames, any other by its tests, and only video must fill the
    // kY column. The two failure columns are held to each other, not to the record count.
    if ((video ? run.frames.size() : run.tests.size()) != records ||
        run.values[report::kAll].size() != records || run.psnr[report::kAll].size() != records ||
        (video && run.values[report::kY].size() != records) ||
        run.failures.size() != run.failedIndex.size()) {
      fuzzFailure("a run whose columns disagree");
    }
    const std::string html = report::page(std::span<const report::Run>(&run, 1), {});
    // The closing text is 8 bytes long; testing the size first keeps the subtraction from wrapping
    // on a shorter page.
    if (html.size() < 8 || std::memcmp(html.data() + html.size() - 8, "</html>\n", 8) != 0) {
      fuzzFailure("a page that does not end");
    }
  }
  return 0;
}
