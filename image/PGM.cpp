#include "PGM.h"

#include <cstdio>
#include <new>

#include "PGMMessages.h"

namespace {

namespace msg = pgm_messages;

constexpr std::uint32_t kDimensionLimit = 65536;
constexpr std::uint32_t kSupportedMaxVal = 255;
constexpr int kMaxParameterCharacters = 5;

// Closes the file on every early return; the success path closes it itself to see the result.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool readByte(std::FILE* file, std::uint8_t& byte) {
  return std::fread(&byte, 1, 1, file) == 1;
}

// One header parameter: whitespace, a non-zero digit, up to four more digits, one whitespace
// byte that ends it. The caller has just consumed a whitespace byte.
const char* readParameter(std::FILE* file, const msg::Parameter& messages, std::uint32_t& value) {
  std::uint8_t byte = 0;
  do {
    if (!readByte(file, byte)) {
      return messages.couldNotReadBeginning;
    }
  } while (isHeaderWhitespace(byte));
  if (!isNonZeroDigit(byte)) {
    return messages.firstNotNonZeroDigit;
  }
  value = byte - '0';
  for (int position = 1;; ++position) {
    if (!readByte(file, byte)) {
      return messages.couldNotCompletelyRead;
    }
    if (isHeaderWhitespace(byte)) {
      return nullptr;
    }
    if (position >= kMaxParameterCharacters) {
      return messages.tooManyCharacters;
    }
    if (!isDecimalDigit(byte)) {
      return messages.notADigit;
    }
    value = value * 10 + (byte - '0');
  }
}

const char* readMagic(std::FILE* file) {
  std::uint8_t magic[3];
  if (std::fread(magic, 1, sizeof magic, file) != sizeof magic) {
    return msg::kCouldNotReadMagic;
  }
  if (magic[0] != 'P' || magic[1] != '5') {
    return msg::kWrongMagic;
  }
  if (!isHeaderWhitespace(magic[2])) {
    return msg::kNoWhitespaceAfterMagic;
  }
  return nullptr;
}

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t maxVal = 0;
};

// All three parameters are read before any value is judged, so a later text error wins.
const char* readHeader(std::FILE* file, Header& header) {
  if (const char* error = readMagic(file)) {
    return error;
  }
  if (const char* error = readParameter(file, msg::kWidth, header.width)) {
    return error;
  }
  if (const char* error = readParameter(file, msg::kHeight, header.height)) {
    return error;
  }
  if (const char* error = readParameter(file, msg::kMaxVal, header.maxVal)) {
    return error;
  }
  if (header.width >= kDimensionLimit) {
    return msg::kWidth.tooLarge;
  }
  if (header.height >= kDimensionLimit) {
    return msg::kHeight.tooLarge;
  }
  if (header.maxVal >= kDimensionLimit) {
    return msg::kMaxVal.tooLarge;
  }
  if (header.maxVal != kSupportedMaxVal) {
    return msg::kUnsupportedMaxVal;
  }
  return nullptr;
}

// Null when the record or its samples cannot be allocated.
std::unique_ptr<PGM> createPGM(std::int32_t width, std::int32_t height) {
  std::unique_ptr<PGM> image(new (std::nothrow) PGM);
  if (!image) {
    return nullptr;
  }
  image->width = width;
  image->height = height;
  image->samples = SampleBuffer::allocate(image->sampleCount());
  if (!image->samples) {
    return nullptr;
  }
  return image;
}

}  // namespace

const char* PGM::readPGM(std::unique_ptr<PGM>& slot, const char* filename) noexcept {
  if (slot) {
    return msg::kNonZeroSlot;
  }
  if (filename == nullptr) {
    return msg::kZeroFilename;
  }
  File file(std::fopen(filename, "rb"));
  if (!file) {
    return msg::kCouldNotOpen;
  }
  Header header;
  if (const char* error = readHeader(file.get(), header)) {
    return error;
  }
  slot =
      createPGM(static_cast<std::int32_t>(header.width), static_cast<std::int32_t>(header.height));
  if (!slot) {
    return msg::kCouldNotCreateBuffer;
  }
  const std::size_t count = slot->sampleCount();
  if (std::fread(slot->samples.get(), 1, count, file.get()) != count) {
    return msg::kCouldNotReadSamples;
  }
  // One byte is proof enough; counting them all would never end on a pipe that keeps writing.
  std::uint8_t extra = 0;
  if (readByte(file.get(), extra)) {
    return msg::kTrailingData;
  }
  if (std::fclose(file.release()) != 0) {
    return msg::kCouldNotClose;
  }
  return nullptr;
}
