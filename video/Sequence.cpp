/*
 * Reads a video sequence, frame by frame, from a file or stream that holds Y4M, P5 images one
 * after another, or headerless planar samples. Opening settles how bytes are fetched and which
 * kind it is; after that each frame takes beginFrame and then either readSamples or deferSamples,
 * since the first stops exactly where the samples start. Bytes are handed out in a fixed order:
 * pending_, then buffer_, then the file itself, so code that fetches directly must have emptied
 * the first two. The first failure is kept in failed_ and ends the sequence, while readError_
 * tells a failed read from a plain end of data.
 */
#include "Sequence.h"

#include <bit>
#include <cstring>

#include "PGM.h"
#include "SampleBuffer.h"
#include "platform.h"
#include "videoMessages.h"

namespace msg = video_messages;

namespace {

constexpr std::uint32_t kLargestSide = 65535;
// Bounds both the Y4M header line and the parameters of a FRAME line, so input without a newline
// cannot be read on forever.
constexpr std::size_t kLongestLine = 4096;
constexpr std::string_view kY4MSignature = "YUV4MPEG2";
constexpr std::string_view kFrameTag = "FRAME";

// A whole number from 1 to `largest`, no sign, no leading zero.
bool parseWhole(std::string_view text, std::uint64_t largest, std::uint64_t& value) {
  // Only a first digit from 1 to 9 passes, which refuses "0", "007", "+5" and the empty text at
  // once.
  if (text.empty() || text.size() > 20 || !isNonZeroDigit(static_cast<std::uint8_t>(text[0]))) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    if (!isDecimalDigit(static_cast<std::uint8_t>(c))) {
      return false;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so value never grows far past `largest` and the next
    // multiplication cannot overflow for the limits used here. With 65535, "65536" goes 6, 65,
    // 655, 6553, 65536 and is refused at the last digit.
    if (value > largest) {
      return false;
    }
  }
  return true;
}

// N:D with whole numbers below 2^32; 0:0 (unknown) only where `zeroAllowed`.
bool parseRatio(std::string_view text, bool zeroAllowed) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  // The split is at the first colon; a second one, as in "1:2:3", lands in `d` and fails there as
  // a non-digit.
  const std::string_view n = text.substr(0, colon);
  const std::string_view d = text.substr(colon + 1);
  if (zeroAllowed && n == "0" && d == "0") {
    return true;
  }
  std::uint64_t value = 0;
  return parseWhole(n, 0xFFFFFFFF, value) && parseWhole(d, 0xFFFFFFFF, value);
}

// The name is compared whole and case by case, so "420p10" is never taken for "420".
struct Colourspace {
  std::string_view name;
  Chroma chroma;
  unsigned bits;
};

// The colourspaces of Y4M as ffmpeg writes and reads them.
constexpr Colourspace kColourspaces[] = {
    {"mono", Chroma::mono, 8},     {"mono9", Chroma::mono, 9},   {"mono10", Chroma::mono, 10},
    {"mono12", Chroma::mono, 12},  {"mono14", Chroma::mono, 14}, {"mono16", Chroma::mono, 16},
    {"420", Chroma::c420, 8},      {"420jpeg", Chroma::c420, 8}, {"420mpeg2", Chroma::c420, 8},
    {"420paldv", Chroma::c420, 8}, {"422", Chroma::c422, 8},     {"444", Chroma::c444, 8},
    {"420p9", Chroma::c420, 9},    {"422p9", Chroma::c422, 9},   {"444p9", Chroma::c444, 9},
    {"420p10", Chroma::c420, 10},  {"422p10", Chroma::c422, 10}, {"444p10", Chroma::c444, 10},
    {"420p12", Chroma::c420, 12},  {"422p12", Chroma::c422, 12}, {"444p12", Chroma::c444, 12},
    {"420p14", Chroma::c420, 14},  {"422p14", Chroma::c422, 14}, {"444p14", Chroma::c444, 14},
    {"420p16", Chroma::c420, 16},  {"422p16", Chroma::c422, 16}, {"444p16", Chroma::c444, 16},
};

