#include "PGM.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "MappedFiles.h"
#include "PGMMessages.h"
#include "fileMappingTable.h"
#include "platform.h"
#include "secondLook.h"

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

// The two byte sources the header parser reads from: a stream, one read request at a time, and
// a file mapped into memory.
class StreamBytes {
 public:
  explicit StreamBytes(std::FILE* file) : file_(file) {}
  bool next(std::uint8_t& byte) { return platform::readStream(file_, &byte, 1) == 1; }
  std::size_t take(std::uint8_t* out, std::size_t count) {
    return platform::readStream(file_, out, count);
  }

 private:
  std::FILE* file_;
};

class MemoryBytes {
 public:
  MemoryBytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool next(std::uint8_t& byte) {
    if (position_ == size_) {
      return false;
    }
    byte = data_[position_++];
    return true;
  }
  std::size_t take(std::uint8_t* out, std::size_t count) {
    const std::size_t available = size_ - position_;
    count = count < available ? count : available;
    std::memcpy(out, data_ + position_, count);
    position_ += count;
    return count;
  }
  std::size_t position() const { return position_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// Bytes from a caller's function, one at a time.
class CallbackBytes {
 public:
  CallbackBytes(NextHeaderByte next, void* source) : next_(next), source_(source) {}
  bool next(std::uint8_t& byte) { return next_(source_, byte); }
  std::size_t take(std::uint8_t* out, std::size_t count) {
    std::size_t taken = 0;
    while (taken < count && next_(source_, out[taken])) {
      ++taken;
    }
    return taken;
  }

 private:
  NextHeaderByte next_;
  void* source_;
};

// One header parameter: whitespace, a non-zero digit, up to four more digits, one whitespace
// byte that ends it. The caller has just consumed a whitespace byte.
template <class Bytes>
const char* readParameter(Bytes& bytes, const msg::Parameter& messages, std::uint32_t& value) {
  std::uint8_t byte = 0;
  do {
    if (!bytes.next(byte)) {
      return messages.couldNotReadBeginning;
    }
  } while (isHeaderWhitespace(byte));
  if (!isNonZeroDigit(byte)) {
    return messages.firstNotNonZeroDigit;
  }
  value = byte - '0';
  for (int position = 1;; ++position) {
    if (!bytes.next(byte)) {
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

template <class Bytes>
const char* readMagic(Bytes& bytes) {
  std::uint8_t magic[3];
  if (bytes.take(magic, sizeof magic) != sizeof magic) {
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

  std::size_t sampleCount() const { return std::size_t{width} * std::size_t{height}; }
};

// All three parameters are read before any value is judged, so a later text error wins.
template <class Bytes>
const char* readHeader(Bytes& bytes, Header& header) {
  if (const char* error = readMagic(bytes)) {
    return error;
  }
  if (const char* error = readParameter(bytes, msg::kWidth, header.width)) {
    return error;
  }
  if (const char* error = readParameter(bytes, msg::kHeight, header.height)) {
    return error;
  }
  if (const char* error = readParameter(bytes, msg::kMaxVal, header.maxVal)) {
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

// A record for the header's size that takes `samples`; null when either cannot be had.
std::unique_ptr<PGM> createPGM(const Header& header, SampleBuffer samples) {
  if (!samples) {
    return nullptr;
  }
  std::unique_ptr<PGM> image(new (std::nothrow) PGM);
  if (!image) {
    return nullptr;
  }
  image->width = static_cast<std::int32_t>(header.width);
  image->height = static_cast<std::int32_t>(header.height);
  image->samples = std::move(samples);
  return image;
}

// The whole of the regular file `fd` mapped, when `reading` asks for it and the system will map
// it; otherwise empty, and the file is read as a stream.
SampleBuffer mapWholeFile(int fd, const platform::FileStamp& status, PGMReading reading) {
  if (reading == PGMReading::copy || status.size <= 0) {
    return {};
  }
  const auto length = static_cast<std::uint64_t>(status.size);
  if (length > SIZE_MAX ||
      (reading == PGMReading::mapLargeFiles && length < SampleBuffer::kMappedFrom)) {
    return {};
  }
  return SampleBuffer::mapFile(fd, static_cast<std::size_t>(length));
}

// Header and samples from the mapping, or for a file on disk the header from its first piece.
// Null in `slot` with a null result means that the stream path must read the file: its length
// does not match its header (every such file fails, and the stream path reports how), or it
// changed while its header was read, so that what was read may be no header the file ever had
// (the stream path then reads the file as it now is), or its header goes on past the first read.
const char* readInPlace(SampleBuffer file, std::unique_ptr<PGM>& slot) {
  std::size_t available = 0;
  const std::uint8_t* first = file.firstBytes(available);
  MemoryBytes bytes(first, available);
  Header header;
  const char* error = readHeader(bytes, header);
  if (file.fileChanged() || (bytes.position() == available && available < file.size())) {
    return nullptr;
  }
  if (error != nullptr) {
    return error;
  }
  if (file.size() - bytes.position() != header.sampleCount()) {
    return nullptr;
  }
  file.skip(bytes.position());
  slot = createPGM(header, std::move(file));
  return slot ? nullptr : msg::kCouldNotCreateBuffer;
}

// True when `file` is a regular file that holds fewer than `count` bytes past its position.
bool holdsFewerThan(std::FILE* file, std::size_t count) {
  platform::FileStamp status;
  bool regular = false;
  const long long position = platform::positionOf(file);
  return position >= 0 && platform::stampOf(platform::descriptorOf(file), status, regular) &&
         regular && status.size - position < static_cast<std::int64_t>(count);
}

// A regular file read through the stream, watched from before its first byte is read: by a slot
// of the table, or where none can be had (the table full, a descriptor in the upper half of the
// limit) by its stamp alone. Either way a write under way is waited for once the state is taken.
class StreamWatch {
 public:
  explicit StreamWatch(int fd) : fd_(fd) { take(); }
  ~StreamWatch() { file_mapping_table::unwatch(slot_); }
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  FileChange change() const {
    namespace table = file_mapping_table;
    if (slot_ != table::kNoSlot) {
      return table::changeOf(slot_);
    }
    table::FileStamp now;
    if (!stamped_) {
      return FileChange::none;  // a file that cannot be asked gives no evidence either way
    }
    return table::stampOf(fd_, now) ? table::changeBetween(stamp_, now) : FileChange::ofContent;
  }
  void restamp() {
    if (slot_ != file_mapping_table::kNoSlot) {
      file_mapping_table::restamp(slot_);
    } else {
      stamped_ = file_mapping_table::stampOf(fd_, stamp_);
    }
  }
  // The state taken anew, with the wait, for a read from the first byte again.
  void renew() {
    file_mapping_table::unwatch(slot_);
    take();
  }

 private:
  void take() {
    slot_ = file_mapping_table::watch(fd_);
    stamped_ =
        slot_ == file_mapping_table::kNoSlot && file_mapping_table::stampBeforeReading(fd_, stamp_);
  }

  int fd_;
  int slot_ = file_mapping_table::kNoSlot;
  bool stamped_ = false;
  file_mapping_table::FileStamp stamp_;
};

// With `watch`, a file that moved by the end of its header sets `movedBeforeSamples` and gives
// neither record nor message: what was read may be no header the file ever had.
const char* readStreamed(std::FILE* file, std::unique_ptr<PGM>& slot, const StreamWatch* watch,
                         bool& movedBeforeSamples) {
  StreamBytes bytes(file);
  Header header;
  const char* headerError = readHeader(bytes, header);
  movedBeforeSamples = watch != nullptr && watch->change() != FileChange::none;
  if (movedBeforeSamples) {
    return nullptr;
  }
  if (headerError != nullptr) {
    return headerError;
  }
  // Samples that no process of this build can hold (65535 x 65535 on 32 bits): a file too short
  // for them is a short read, as it is where the memory can be had.
  if (header.sampleCount() > SampleBuffer::kLargestAllocation) {
    return holdsFewerThan(file, header.sampleCount()) ? msg::kCouldNotReadSamples
                                                      : msg::kCouldNotCreateBuffer;
  }
  slot = createPGM(header, SampleBuffer::allocate(header.sampleCount()));
  if (!slot) {
    return msg::kCouldNotCreateBuffer;
  }
  const std::size_t count = header.sampleCount();
  if (platform::readStream(file, slot->samples.writable(), count) != count) {
    return msg::kCouldNotReadSamples;
  }
  // One byte is proof enough; counting them all would never end on a pipe that keeps writing.
  std::uint8_t extra = 0;
  if (bytes.next(extra)) {
    return msg::kTrailingData;
  }
  return nullptr;
}

bool sameImage(const PGM& a, const PGM& b) {
  return a.width == b.width && a.height == b.height &&
         std::memcmp(a.samples.get(), b.samples.get(), a.sampleCount()) == 0;
}

// The stream path, for a regular file that another process may change while it is read: a read
// that saw more than one state of the file has no result of its own. A file that moved before
// its samples were read is read again, once, from its first byte, as it then is. When only its
// change time moved, the second look decides (secondLook.h).
const char* readStreamedOnce(std::FILE* file, bool regular, std::unique_ptr<PGM>& slot) {
  bool moved = false;
  if (!regular) {
    return readStreamed(file, slot, nullptr, moved);
  }
  StreamWatch watch(platform::descriptorOf(file));
  const char* error = readStreamed(file, slot, &watch, moved);
  if (moved) {
    watch.renew();
    error = std::fseek(file, 0, SEEK_SET) == 0 ? readStreamed(file, slot, &watch, moved)
                                               : msg::kCouldNotReadSamples;
    if (moved) {
      slot.reset();
      return msg::kCouldNotReadSamples;
    }
  }
  StreamWatch* const files[] = {&watch};
  const int blamed = second_look::fileToBlame(
      files, [](const StreamWatch& w) { return w.change(); }, [](StreamWatch& w) { w.restamp(); },
      [&] {
        std::unique_ptr<PGM> again;
        bool ignored = false;
        const char* errorAgain = std::fseek(file, 0, SEEK_SET) == 0
                                     ? readStreamed(file, again, nullptr, ignored)
                                     : msg::kCouldNotReadSamples;
        const bool same = errorAgain == error && (slot == nullptr) == (again == nullptr) &&
                          (slot == nullptr || error != nullptr || sameImage(*slot, *again));
        return same ? second_look::kSame : second_look::kDiffers;
      });
  if (blamed != second_look::kStands) {
    slot.reset();
    return msg::kCouldNotReadSamples;
  }
  return error;
}

}  // namespace

const char* PGM::readPGM(std::unique_ptr<PGM>& slot, const char* filename,
                         PGMReading reading) noexcept {
  int openReason = 0;
  return readPGM(slot, filename, reading, openReason);
}

const char* PGM::readPGM(std::unique_ptr<PGM>& slot, const char* filename, PGMReading reading,
                         int& openReason) noexcept {
  openReason = 0;
  if (slot) {
    return msg::kNonZeroSlot;
  }
  if (filename == nullptr) {
    return msg::kZeroFilename;
  }
  const FaultsReachTheGuard faults;  // the header is parsed from the mapping
  File file(platform::openForReading(filename, openReason));
  if (!file) {
    return msg::kCouldNotOpen;
  }
  const int fd = platform::descriptorOf(file.get());
  platform::FileStamp status;
  bool regular = false;
  regular = platform::stampOf(fd, status, regular) && regular;
  // The mapping path reads nothing through the stream, so the stream path can still start at
  // the first byte.
  if (regular) {
    if (SampleBuffer mapping = mapWholeFile(fd, status, reading)) {
      if (reading == PGMReading::mapResidentFiles) {
        mapping.stayOnDisk();  // a file still on disk, read in large pieces as it is summed
      }
      if (const char* error = readInPlace(std::move(mapping), slot)) {
        return error;
      }
    }
  }
  if (!slot) {
    if (const char* error = readStreamedOnce(file.get(), regular, slot)) {
      return error;
    }
  }
  if (std::fclose(file.release()) != 0) {
    return msg::kCouldNotClose;
  }
  return nullptr;
}

const char* readPGMHeader(NextHeaderByte next, void* source, std::uint32_t& width,
                          std::uint32_t& height) noexcept {
  CallbackBytes bytes(next, source);
  Header header;
  const char* error = readHeader(bytes, header);
  width = header.width;
  height = header.height;
  return error;
}

const char* PGM::checkSamples() const noexcept {
  return samples.fileChanged() ? msg::kCouldNotReadSamples : nullptr;
}
