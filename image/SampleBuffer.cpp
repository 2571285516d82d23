#include "SampleBuffer.h"

#include <mutex>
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

// Heap blocks start on a cache line: a vector loop then loads whole lines of both images.
constexpr std::align_val_t kHeapAlignment{64};

std::uint8_t* newHeapBlock(std::size_t capacity) noexcept {
  return static_cast<std::uint8_t*>(::operator new[](capacity, kHeapAlignment, std::nothrow));
}

void deleteHeapBlock(std::uint8_t* block) noexcept {
  ::operator delete[](block, kHeapAlignment);
}

// Set once the kept blocks are freed, at the process's exit: a buffer released later frees its
// own block. Plain static storage, so still readable then.
bool keptBlocksGone = false;

// The heap blocks the process released last, kept for its next allocations: a job that reads
// pair after pair then reuses pages it faulted in, where the allocator handed a block back to the
// system after every pair and faulted it in again. At most kKeptBlocks blocks, each smaller than
// kMappedFrom, shared by every thread behind a lock held for a few comparisons; a block is freed
// outside it.
class KeptBlocks {
 public:
  ~KeptBlocks() {
    keptBlocksGone = true;
    for (const Block& block : blocks_) {
      deleteHeapBlock(block.data);
    }
  }
  // A kept block of at least `size` bytes and at most twice that, the smallest (null when none),
  // and its capacity.
  std::uint8_t* take(std::size_t size, std::size_t& capacity) noexcept {
    const std::lock_guard lock(mutex_);
    Block* best = nullptr;
    for (Block& block : blocks_) {
      if (block.data != nullptr && block.capacity >= size && block.capacity / 2 <= size &&
          (best == nullptr || block.capacity < best->capacity)) {
        best = &block;
      }
    }
    if (best == nullptr) {
      return nullptr;
    }
    capacity = best->capacity;
    return std::exchange(*best, Block{}).data;
  }
  // Frees every kept block; returns their bytes.
  std::size_t freeAll() noexcept {
    Block taken[SampleBuffer::kKeptBlocks];
    {
      const std::lock_guard lock(mutex_);
      std::swap(taken, blocks_);
    }
    std::size_t bytes = 0;
    for (const Block& block : taken) {
      deleteHeapBlock(block.data);
      bytes += block.capacity;
    }
    return bytes;
  }
  // Keeps `data` in an empty slot or in place of the smallest kept block, if that is no larger
  // (of two alike, the one released last is likelier in the cache); returns the block left out,
  // for the caller to free (null when none).
  std::uint8_t* keep(std::uint8_t* data, std::size_t capacity) noexcept {
    const std::lock_guard lock(mutex_);
    Block* smallest = &blocks_[0];
    for (Block& block : blocks_) {
      if (block.data == nullptr) {
        smallest = &block;
        break;
      }
      if (block.capacity < smallest->capacity) {
        smallest = &block;
      }
    }
    if (smallest->data != nullptr && smallest->capacity > capacity) {
      return data;
    }
    return std::exchange(*smallest, Block{data, capacity}).data;
  }

 private:
  struct Block {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
  };
  std::mutex mutex_;
  Block blocks_[SampleBuffer::kKeptBlocks];
};

// Made at its first use, so that it outlives every buffer made before it.
KeptBlocks& keptBlocks() {
  static KeptBlocks blocks;
  return blocks;
}

}  // namespace

SampleBuffer SampleBuffer::allocate(std::size_t size) noexcept {
  SampleBuffer buffer;
  // Keeps the rounding below from overflowing. A 32-bit process can still map more than 2 GiB.
  if (size > kLargestAllocation) {
    return buffer;
  }
  State& state = buffer.state_;
  // Only a large block is mapped. A small one comes from the heap, which reuses its blocks:
  // unmapping one would stop every thread of a process that scores many pairs at once.
  if (size >= kMappedFrom) {
    state.length = roundUp(size, kHugePage);
    state.block = static_cast<std::uint8_t*>(platform::mapHugeAligned(state.length));
    state.kind = Kind::hugePages;
  } else {
    state.length = size == 0 ? 1 : size;
    if (!keptBlocksGone) {
      state.block = keptBlocks().take(state.length, state.length);
    }
    if (state.block == nullptr) {
      state.block = newHeapBlock(state.length);
    }
    state.kind = Kind::heap;
  }
  if (state.block == nullptr) {
    state = State{};
    return buffer;
  }
  state.size = size;
  return buffer;
}

std::size_t SampleBuffer::freeKeptBlocks() noexcept {
  return keptBlocksGone ? 0 : keptBlocks().freeAll();
}

SampleBuffer SampleBuffer::mapFile(int fd, std::size_t length) noexcept {
  SampleBuffer buffer;
  const file_mapping_table::Mapping mapping = file_mapping_table::map(fd, length);
  if (mapping.data == nullptr) {
    return buffer;
  }
  State& state = buffer.state_;
  state.kind = Kind::fileMapping;
  state.block = mapping.data;
  state.length = state.size = mapping.length;
  state.slot = mapping.slot;
  // A file still on disk is read in pieces: a wider read-ahead keeps the disk ahead of the sum.
  state.onDiskWhenMapped = !buffer.isResident();
  if (state.onDiskWhenMapped) {
    platform::adviseReadingFromDisk(fd);
  }
  return buffer;
}