struct PixelFormat {
  std::string_view name;
  Chroma chroma;
  unsigned bits;
};

// ffmpeg's names of the planar formats raw frames are read in.
constexpr PixelFormat kPixelFormats[] = {
    {"gray", Chroma::mono, 8},         {"gray10le", Chroma::mono, 10},
    {"gray12le", Chroma::mono, 12},    {"gray16le", Chroma::mono, 16},
    {"yuv420p", Chroma::c420, 8},      {"yuv422p", Chroma::c422, 8},
    {"yuv444p", Chroma::c444, 8},      {"yuv420p10le", Chroma::c420, 10},
    {"yuv422p10le", Chroma::c422, 10}, {"yuv444p10le", Chroma::c444, 10},
    {"yuv420p12le", Chroma::c420, 12}, {"yuv422p12le", Chroma::c422, 12},
    {"yuv444p12le", Chroma::c444, 12}, {"yuv420p16le", Chroma::c420, 16},
    {"yuv422p16le", Chroma::c422, 16}, {"yuv444p16le", Chroma::c444, 16},
};

const char* chromaName(Chroma chroma) {
  switch (chroma) {
    case Chroma::mono:
      return "mono";
    case Chroma::c420:
      return "420";
    case Chroma::c422:
      return "422";
    case Chroma::c444:
      break;
  }
  return "444";
}

// Lets readPGMHeader, which takes a plain function and a void pointer, pull its bytes from the
// reader; `source` must be the SequenceReader itself.
bool nextByteOf(void* source, std::uint8_t& byte) noexcept {
  return static_cast<SequenceReader*>(source)->nextByte(byte);
}

// 16-bit samples arrive little-endian; a big-endian machine turns them round.
void toMachineOrder(std::uint8_t* samples, std::size_t bytes) {
  if constexpr (std::endian::native == std::endian::big) {
    // The test on i + 1 leaves a last unpaired byte alone instead of swapping it with one past the
    // end.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
      const std::uint8_t low = samples[i];
      samples[i] = samples[i + 1];
      samples[i + 1] = low;
    }
  } else {
    (void)samples;
    (void)bytes;
  }
}

}  // namespace

std::uint32_t FrameShape::planeWidth(unsigned plane) const {
  // Halved chroma widths round up, so a width of 5 gives 2 + 1 = 3. Written this way rather than
  // as (width + 1) / 2, the sum cannot overflow.
  return plane == 0 || chroma == Chroma::c444 ? width : width / 2 + width % 2;
}

std::uint32_t FrameShape::planeHeight(unsigned plane) const {
  // Only 4:2:0 halves the height; 4:2:2 halves the width alone. A 5x3 picture in 4:2:0 has chroma
  // planes of 3x2, in 4:2:2 of 3x3.
  return plane == 0 || chroma != Chroma::c420 ? height : height / 2 + height % 2;
}

std::uint64_t FrameShape::frameSamples() const {
  std::uint64_t samples = 0;
  for (unsigned plane = 0; plane < planes(); ++plane) {
    samples += planeSamples(plane);
  }
  return samples;
}

void FrameShape::describe(char (&text)[64]) const {
  std::snprintf(text, sizeof text, "%lux%lu %s %u-bit", static_cast<unsigned long>(width),
                static_cast<unsigned long>(height), chromaName(chroma), bits);
}

// Takes WIDTHxHEIGHT:FORMAT. For "1920x1080:yuv420p", x is 4 and colon is 9, so the height is the
// 4 characters from index 5. The colon must come after the x, or the length colon - x - 1 would
// wrap. `shape` is written only when all three parts are good.
const char* parseRawFormat(std::string_view text, FrameShape& shape) noexcept {
  const std::size_t x = text.find('x');
  const std::size_t colon = text.find(':');
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  if (x == std::string_view::npos || colon == std::string_view::npos || colon < x ||
      !parseWhole(text.substr(0, x), kLargestSide, width) ||
      !parseWhole(text.substr(x + 1, colon - x - 1), kLargestSide, height)) {
    return msg::kBadRawSize;
  }
  const std::string_view name = text.substr(colon + 1);
  for (const PixelFormat& format : kPixelFormats) {
    if (format.name == name) {
      shape.width = static_cast<std::uint32_t>(width);
      shape.height = static_cast<std::uint32_t>(height);
      shape.chroma = format.chroma;
      shape.bits = format.bits;
      return nullptr;
    }
  }
  return msg::kUnknownRawFormat;
}

