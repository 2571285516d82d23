#include "MappedFiles.h"

#include <atomic>
#include <cstdint>

#include "fileMappingTable.h"

#if __has_include(<sys/mman.h>) && __has_include(<signal.h>) && __has_include(<unistd.h>)
#define PSNR_USE_MMAP 1
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#endif

// The guard's per-thread marks are read in the signal handler: they must never be allocated there.
#if defined(__ELF__)
#define PSNR_SIGNAL_SAFE_TLS __attribute__((tls_model("initial-exec")))
#else
#define PSNR_SIGNAL_SAFE_TLS
#endif

namespace file_mapping_table {
namespace {

#if PSNR_USE_MMAP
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
struct sigaction previousAction {};
std::atomic<int> forwarding{0};

// A mapping keeps a descriptor of its file open for as long as it lives. Those descriptors may
// take only the lower half of what the process may open, so that a host holding many records can
// still open files; past that, files are copied.
bool leavesRoomForTheHost(int fd) {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
}

std::size_t roundUpToPage(std::size_t value) {
  const std::size_t page = pageSize.load();
  return (value + page - 1) / page * page;
}

// Waits for a write that another process has under way on the file: a buffered write holds the
// file's lock while it copies, and asking where the data starts takes the same lock (ext4, tmpfs
// and btrfs do). Such a write set the file's times when it began; without the wait it could
// still be copying under a state that looks unchanged to the end.
void waitForAWriteUnderWay(int fd) {
#ifdef SEEK_DATA
  if (lseek(fd, 0, SEEK_DATA) != 0) {
    lseek(fd, 0, SEEK_SET);  // the duplicate shares its reader's offset, which is still 0
  }
#else
  (void)fd;
#endif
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

// Gives the slot back, then its duplicate.
void release(int index) {
  Slot& slot = table[index];
  close(slot.fd);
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
    slot.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (slot.fd < 0 || !leavesRoomForTheHost(slot.fd) || !stampOf(slot.fd, slot.stamp)) {
      if (slot.fd >= 0) {
        close(slot.fd);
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
#endif

#if PSNR_USE_MMAP
// Per thread: the last fault the guard passed to the handler before it.
PSNR_SIGNAL_SAFE_TLS thread_local void* forwardedFault = nullptr;

void endAsByDefault(int signal, const siginfo_t* info) {
  // A fault faults again on return and ends the process; a sent signal is sent again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) {
    raise(signal);
  }
}

void forward(int signal, siginfo_t* info, void* context) {
  const bool fault = info != nullptr && info->si_code > 0;
  // The same fault back again: the handler before returned without mending it, and would be
  // called for ever.
  if (fault && forwardedFault == info->si_addr) {
    endAsByDefault(signal, info);
    return;
  }
  // A handler found in front of ours that leads back to us must not recurse for ever.
  if (forwarding.fetch_add(1) == 0) {
    const struct sigaction previous = previousAction;
    const bool takesInfo = (previous.sa_flags & SA_SIGINFO) != 0;
    if (fault) {
      forwardedFault = info->si_addr;
    }
    if (takesInfo && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      forwarding.fetch_sub(1);
      return;
    }
    if (!takesInfo && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
      forwarding.fetch_sub(1);
      return;
    }
    // Ignored before: a sent signal stays ignored; a fault cannot be, and ends as by default.
    if (!takesInfo && previous.sa_handler == SIG_IGN && !fault) {
      forwarding.fetch_sub(1);
      return;
    }
  }
  endAsByDefault(signal, info);
}

// Zeros in place of the rest of the live mapping that holds `address`; false when none does.
bool replaceLostPages(std::uintptr_t address) {
  for (Slot& slot : table) {
    const std::uintptr_t begin = slot.begin.load();
    const std::uintptr_t end = slot.end.load();
    if (begin <= address && address < end && slot.begin.load() == begin) {
      const std::uintptr_t page = address / pageSize.load() * pageSize.load();
      if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        slot.cut.store(true);
        return true;
      }
    }
  }
  return false;
}

// True when the file of a live mapping is no longer the size it was mapped at: a touch of its
// lost pages faults. Only fstat, which a signal handler may call.
bool aMappingLostPages() {
  for (const Slot& slot : table) {
    struct stat status {};
    if (slot.begin.load() != 0 && fstat(slot.fd, &status) == 0 &&
        status.st_size != slot.stamp.size) {
      return true;
    }
  }
  return false;
}

// A handler put in front of the guard took this thread's fault, put the guard back and sent the
// signal again to end the process (faulthandler does): letting it through makes the access
// again, and the fault then reaches the guard, however often a thread that keeps enabling
// faulthandler puts it in front again meanwhile. Told by a signal this process sent this thread
// while a mapped file is cut short: such a signal is let through, not passed on.
bool isReturnTrip(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid() &&
         forwarding.load() == 0 && aMappingLostPages();
}

void onBus(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0 &&
      replaceLostPages(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    forwardedFault = nullptr;
    return;  // the access is made again and reads zeros
  }
  if (isReturnTrip(info)) {
    return;
  }
  forward(signal, info, context);
}
#endif

}  // namespace

Mapping map([[maybe_unused]] int fd, [[maybe_unused]] std::size_t length) noexcept {
#if PSNR_USE_MMAP
  if (length == 0) {
    return {};  // mmap refuses an empty range
  }
  // The handler replaces whole pages up to the mapping's end, which is set in pages of this size.
  pageSize.store(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)));
  const int index = claim(fd);
  if (index == kNoSlot) {
    return {};
  }
  Slot& slot = table[index];
  void* address = MAP_FAILED;
  // The file must still be as long as its caller measured, whichever way it moved since: the
  // mapping's length and the state it is checked against then belong to one state of the file.
  if (slot.stamp.size >= 0 && static_cast<unsigned long long>(slot.stamp.size) == length) {
    address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  if (address == MAP_FAILED) {
    release(index);
    return {};
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(address);
  slot.begin.store(begin);  // begin first: the range is empty until end is set
  slot.end.store(begin + roundUpToPage(length));
  return {static_cast<std::uint8_t*>(address), length, index};
#else
  return {};
#endif
}

void unmap([[maybe_unused]] const Mapping& mapping) noexcept {
#if PSNR_USE_MMAP
  if (mapping.slot == kNoSlot) {
    return;
  }
  Slot& slot = table[mapping.slot];
  slot.end.store(0);  // end first: the range is empty before the pages go
  slot.begin.store(0);
  munmap(mapping.data, mapping.length);
  release(mapping.slot);
#endif
}

int watch([[maybe_unused]] int fd) noexcept {
#if PSNR_USE_MMAP
  return claim(fd);
#else
  return kNoSlot;
#endif
}

void unwatch([[maybe_unused]] int slot) noexcept {
#if PSNR_USE_MMAP
  if (slot != kNoSlot) {
    release(slot);
  }
#endif
}

bool stampOf([[maybe_unused]] int fd, [[maybe_unused]] FileStamp& stamp) noexcept {
#if PSNR_USE_MMAP
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return false;
  }
#ifdef __APPLE__
  const timespec modified = status.st_mtimespec, changed = status.st_ctimespec;
#else
  const timespec modified = status.st_mtim, changed = status.st_ctim;
#endif
  stamp = {status.st_size, modified.tv_sec, modified.tv_nsec, changed.tv_sec, changed.tv_nsec};
  return true;
#else
  return false;
#endif
}

Change changeOf([[maybe_unused]] int slot) noexcept {
#if PSNR_USE_MMAP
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
  return Change::ofChangeTime;
#else
  return Change::none;
#endif
}

bool fileChanged(int slot) noexcept {
  return changeOf(slot) != Change::none;
}

void restamp([[maybe_unused]] int slot) noexcept {
#if PSNR_USE_MMAP
  if (slot != kNoSlot) {
    stampOf(table[slot].fd, table[slot].stamp);
  }
#endif
}

void keepHeader([[maybe_unused]] int slot, [[maybe_unused]] std::size_t length) noexcept {
#if PSNR_USE_MMAP
  if (slot != kNoSlot) {
    Slot& entry = table[slot];
    // A header is a few bytes; one longer than a page is not read again, and then any change
    // of the file counts as one of its content.
    entry.headerLength = length <= kHeaderKept ? length : kNoHeaderKept;
    entry.headerDigest =
        length <= kHeaderKept
            ? digestOf(reinterpret_cast<const std::uint8_t*>(entry.begin.load()), length)
            : 0;
  }
#endif
}

}  // namespace file_mapping_table

bool guardMappedFiles() noexcept {
#if PSNR_USE_MMAP
  using namespace file_mapping_table;
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0) {
    return false;
  }
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == onBus) {
    return true;  // already in front
  }
  struct sigaction action {};
  action.sa_sigaction = onBus;
  // SA_NODEFER: a handler behind the guard that sends the signal again, to end the process as it
  // was asked to, reaches the guard at once, not after it returned into the fault once more.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  previousAction = current;
  return sigaction(SIGBUS, &action, nullptr) == 0;