bool SampleBuffer::stayOnDisk() noexcept {
  // Told when the file was mapped: asking again costs a system call per file.
  if (state_.kind != Kind::fileMapping || !state_.onDiskWhenMapped) {
    return false;
  }
  std::uint8_t* piece = new (std::nothrow) std::uint8_t[kPiece];
  if (piece == nullptr) {
    return false;
  }
  file_mapping_table::unmapKeepingWatch({state_.block, state_.length, state_.slot});
  state_.kind = Kind::onDisk;
  state_.block = piece;
  state_.length = kPiece;
  return true;
}

const std::uint8_t* SampleBuffer::samplesAt(std::size_t offset, std::size_t length) const noexcept {
  if (state_.kind != Kind::onDisk) {
    return get() + offset;
  }
  return length <= kPiece && readSamples(offset, length, state_.block) ? state_.block : nullptr;
}

bool SampleBuffer::readSamples(std::size_t offset, std::size_t length,
                               std::uint8_t* into) const noexcept {
  if (state_.kind != Kind::fileMapping && state_.kind != Kind::onDisk) {
    return false;
  }
  return readPiece(file_mapping_table::descriptorOf(state_.slot), into, length,
                   state_.skipped + offset);
}

bool SampleBuffer::inSmallPiecesAt(std::size_t offset) const noexcept {
  if (state_.kind != Kind::fileMapping || offset > state_.size) {
    return false;
  }
  // Both touches within one block of twice the fault-around, of the file's own offsets: a folio
  // that large holds both, so that they fault twice only where the folios are smaller.
  const std::size_t block = 2 * kFaultAround;
  const std::size_t at = state_.skipped + offset;
  const std::size_t first = at / block * block + (at % block != 0 ? block : 0);
  if (first < at || first >= state_.length || state_.length - first <= kFaultAround) {
    return false;
  }
  const long long before = platform::minorFaults();
  const auto* touched = reinterpret_cast<const volatile std::uint8_t*>(state_.block + first);
  static_cast<void>(touched[0]);
  static_cast<void>(touched[kFaultAround]);
  return before >= 0 && platform::minorFaults() - before >= 2;
}

const std::uint8_t* SampleBuffer::firstBytes(std::size_t& length) const noexcept {
  if (state_.kind != Kind::onDisk) {
    length = state_.size;
    return get();
  }
  const std::size_t first = state_.size >= kLargeFirstReadFrom ? kPiece : kHeaderRead;
  const long long got =
      platform::readAt(file_mapping_table::descriptorOf(state_.slot), state_.block,
                       state_.size < first ? state_.size : first, 0);
  length = got > 0 ? static_cast<std::size_t>(got) : 0;
  return state_.block;
}

bool SampleBuffer::fileChanged() const noexcept {
  return file_mapping_table::fileChanged(state_.slot);
}

bool SampleBuffer::onlyChangeTimeMoved() const noexcept {
  return file_mapping_table::changeOf(state_.slot) == file_mapping_table::Change::ofChangeTime;
}

FileChange SampleBuffer::change() const noexcept {
  return file_mapping_table::changeOf(state_.slot);
}

void SampleBuffer::restampFile() const noexcept {
  file_mapping_table::restamp(state_.slot);
}

bool SampleBuffer::isResident() const noexcept {
  switch (state_.kind) {
    case Kind::onDisk:
      return false;
    case Kind::fileMapping:
      return state_.size == 0 || platform::isPageResident(get() + state_.size - 1);
    default:
      return true;
  }
}

void SampleBuffer::skip(std::size_t count) noexcept {
  count = count < state_.size ? count : state_.size;
  state_.size -= count;
  state_.skipped += count;
  // A file on disk's header is in its piece, where firstBytes read it.
  file_mapping_table::keepHeader(state_.slot, state_.block, state_.skipped);
}

void SampleBuffer::release() noexcept {
  switch (state_.kind) {
    case Kind::empty:
      break;
    case Kind::heap:
      deleteHeapBlock(keptBlocksGone ? state_.block
                                     : keptBlocks().keep(state_.block, state_.length));
      break;
    case Kind::hugePages:
      platform::unmapMemory(state_.block, state_.length);
      break;
    case Kind::fileMapping:
      file_mapping_table::unmap({state_.block, state_.length, state_.slot});
      break;
    case Kind::onDisk:
      file_mapping_table::unwatch(state_.slot);
      delete[] state_.block;
      break;
  }
  state_ = State{};
}

SampleBuffer::~SampleBuffer() {
  release();
}

SampleBuffer::SampleBuffer(SampleBuffer&& other) noexcept
    : state_(std::exchange(other.state_, State{})) {}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
  SampleBuffer taken(std::move(other));
  std::swap(state_, taken.state_);  // the old contents leave with `taken`
  return *this;
}
