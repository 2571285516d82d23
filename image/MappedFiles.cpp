#include "MappedFiles.h"

#include <atomic>
#include <cstdint>

#include "fileMappingTable.h"

#if __has_include(<sys/mman.h>) && __has_include(<signal.h>) && __has_include(<unistd.h>)
#define PSNR_USE_MMAP 1
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace file_mapping_table {
namespace {

#if PSNR_USE_MMAP
// One live mapping. The signal handler reads only the atomics; the rest belongs to the thread
// that claimed the slot.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};  // [begin, end) is empty whenever the slot is not live
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
  int fd = -1;
  FileStamp stamp;
};

// A signal handler can reach nothing but static storage: hence this table, the library's only
// state. More live mappings than slots are read by copying instead.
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

void forward(int signal, siginfo_t* info, void* context) {
  // A handler found in front of ours that leads back to us must not recurse for ever.
  if (forwarding.fetch_add(1) == 0) {
    const struct sigaction previous = previousAction;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      forwarding.fetch_sub(1);
      return;
    }
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
      forwarding.fetch_sub(1);
      return;
    }
    // Ignored before: a sent signal stays ignored; a fault cannot be, and ends as by default.
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN &&
        (info == nullptr || info->si_code <= 0)) {
      forwarding.fetch_sub(1);
      return;
    }
  }
  // The default: a fault faults again on return and ends the process; a sent signal is sent again.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(SIGBUS, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) {
    raise(signal);
  }
}

void onBus(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : table) {
      const std::uintptr_t begin = slot.begin.load();
      const std::uintptr_t end = slot.end.load();
      if (begin <= address && address < end && slot.begin.load() == begin) {
        const std::uintptr_t page = address / pageSize.load() * pageSize.load();
        if (mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
          slot.cut.store(true);
          return;  // the access is made again and reads zeros
        }
      }
    }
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
  for (std::size_t index = 0; index < kSlots; ++index) {
    Slot& slot = table[index];
    bool expected = false;
    if (!slot.taken.compare_exchange_strong(expected, true)) {
      continue;
    }
    slot.cut.store(false);
    slot.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    void* address = MAP_FAILED;
    // A file cut since its caller read its size is refused: the stamp would hold the cut state,
    // and the tail of its last page would read as zeros that the file never held.
    if (slot.fd >= 0 && leavesRoomForTheHost(slot.fd) && stampOf(slot.fd, slot.stamp) &&
        slot.stamp.size >= 0 && static_cast<unsigned long long>(slot.stamp.size) >= length) {
      address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (address == MAP_FAILED) {
      if (slot.fd >= 0) {
        close(slot.fd);
      }
      slot.fd = -1;
      slot.taken.store(false);
      return {};
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    slot.begin.store(begin);  // begin first: the range is empty until end is set
    slot.end.store(begin + roundUpToPage(length));
    return {static_cast<std::uint8_t*>(address), length, static_cast<int>(index)};
  }
#endif
  return {};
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
  close(slot.fd);
  slot.fd = -1;
  slot.taken.store(false);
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

bool fileChanged([[maybe_unused]] int slot) noexcept {
#if PSNR_USE_MMAP
  if (slot == kNoSlot) {
    return false;
  }
  const Slot& entry = table[slot];
  FileStamp now;
  return entry.cut.load() || !stampOf(entry.fd, now) || !(now == entry.stamp);
#else
  return false;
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
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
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

bool mappedFilesChanged([[maybe_unused]] const void* data,
                        [[maybe_unused]] std::size_t length) noexcept {
#if PSNR_USE_MMAP
  using namespace file_mapping_table;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  for (std::size_t index = 0; index < kSlots; ++index) {
    const Slot& slot = table[index];
    if (slot.taken.load() && slot.begin.load() < begin + length && begin < slot.end.load() &&
        fileChanged(static_cast<int>(index))) {
      return true;
    }
  }
#endif
  return false;
}