#else
  return false;
#endif
}

void unguardMappedFiles() noexcept {
#if PSNR_USE_MMAP
  using namespace file_mapping_table;
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
      current.sa_sigaction == onBus) {
    sigaction(SIGBUS, &previousAction, nullptr);
  }
#endif
}

FaultsReachTheGuard::FaultsReachTheGuard() noexcept {
#if PSNR_USE_MMAP
  sigset_t bus, before;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  // Unblocked first: a SIGBUS sent while it was blocked is then delivered as what it is.
  wasBlocked_ =
      pthread_sigmask(SIG_UNBLOCK, &bus, &before) == 0 && sigismember(&before, SIGBUS) == 1;
#endif
}

FaultsReachTheGuard::~FaultsReachTheGuard() {
#if PSNR_USE_MMAP
  if (wasBlocked_) {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_BLOCK, &bus, nullptr);
  }
#endif
}

namespace {

// What the live file mappings that overlap [data, data + length) went through; with `restamp`,
// each one's state is taken anew.
file_mapping_table::Change changeOfRange([[maybe_unused]] const void* data,
                                         [[maybe_unused]] std::size_t length,
                                         [[maybe_unused]] bool restamp) noexcept {
  using namespace file_mapping_table;
  Change worst = Change::none;
#if PSNR_USE_MMAP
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
#endif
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
