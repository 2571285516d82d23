#include "SampleBuffer.h"

#include <new>
#include <utility>

#include "fileMappingTable.h"
#include "platform.h"

namespace {

constexpr std::size_t kHugePage = platform::kHugePage;
static_assert(SampleBuffer::kLargestAllocation <= SIZE_MAX - 2 * kHugePage);
// A mapped buffer is made of whole huge pages: filling it then takes one fault per 2 MiB, and the
// unused end of the last page costs at most 2 MiB of memory.

std::size_t roundUp(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Reads [offset, offset + length) of the file on disk into the piece, as many calls as it takes.
bool readPiece(int fd, std::uint8_t* piece, std::size_t length, std::size_t offset) {
  for (std::size_t done = 0; done < length;) {
    const long long got =
        platform::readAt(fd, piece + done, length - done, static_cast<long long>(offset + done));
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

SampleBuffer SampleBuffer::allocate(std::size_t size) noexcept {
  SampleBuffer buffer;
  std::uint8_t* data = nullptr;
  // Keeps the rounding below from overflowing. A 32-bit process can still map more than 2 GiB.
  if (size > kLargestAllocation) {
    return buffer;
  }
  // Only a large block is mapped. A small one comes from the heap, which reuses its blocks:
  // unmapping one would stop every thread of a process that scores many pairs at once.
  if (size >= kMappedFrom) {
    const std::size_t length = roundUp(size, kHugePage);
    data = static_cast<std::uint8_t*>(platform::mapHugeAligned(length));
    buffer.mappingLength_ = length;
  }
  if (buffer.mappingLength_ == 0) {
    data = new (std::nothrow) std::uint8_t[size == 0 ? 1 : size];
  }
  if (data == nullptr) {
    buffer.mappingLength_ = 0;
    return buffer;
  }
  buffer.mapping_ = buffer.data_ = data;
  buffer.size_ = size;
  return buffer;
}

SampleBuffer SampleBuffer::mapFile(int fd, std::size_t length) noexcept {
  SampleBuffer buffer;
  const file_mapping_table::Mapping mapping = file_mapping_table::map(fd, length);
  if (mapping.data == nullptr) {
    return buffer;
  }
  buffer.mapping_ = buffer.data_ = mapping.data;
  buffer.mappingLength_ = buffer.size_ = mapping.length;
  buffer.slot_ = mapping.slot;
  // A file still on disk is read in pieces: a wider read-ahead keeps the disk ahead of the sum.
  buffer.onDiskWhenMapped_ = !buffer.isResident();
  if (buffer.onDiskWhenMapped_) {
    platform::adviseReadingFromDisk(fd);
  }
  return buffer;
}

bool SampleBuffer::stayOnDisk() noexcept {
  // Told when the file was mapped: asking again costs a system call per file.
  if (!isFileMapping() || !onDiskWhenMapped_) {
    return false;
  }
  piece_ = new (std::nothrow) std::uint8_t[kPiece];
  if (piece_ == nullptr) {
    return false;
  }
  file_mapping_table::unmapKeepingWatch({mapping_, mappingLength_, slot_});
  mapping_ = data_ = nullptr;
  mappingLength_ = 0;
  return true;
}

const std::uint8_t* SampleBuffer::samplesAt(std::size_t offset, std::size_t length) const noexcept {
  if (!isOnDisk()) {
    return data_ + offset;
  }
  const int fd = file_mapping_table::descriptorOf(slot_);
  return length <= kPiece && readPiece(fd, piece_, length, skipped_ + offset) ? piece_ : nullptr;
}

const std::uint8_t* SampleBuffer::firstBytes(std::size_t& length) const noexcept {
  if (!isOnDisk()) {
    length = size_;
    return data_;
  }
  const long long got = platform::readAt(file_mapping_table::descriptorOf(slot_), piece_,
                                         size_ < kHeaderRead ? size_ : kHeaderRead, 0);
  length = got > 0 ? static_cast<std::size_t>(got) : 0;
  return piece_;
}

bool SampleBuffer::fileChanged() const noexcept {
  return file_mapping_table::fileChanged(slot_);
}

bool SampleBuffer::onlyChangeTimeMoved() const noexcept {
  return file_mapping_table::changeOf(slot_) == file_mapping_table::Change::ofChangeTime;
}

void SampleBuffer::restampFile() const noexcept {
  file_mapping_table::restamp(slot_);
}

bool SampleBuffer::isResident() const noexcept {
  if (isOnDisk()) {
    return false;
  }
  return !isFileMapping() || size_ == 0 || platform::isPageResident(data_ + size_ - 1);
}

void SampleBuffer::skip(std::size_t count) noexcept {
  count = count < size_ ? count : size_;
  size_ -= count;
  if (isOnDisk()) {
    skipped_ += count;
    file_mapping_table::keepHeader(slot_, piece_, skipped_);
    return;
  }
  data_ += count;
  file_mapping_table::keepHeader(slot_, mapping_, static_cast<std::size_t>(data_ - mapping_));
}

void SampleBuffer::release() noexcept {
  if (isOnDisk()) {
    file_mapping_table::unwatch(slot_);
    delete[] piece_;
    piece_ = nullptr;
    size_ = skipped_ = 0;
    slot_ = file_mapping_table::kNoSlot;
    return;
  }
  if (mapping_ == nullptr) {
    return;
  }
  if (isFileMapping()) {
    file_mapping_table::unmap({mapping_, mappingLength_, slot_});
  } else if (mappingLength_ == 0) {
    delete[] mapping_;
  } else {
    platform::unmapMemory(mapping_, mappingLength_);
  }
  mapping_ = data_ = nullptr;
  mappingLength_ = size_ = 0;
  slot_ = file_mapping_table::kNoSlot;
}

SampleBuffer::~SampleBuffer() {
  release();
}

SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(std::exchange(other.mappingLength_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      piece_(std::exchange(other.piece_, nullptr)),
      skipped_(std::exchange(other.skipped_, 0)),
      slot_(std::exchange(other.slot_, file_mapping_table::kNoSlot)),
      onDiskWhenMapped_(std::exchange(other.onDiskWhenMapped_, false)) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
  SampleBuffer taken(std::move(other));
  std::swap(mapping_, taken.mapping_);  // the old contents leave with `taken`
  std::swap(mappingLength_, taken.mappingLength_);
  std::swap(data_, taken.data_);
  std::swap(size_, taken.size_);
  std::swap(piece_, taken.piece_);
  std::swap(skipped_, taken.skipped_);
  std::swap(slot_, taken.slot_);
  std::swap(onDiskWhenMapped_, taken.onDiskWhenMapped_);
  return *this;
}