// A failure of fclose is lost here; a caller that wants to know calls close first, which clears
// file_ so that the stream is not closed twice.
SequenceReader::~SequenceReader() {
  if (owned_ && file_ != nullptr) {
    std::fclose(file_);
  }
}

const char* SequenceReader::open(const char* path, const FrameShape* raw) noexcept {
  const bool standardInput = std::strcmp(path, "-") == 0;
  std::FILE* file = standardInput ? stdin : platform::openForReading(path, openReason_);
  if (file == nullptr) {
    return fail(msg::kCouldNotOpen);
  }
  // Standard input belongs to the process, so neither close nor the destructor closes it.
  owned_ = !standardInput;
  return open(file, raw);
}

const char* SequenceReader::open(std::FILE* stream, const FrameShape* raw) noexcept {
  file_ = stream;
  // A regular file is read with positioned reads, past the stream's buffer, from its start.
  platform::FileStamp stamp;
  bool regular = false;
  fd_ = platform::descriptorOf(stream);
  const long long start = platform::positionOf(stream);
  // Positioned reading needs a known position and a regular file; a pipe or terminal fails one of
  // these and is read through stdio instead. The choice holds for the reader's whole life, as the
  // two ways keep separate positions.
  positioned_ = start >= 0 && platform::stampOf(fd_, stamp, regular) && regular;
  filePosition_ = positioned_ ? static_cast<std::uint64_t>(start) : 0;
  return readHeader(raw);
}

// The members are cleared before fclose, so a second call does nothing and returns null, whatever
// the first one gave.
const char* SequenceReader::close() noexcept {
  std::FILE* file = file_;
  const bool owned = owned_;
  file_ = nullptr;
  owned_ = false;
  return owned && file != nullptr && std::fclose(file) != 0 ? msg::kCouldNotClose : nullptr;
}

// Keeps the pointer, not a copy, so messages must outlive the reader. Later calls of beginFrame,
// readSamples and deferSamples return the same message without reading.
const char* SequenceReader::fail(const char* error) noexcept {
  failed_ = error;
  return error;
}

// False means the end or a failed read; callers look at readError_ to tell which.
bool SequenceReader::nextByte(std::uint8_t& byte) noexcept {
  if (pendingStart_ < pendingEnd_) {
    byte = pending_[pendingStart_++];
    return true;
  }
  // Header bytes come one at a time, so a positioned file is read a buffer at a time. A stream
  // uses fgetc and leaves buffer_ empty, as stdio has a buffer of its own.
  if (positioned_) {
    if (bufferStart_ == bufferEnd_) {
      bufferStart_ = 0;
      bufferEnd_ = readRaw(buffer_, sizeof buffer_);
      if (bufferEnd_ == 0) {
        return false;
      }
    }
    byte = buffer_[bufferStart_++];
    return true;
  }
  const int c = std::fgetc(file_);
  if (c == EOF) {
    readError_ = readError_ || std::ferror(file_) != 0;
    return false;
  }
  byte = static_cast<std::uint8_t>(c);
  return true;
}

// Gives fewer than `count` bytes only at the end or on an error. If 100 are wanted and 30 are
// buffered, those 30 are copied and the other 70 are read straight into `out`, so large frames do
// not pass through buffer_.
std::size_t SequenceReader::take(std::uint8_t* out, std::size_t count) noexcept {
  std::size_t taken = 0;
  while (taken < count && pendingStart_ < pendingEnd_) {
    out[taken++] = pending_[pendingStart_++];
  }
  const std::size_t buffered = std::min(bufferEnd_ - bufferStart_, count - taken);
  std::memcpy(out + taken, buffer_ + bufferStart_, buffered);
  bufferStart_ += buffered;
  taken += buffered;
  return taken < count ? taken + readRaw(out + taken, count - taken) : taken;
}

