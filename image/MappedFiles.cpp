#include "MappedFiles.h"

#include <atomic>
#include <cstdint>

#include "fileMappingTable.h"
#include "platform.h"

namespace file_mapping_table {
namespace {

// One file read or viewed. The signal handler reads only the atomics; the rest belongs to the
// thread that claimed the slot. Every member starts as zero, so that the table takes no room in
// the binary.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};  // [begin, end) is empty whenever the slot is not mapped
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
  int fd = 0;  // the kept duplicate; meaningful only while taken
  FileStamp stamp;
  std::size_t headerLength = 0;  // the bytes before the samples, and their digest
  std::uint64_t headerDigest = 0;
};

// A signal handler can reach nothing but static storage: hence this table, the library's only
// state. More live files than slots are read by copying instead.
constexpr std::size_t kSlots = 4096;
Slot table[kSlots];
std::atomic<std::size_t> pageSize{4096};

// A mapping keeps a descriptor of its file open for as long as it lives. Those descriptors may
// take only the lower half of what the process may open, so that a host holding many records can
// still open files; past that, files are copied.
bool leavesRoomForTheHost(int fd) {
  return platform::inLowerHalfOfDescriptors(fd);
}

std::size_t roundUpToPage(std::size_t value) {
  const std::size_t page = pageSize.load();
  return (value + page - 1) / page * page;
}

// Waits for a write that another process has under way on the file, where the system can tell:
// such a write set the file's times when it began; without the wait it could still be copying
// under a state that looks unchanged to the end.
void waitForAWriteUnderWay(int fd) {
  platform::waitForAWriteUnderWay(fd);
}

constexpr std::size_t kHeaderKept = 4096;
constexpr std::size_t kNoHeaderKept = SIZE_MAX;

std::uint64_t digestOf(const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t digest = 1469598103934665603u;  // FNV-1a
  for (std::size_t i = 0; i < length; ++i) {
    digest = (digest ^ bytes[i]) * 1099511628211u;
  }
  return digest;
}

// True when the first `length` (at most kHeaderKept) bytes of the file, read again, have `digest`.
bool headerIsAsKept(int fd, std::size_t length, std::uint64_t digest) {
  std::uint8_t header[kHeaderKept];
  return platform::readAt(fd, header, length, 0) == static_cast<long long>(length) &&
         digestOf(header, length) == digest;
}

// Closes the slot's duplicate, then gives the slot back, so that no claim finds it still open.
void release(int index) {
  Slot& slot = table[index];
  platform::closeDescriptor(slot.fd);
  slot.fd = 0;
  slot.taken.store(false);
}

// Takes a free slot for the open file `fd`: a kept duplicate and the file's state, taken before
// waiting for a write under way, so that one that begins meanwhile moves the state.
int claim(int fd) {
  for (std::size_t index = 0; index < kSlots; ++index) {
    Slot& slot = table[index];
    bool expected = false;
    if (!slot.taken.compare_exchange_strong(expected, true)) {
      continue;
    }
    slot.cut.store(false);
    slot.fd = platform::duplicate(fd);
    if (slot.fd < 0 || !leavesRoomForTheHost(slot.fd) || !stampOf(slot.fd, slot.stamp)) {
      if (slot.fd >= 0) {
        platform::closeDescriptor(slot.fd);
      }
      slot.fd = 0;
      slot.taken.store(false);
      return kNoSlot;
    }
    slot.headerLength = kNoHeaderKept;  // until keepHeader() says how long it is
    waitForAWriteUnderWay(slot.fd);
    return static_cast<int>(index);
  }
  return kNoSlot;
}

// Zeros in place of the rest of the live mapping that holds `address`; false when none does.
// Called in the fault guard.
bool replaceLostPages(std::uintptr_t address) noexcept {
  for (Slot& slot : table) {
    const std::uintptr_t begin = slot.begin.load();
    const std::uintptr_t end = slot.end.load();
    if (begin <= address && address < end && slot.begin.load() == begin) {
      const std::uintptr_t page = address / pageSize.load() * pageSize.load();
      if (platform::replaceWithZeros(reinterpret_cast<void*>(begin), reinterpret_cast<void*>(page),
                                     end - page)) {
        slot.cut.store(true);
        return true;
      }
    }
  }
  return false;
}

// True when the file of a live mapping is no longer the size it was mapped at: a touch of its
// lost pages faults. Called in the fault guard.
bool aMappingLostPages() noexcept {
  for (const Slot& slot : table) {
    long long size = 0;
    if (slot.begin.load() != 0 && platform::sizeOf(slot.fd, size) && size != slot.stamp.size) {
      return true;
    }
  }
  return false;
}

}  // namespace

