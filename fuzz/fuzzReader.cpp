// PGM::readPGM on arbitrary bytes, through both paths: the in-memory file is mapped, and read
// again with PGMReading::copy through the stream path. Both must give the same message or the
// same record. On success the file must be exactly a header plus Width x Height samples, and the
// record must hold those samples; on failure the result must be one of the reader's own messages.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PGM.h"
#include "fuzzInput.h"

namespace {

// The header's words split at space, tab and line feed, or empty if it does not end in one.
std::vector<std::string> headerWords(const std::uint8_t* header, std::size_t length) {
  std::vector<std::string> words;
  if (length == 0 || !isHeaderWhitespace(header[length - 1])) {
    return words;
  }
  std::string word;
  for (std::size_t i = 0; i < length; ++i) {
    if (isHeaderWhitespace(header[i])) {
      if (!word.empty()) {
        words.push_back(word);
      }
      word.clear();
    } else {
      word.push_back(static_cast<char>(header[i]));
    }
  }
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const FuzzFile file(data, size);
  std::unique_ptr<PGM> image;
  const char* message = PGM::readPGM(image, file.path());
  std::unique_ptr<PGM> copied;
  if (PGM::readPGM(copied, file.path(), PGMReading::copy) != message) {
    fuzzFailure("the mapped and the copied read disagree");
  }
  if (message != nullptr) {
    if (!isReaderMessage(message)) {
      fuzzFailure("a message that is not the reader's");
    }
    return 0;
  }
  if (!image || image->width < 1 || image->width > 65535 || image->height < 1 ||
      image->height > 65535) {
    fuzzFailure("success without a record of valid size");
  }
  const std::size_t count = image->sampleCount();
  if (count > size) {
    fuzzFailure("file shorter than Width x Height");
  }
  const std::size_t headerLength = size - count;
  const std::vector<std::string> expected = {"P5", std::to_string(image->width),
                                             std::to_string(image->height), "255"};
  if (headerLength < 3 || !isHeaderWhitespace(data[2]) ||
      headerWords(data, headerLength) != expected) {
    fuzzFailure("the bytes before the samples are not the header of this record");
  }
  if (!image->samples.isFileMapping() || copied->samples.isFileMapping()) {
    fuzzFailure("a regular file was not mapped, or a copy was");
  }
  if (std::memcmp(image->samples.get(), data + (size - count), count) != 0 ||
      copied->width != image->width || copied->height != image->height ||
      std::memcmp(copied->samples.get(), data + (size - count), count) != 0) {
    fuzzFailure("samples differ from the bytes after the header");
  }
  return 0;
}