// Goes past pending_ and buffer_: calling it while they hold unread bytes would return data out of
// order.
std::size_t SequenceReader::readRaw(std::uint8_t* out, std::size_t count) noexcept {
  if (!positioned_) {
    const std::size_t got = std::fread(out, 1, count, file_);
    readError_ = readError_ || (got < count && std::ferror(file_) != 0);
    return got;
  }
  std::size_t got = 0;
  // A positioned read may return less than asked without being at the end, so it is repeated until
  // 0 (the end) or a negative result (an error). Only filePosition_ moves; the stream's own
  // position is not used.
  while (got < count) {
    const long long n =
        platform::readAt(fd_, out + got, count - got, static_cast<long long>(filePosition_));
    if (n <= 0) {
      readError_ = readError_ || n < 0;
      break;
    }
    got += static_cast<std::size_t>(n);
    filePosition_ += static_cast<std::uint64_t>(n);
  }
  return got;
}

const char* SequenceReader::readHeader(const FrameShape* raw) noexcept {
  // Raw samples have no header to check, so the caller's shape is taken as it is and nothing is
  // read yet.
  if (raw != nullptr) {
    kind_ = SequenceKind::raw;
    shape_ = *raw;
    return nullptr;
  }
  // The first bytes tell the kinds apart; they are read again by the parser of the kind.
  pendingEnd_ = readRaw(pending_, 2);
  if (pendingEnd_ == 0) {
    return fail(readError_ ? msg::kCouldNotRead : msg::kEmpty);
  }
  // The two bytes stay pending, so the PGM parser meets the magic number again for the first image
  // just as for later ones. The size stays 0x0 until beginFrame has read that image's header.
  if (pendingEnd_ == 2 && pending_[0] == 'P' && pending_[1] == '5') {
    kind_ = SequenceKind::pgm;
    shape_ = FrameShape{0, 0, Chroma::mono, 8};
    return nullptr;
  }
  // Seven more bytes complete the nine of the signature. On a match they are dropped, so the
  // header parser starts right after them.
  if (pendingEnd_ == 2 && pending_[0] == 'Y' && pending_[1] == 'U') {
    pendingEnd_ += readRaw(pending_ + 2, kY4MSignature.size() - 2);
    if (std::string_view(reinterpret_cast<const char*>(pending_), pendingEnd_) == kY4MSignature) {
      pendingStart_ = pendingEnd_ = 0;
      kind_ = SequenceKind::y4m;
      return readY4MHeader();
    }
  }
  return fail(readError_ ? msg::kCouldNotRead : msg::kUnknownKind);
}