Mapping map(int fd, std::size_t length) noexcept {
  if (length == 0) {
    return {};  // mmap refuses an empty range
  }
  // The handler replaces whole pages up to the mapping's end, which is set in pages of this size.
  pageSize.store(platform::pageSize());
  const int index = claim(fd);
  if (index == kNoSlot) {
    return {};
  }
  Slot& slot = table[index];
  void* address = nullptr;
  // The file must still be as long as its caller measured, whichever way it moved since: the
  // mapping's length and the state it is checked against then belong to one state of the file.
  if (slot.stamp.size >= 0 && static_cast<unsigned long long>(slot.stamp.size) == length) {
    address = platform::mapFile(fd, length);
  }
  if (address == nullptr) {
    release(index);
    return {};
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  slot.begin.store(begin);  // begin first: the range is empty until end is set
  slot.end.store(begin + roundUpToPage(length));
  return {static_cast<std::uint8_t*>(address), length, index};
}

void unmap(const Mapping& mapping) noexcept {
  if (mapping.slot == kNoSlot) {
    return;
  }
  Slot& slot = table[mapping.slot];
  slot.end.store(0);  // end first: the range is empty before the pages go
  slot.begin.store(0);
  platform::unmapFile(mapping.data, mapping.length);
  release(mapping.slot);
}

void unmapKeepingWatch(const Mapping& mapping) noexcept {
  if (mapping.slot == kNoSlot) {
    return;
  }
  Slot& slot = table[mapping.slot];
  slot.end.store(0);
  slot.begin.store(0);
  platform::unmapFile(mapping.data, mapping.length);
}

int descriptorOf(int slot) noexcept {
  return table[slot].fd;
}

int watch(int fd) noexcept {
  return claim(fd);
}

void unwatch(int slot) noexcept {
  if (slot != kNoSlot) {
    release(slot);
  }
}

bool stampOf(int fd, FileStamp& stamp) noexcept {
  bool regular = false;
  return platform::stampOf(fd, stamp, regular);
}

Change changeOf(int slot) noexcept {
  if (slot == kNoSlot) {
    return Change::none;
  }
  const Slot& entry = table[slot];
  FileStamp now;
  if (entry.cut.load() || !stampOf(entry.fd, now) || now.size != entry.stamp.size ||
      now.modifiedSeconds != entry.stamp.modifiedSeconds ||
      now.modifiedNanoseconds != entry.stamp.modifiedNanoseconds) {
    return Change::ofContent;
  }
  if (now == entry.stamp) {
    return Change::none;
  }
  // The bytes before the samples, read again: a header rewritten in place is no change of
  // metadata.
  const auto* start = reinterpret_cast<const std::uint8_t*>(entry.begin.load());
  if (start != nullptr && (entry.headerLength == kNoHeaderKept ||
                           digestOf(start, entry.headerLength) != entry.headerDigest)) {
    return Change::ofContent;
  }
  if (start == nullptr && entry.headerLength != kNoHeaderKept &&
      !headerIsAsKept(entry.fd, entry.headerLength, entry.headerDigest)) {
    return Change::ofContent;
  }
  return Change::ofChangeTime;
}

bool fileChanged(int slot) noexcept {
  return changeOf(slot) != Change::none;
}

void restamp(int slot) noexcept {
  if (slot != kNoSlot) {
    stampOf(table[slot].fd, table[slot].stamp);
  }
}

void keepHeader(int slot, const std::uint8_t* header, std::size_t length) noexcept {
  if (slot != kNoSlot) {
    Slot& entry = table[slot];
    // A header is a few bytes; one longer than a page is not read again, and then any change
    // of the file counts as one of its content.
    entry.headerLength = length <= kHeaderKept ? length : kNoHeaderKept;
    entry.headerDigest = length <= kHeaderKept ? digestOf(header, length) : 0;
  }
}

}  // namespace file_mapping_table

bool guardMappedFiles() noexcept {
  return platform::installFaultGuard(
      {file_mapping_table::replaceLostPages, file_mapping_table::aMappingLostPages});
}

void unguardMappedFiles() noexcept {
  platform::removeFaultGuard();
}

FaultsReachTheGuard::FaultsReachTheGuard() noexcept
    : wasBlocked_(platform::letFaultsReachTheGuard()) {}

FaultsReachTheGuard::~FaultsReachTheGuard() {
  if (wasBlocked_) {
    platform::letFaultsBeBlocked();
  }
}

namespace {

// What the live file mappings that overlap [data, data + length) went through; with `restamp`,
// each one's state is taken anew.
file_mapping_table::Change changeOfRange(const void* data, std::size_t length,
                                         bool restamp) noexcept {
  using namespace file_mapping_table;
  Change worst = Change::none;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  for (std::size_t index = 0; index < kSlots; ++index) {
    const Slot& slot = table[index];
    if (slot.taken.load() && slot.begin.load() < begin + length && begin < slot.end.load()) {
      const Change change = changeOf(static_cast<int>(index));
      worst = change > worst ? change : worst;
      if (restamp) {
        file_mapping_table::restamp(static_cast<int>(index));
      }
    }
  }
  return worst;
}

}  // namespace

bool mappedFilesChanged(const void* data, std::size_t length) noexcept {
  return changeOfRange(data, length, false) != file_mapping_table::Change::none;
}

bool mappedFilesOnlyChangeTimesMoved(const void* data, std::size_t length) noexcept {
  return changeOfRange(data, length, false) == file_mapping_table::Change::ofChangeTime;
}

void restampMappedFiles(const void* data, std::size_t length) noexcept {
  changeOfRange(data, length, true);
}