const char* SequenceReader::readY4MHeader() noexcept {
  char line[kLongestLine];
  std::size_t length = 0;
  for (std::uint8_t byte = 0;;) {
    if (!nextByte(byte)) {
      return fail(readError_ ? msg::kCouldNotRead : msg::kHeaderCutShort);
    }
    if (byte == '\n') {
      break;
    }
    // A line of exactly 4096 bytes still passes, because the newline is tested first; one more
    // byte fails.
    if (length == sizeof line) {
      return fail(msg::kHeaderNeverEnds);
    }
    line[length++] = static_cast<char>(byte);
  }
  // After the signature: fields, each a space, a tag letter and its value.
  std::string_view rest(line, length);
  bool seen[128] = {};
  bool hasWidth = false;
  bool hasHeight = false;
  // Without a C field, the chroma and bit depth stay at the defaults of FrameShape.
  shape_ = FrameShape{};
  while (!rest.empty()) {
    // Each round eats one space and one field: " W16 H8" gives "W16" and leaves " H8". Two spaces
    // in a row, or one at the end of the line, give an empty field, which is refused.
    if (rest[0] != ' ') {
      return fail(msg::kUnknownKind);
    }
    rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (field.empty()) {
      return fail(msg::kEmptyField);
    }
    const char tag = field[0];
    const std::string_view value = field.substr(1);
    if (tag == 'X') {
      continue;  // an extension: any text, any number of times
    }
    // Must come before the lookup in seen, which has 128 entries: a tag byte of 128 or more would
    // index past it.
    if (std::string_view("WHFIAC").find(tag) == std::string_view::npos) {
      return fail(msg::kUnknownTag);
    }
    if (seen[static_cast<unsigned char>(tag)]) {
      return fail(msg::kRepeatedField);
    }
    seen[static_cast<unsigned char>(tag)] = true;
    std::uint64_t number = 0;
    switch (tag) {
      case 'W':
        if (!parseWhole(value, kLargestSide, number)) {
          return fail(msg::kBadWidth);
        }
        shape_.width = static_cast<std::uint32_t>(number);
        hasWidth = true;
        break;
      case 'H':
        if (!parseWhole(value, kLargestSide, number)) {
          return fail(msg::kBadHeight);
        }
        shape_.height = static_cast<std::uint32_t>(number);
        hasHeight = true;
        break;
      case 'F':
        // The frame rate, like the aspect and interlacing below, is checked for form and then
        // dropped; none of them changes where samples lie.
        if (!parseRatio(value, false)) {
          return fail(msg::kBadFrameRate);
        }
        break;
      case 'A':
        if (!parseRatio(value, true)) {
          return fail(msg::kBadAspect);
        }
        break;
      case 'I':
        // The size is tested first because value[0] must not be read from an empty value.
        if (value.size() != 1 ||
            std::string_view("ptbm").find(value[0]) == std::string_view::npos) {
          return fail(msg::kBadInterlacing);
        }
        break;
      default: {  // 'C'
        const Colourspace* found = nullptr;
        for (const Colourspace& colourspace : kColourspaces) {
          found = colourspace.name == value ? &colourspace : found;
        }
        if (found == nullptr) {
          // Keeps the unknown name, cut to the size of detail_. It has no terminating null, so
          // detailLength_ must go with it.
          detailLength_ = std::min(value.size(), sizeof detail_);
          std::memcpy(detail_, value.data(), detailLength_);
          return fail(msg::kUnknownColourspace);
        }
        shape_.chroma = found->chroma;
        shape_.bits = found->bits;
      }
    }
  }
  if (!hasWidth) {
    return fail(msg::kNoWidth);
  }
  if (!hasHeight) {
    return fail(msg::kNoHeight);
  }
  return nullptr;
}

// Looks for the end without losing a byte. A positioned file refills buffer_, which is empty by
// then; a stream has to read one byte, which is put in pending_ for the next read. False can also
// mean a failed read, so callers check readError_.
bool SequenceReader::holdsAnotherByte() noexcept {
  if (pendingStart_ < pendingEnd_ || bufferStart_ < bufferEnd_) {
    return true;
  }
  if (positioned_) {
    bufferStart_ = 0;
    bufferEnd_ = readRaw(buffer_, sizeof buffer_);
    return bufferEnd_ > 0;
  }
  std::uint8_t byte = 0;
  if (!nextByte(byte)) {
    return false;
  }
  pending_[0] = byte;
  pendingStart_ = 0;
  pendingEnd_ = 1;
  return true;
}

// Null with `ended` false means the samples come next; null with `ended` true is an orderly end
// between frames; anything else is an error.
const char* SequenceReader::beginFrame(bool& ended) noexcept {
  ended = false;
  if (failed_ != nullptr) {
    return failed_;
  }
  if (kind_ == SequenceKind::pgm) {
    // The end comes between images; a byte begun is an image the PGM grammar must read whole.
    if (!holdsAnotherByte()) {
      ended = !readError_;
      return readError_ ? fail(msg::kCouldNotRead) : nullptr;
    }
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The parser sees a failed read only as missing bytes, so a read error takes the place of
    // whatever it reports.
    if (const char* error = readPGMHeader(nextByteOf, this, width, height)) {
      return fail(readError_ ? msg::kCouldNotRead : error);
    }
    // The first image sets the size for the whole sequence. frames_ grows only once samples are
    // read or deferred, not here.
    if (frames_ == 0) {
      shape_.width = width;
      shape_.height = height;
    } else if (width != shape_.width || height != shape_.height) {
      return fail(msg::kPGMSizeChanged);
    }
    return nullptr;
  }
  if (kind_ == SequenceKind::raw) {
    // Raw frames have no marker, so a single leftover byte begins a frame; readSamples then
    // reports it as cut short.
    if (!holdsAnotherByte()) {
      ended = !readError_;
      return readError_ ? fail(msg::kCouldNotRead) : nullptr;
    }
    return nullptr;
  }
  std::uint8_t tag[5];
  const std::size_t got = take(tag, sizeof tag);
  if (got == 0 && !readError_) {
    ended = true;
    return nullptr;
  }
  if (readError_) {
    return fail(msg::kCouldNotRead);
  }
  // Only as many letters as arrived are compared: "FRA" at the end of the data is a frame cut
  // short, while "FRX" is no frame line at all.
  if (std::string_view(reinterpret_cast<const char*>(tag), got) != kFrameTag.substr(0, got)) {
    return fail(msg::kNoFrameLine);
  }
  if (got < sizeof tag) {
    return fail(msg::kFrameCutShort);
  }
  std::uint8_t byte = 0;
  if (!nextByte(byte)) {
    return fail(readError_ ? msg::kCouldNotRead : msg::kFrameCutShort);
  }
  if (byte == '\n') {
    return nullptr;
  }
  if (byte != ' ') {
    return fail(msg::kNoFrameLine);
  }
  // Frame parameters are allowed and carry nothing a sample-by-sample comparison needs.
  for (std::size_t length = 0;; ++length) {
    if (!nextByte(byte)) {
      return fail(readError_ ? msg::kCouldNotRead : msg::kFrameCutShort);
    }
    if (byte == '\n') {
      return nullptr;
    }
    if (length == kLongestLine) {
      return fail(msg::kFrameHeaderNeverEnds);
    }
  }
}

// Must follow a beginFrame that found a frame. `samples` needs room for frameBytes() bytes, or is
// null to skip the frame.
const char* SequenceReader::readSamples(std::uint8_t* samples) noexcept {
  if (failed_ != nullptr) {
    return failed_;
  }
  const std::uint64_t bytes = shape_.frameBytes();
  // Tested on the 64-bit count, before it is narrowed to std::size_t.
  if (bytes > SampleBuffer::kLargestAllocation) {
    return fail(msg::kFrameTooLarge);
  }
  const std::size_t count = static_cast<std::size_t>(bytes);
  std::size_t got = 0;
  if (samples != nullptr) {
    got = take(samples, count);
  } else {
    // A stream cannot seek, so a skipped frame is read and thrown away: 40000 bytes go as 16384,
    // 16384 and 7232.
    std::uint8_t scratch[16384];
    for (std::size_t piece = 0; got < count; got += piece) {
      const std::size_t want = std::min(sizeof scratch, count - got);
      piece = take(scratch, want);
      if (piece < want) {
        // The break skips the loop's own increment, so the short piece is added here.
        got += piece;
        break;
      }
    }
  }
  if (got < count) {
    return fail(readError_ ? msg::kCouldNotRead : msg::kFrameCutShort);
  }
  if (samples != nullptr && shape_.bytesPerSample() == 2) {
    toMachineOrder(samples, count);
  }
  ++frames_;
  return nullptr;
}

// False also when the size cannot be known, as for a stream: it means "not known to be short", not
// "long enough".
bool SequenceReader::holdsFewerThan(std::uint64_t bytes) const noexcept {
  platform::FileStamp stamp;
  bool regular = false;
  if (!positioned_ || !platform::stampOf(fd_, stamp, regular)) {
    return false;
  }
  const std::uint64_t position = logicalPosition();
  // The size is compared with the position first, so the subtraction cannot wrap. At position 90
  // of a 100-byte file, 10 bytes remain, fewer than a frame of 20.
  return stamp.size < 0 || static_cast<std::uint64_t>(stamp.size) < position ||
         static_cast<std::uint64_t>(stamp.size) - position < bytes;
}

// Steps over a frame without reading it and gives the offset at which readSamplesAt or inPlace can
// find it later. It needs a positioned file with nothing pending; on a stream it fails, and the
// sequence ends there.
const char* SequenceReader::deferSamples(std::uint64_t& offset) noexcept {
  if (failed_ != nullptr) {
    return failed_;
  }
  const std::uint64_t bytes = shape_.frameBytes();
  if (!positioned_ || pendingStart_ < pendingEnd_ || holdsFewerThan(bytes)) {
    return fail(msg::kFrameCutShort);
  }
  offset = logicalPosition();
  const std::size_t buffered = bufferEnd_ - bufferStart_;
  // With 1000 bytes buffered, a frame of 300 only moves bufferStart_. One of 5000 drops the buffer
  // and moves filePosition_ past the frame, counted from `offset` because filePosition_ already
  // stands beyond the buffered bytes.
  if (bytes <= buffered) {
    bufferStart_ += static_cast<std::size_t>(bytes);
  } else {
    bufferStart_ = bufferEnd_ = 0;
    filePosition_ = offset + bytes;
  }
  ++frames_;
  return nullptr;
}

// Changes no member, so it does not disturb the sequential reading, and its errors are returned
// without being kept in failed_. With two-byte samples, `offset` and `count` must cover whole
// samples, or a big-endian machine would swap the wrong pairs.
const char* SequenceReader::readSamplesAt(std::uint64_t offset, std::uint8_t* out,
                                          std::size_t count) const noexcept {
  for (std::size_t got = 0; got < count;) {
    const long long n =
        platform::readAt(fd_, out + got, count - got, static_cast<long long>(offset + got));
    if (n <= 0) {
      // Zero means the file ends before the range does, for instance because it became shorter
      // after the frame was deferred.
      return n < 0 ? msg::kCouldNotRead : msg::kFrameCutShort;
    }
    got += static_cast<std::size_t>(n);
  }
  if (shape_.bytesPerSample() == 2) {
    toMachineOrder(out, count);
  }
  return nullptr;
}

// False is not an error and leaves mapping_ as it was: inPlace then gives null and the samples
// have to be read.
bool SequenceReader::mapIfResident() noexcept {
  platform::FileStamp stamp;
  bool regular = false;
  if (!positioned_ || !platform::stampOf(fd_, stamp, regular) || !regular ||
      stamp.size < static_cast<long long>(SampleBuffer::kMappedFrom) ||
      static_cast<std::uint64_t>(stamp.size) > SIZE_MAX) {
    return false;
  }
  SampleBuffer mapping = SampleBuffer::mapFile(fd_, static_cast<std::size_t>(stamp.size));
  // A mapping that is not resident is released on return, since only mapping_ keeps one alive.
  if (!mapping || !mapping.isResident()) {
    return false;
  }
  mapping_ = std::move(mapping);
  return true;
}

// Null means the caller must use readSamplesAt instead. The pointer is valid only as long as
// mapping_ is.
const std::uint8_t* SequenceReader::inPlace(std::uint64_t offset,
                                            std::uint64_t count) const noexcept {
  // Two-byte samples can be used in place only if the machine is little-endian and they start at
  // an even offset; a Y4M header of odd length can make that fail for one frame and not for
  // another.
  const bool asTheyAre = shape_.bytesPerSample() == 1 ||
                         (std::endian::native == std::endian::little && offset % 2 == 0);
  // Testing `offset` first keeps the subtraction from wrapping, and offset + count, which could
  // overflow, is never formed.
  if (!mapping_.isFileMapping() || !asTheyAre || offset > mapping_.size() ||
      count > mapping_.size() - offset) {
    return nullptr;
  }
  return mapping_.get() + offset;
}

// At the end, `samples` is left untouched. For PGM the frame size is unknown before the first
// beginFrame, so a caller that must size its buffer from it calls the two steps itself.
const char* SequenceReader::readFrame(std::uint8_t* samples, bool& ended) noexcept {
  if (const char* error = beginFrame(ended); error != nullptr || ended) {
    return error;
  }
  return readSamples(samples);
}
