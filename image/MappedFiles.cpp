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

#include <mutex>
#include <utility>
#endif

// A write that began before a file's times were taken sets them before it copies: only a
// notification sent when it completes tells it from a file that did not change.
#if PSNR_USE_MMAP && defined(__linux__) && !defined(PSNR_PORTABLE)
#define PSNR_WATCH_WRITES 1
#include <sys/inotify.h>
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
// thread that claimed the slot, and the watch to whoever holds watchLock. Every member starts as
// zero, so that the table takes no room in the binary.
struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> begin{0};  // [begin, end) is empty whenever the slot is not mapped
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
  std::atomic<bool> written{false};  // a write to the file completed since the slot was claimed
  int fd = 0;                        // the kept duplicate; meaningful only while taken
  int watchId = 0;                   // the file's inotify watch; 0 for none
  FileStamp stamp;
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

#if PSNR_WATCH_WRITES
// One inotify instance for the process, whatever the number of files: an instance per file would
// soon use up the user's 128, which other programs need too. A child after fork() makes its own,
// so that parent and child never take each other's notifications.
std::mutex watchLock;
int notifyFd = -1;  // under watchLock
pid_t notifyOwner = 0;

// Marks each slot whose file a write reached since the last call. Under watchLock.
void takeNotifications() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = read(notifyFd, buffer, sizeof buffer);
    if (got <= 0) {
      return;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const bool lost = (event->mask & IN_Q_OVERFLOW) != 0;  // any file may have been written
      if (!lost && (event->mask & IN_MODIFY) == 0) {
        continue;  // IN_IGNORED, after a watch is removed
      }
      for (Slot& slot : table) {
        if (slot.watchId != 0 && (lost || slot.watchId == event->wd)) {
          slot.written.store(true);
        }
      }
    }
  }
}

// A watch for writes to the open file `fd`; 0 when the system gives none. Under watchLock.
int addWatch(int fd) {
  if (notifyFd >= 0 && notifyOwner != getpid()) {
    close(notifyFd);  // the parent's: its watches are no evidence here
    notifyFd = -1;
    for (Slot& slot : table) {
      slot.watchId = 0;
    }
  }
  if (notifyFd < 0) {
    notifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    notifyOwner = getpid();
    if (notifyFd < 0) {
      return 0;
    }
  }
  // The descriptor's own file, whatever its name is now or whether it still has one.
  char path[32] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  for (unsigned value = static_cast<unsigned>(fd); count == 0 || value != 0; value /= 10) {
    digits[count++] = static_cast<char>('0' + value % 10);
  }
  char* end = path + sizeof "/proc/self/fd/" - 1;
  while (count > 0) {
    *end++ = digits[--count];
  }
  *end = '\0';
  const int id = inotify_add_watch(notifyFd, path, IN_MODIFY);
  return id > 0 ? id : 0;
}
#endif

// Gives the slot back: the watch (unless another slot of the same file holds it), then the
// duplicate.
void release(int index) {
  Slot& slot = table[index];
#if PSNR_WATCH_WRITES
  {
    const std::lock_guard<std::mutex> lock(watchLock);
    const int id = std::exchange(slot.watchId, 0);
    bool shared = false;  // two records of one file share its watch
    for (const Slot& other : table) {
      shared = shared || other.watchId == id;
    }
    if (id != 0 && !shared && notifyOwner == getpid()) {
      inotify_rm_watch(notifyFd, id);
    }
  }
#endif
  close(slot.fd);
  slot.fd = 0;
  slot.taken.store(false);
}

// Takes a free slot for the open file `fd`: a kept duplicate, a watch, then the file's state,
// so that a write still copying when the state is taken is seen when it completes.
int claim(int fd) {
  for (std::size_t index = 0; index < kSlots; ++index) {
    Slot& slot = table[index];
    bool expected = false;
    if (!slot.taken.compare_exchange_strong(expected, true)) {
      continue;
    }
    slot.cut.store(false);
    slot.written.store(false);
    slot.fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (slot.fd < 0 || !leavesRoomForTheHost(slot.fd)) {
      if (slot.fd >= 0) {
        close(slot.fd);
      }
      slot.fd = 0;
      slot.taken.store(false);
      return kNoSlot;
    }
#if PSNR_WATCH_WRITES
    {
      const std::lock_guard<std::mutex> lock(watchLock);
      const int id = addWatch(slot.fd);
      takeNotifications();  // those queued so far belong to the slots before this one
      slot.watchId = id;
    }
#endif
    if (!stampOf(slot.fd, slot.stamp)) {
      release(static_cast<int>(index));
      return kNoSlot;
    }
    return static_cast<int>(index);
  }
  return kNoSlot;
}
#endif

#if PSNR_USE_MMAP
// Per thread: how many SIGBUS sent back to this thread were let through since the last fault the
// guard handled, and the last fault it passed to the handler before it.
PSNR_SIGNAL_SAFE_TLS thread_local int returnTrips = 0;
PSNR_SIGNAL_SAFE_TLS thread_local void* forwardedFault = nullptr;
// A handler in front that sends the signal back each time without putting the guard back would
// otherwise keep the fault from ever reaching it.
constexpr int kMaxReturnTrips = 4;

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
// again, and the fault then reaches the guard. Told by a signal this process sent this thread
// while a mapped file is cut short.
bool isReturnTrip(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid() &&
         forwarding.load() == 0 && returnTrips < kMaxReturnTrips && aMappingLostPages();
}

void onBus(int signal, siginfo_t* info, void* context) {
  if (info != nullptr && info->si_code > 0 &&
      replaceLostPages(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    returnTrips = 0;
    forwardedFault = nullptr;
    return;  // the access is made again and reads zeros
  }
  if (isReturnTrip(info)) {
    ++returnTrips;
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

bool fileChanged([[maybe_unused]] int slot) noexcept {
#if PSNR_USE_MMAP
  if (slot == kNoSlot) {
    return false;
  }
  const Slot& entry = table[slot];
  FileStamp now;
  if (entry.cut.load() || !stampOf(entry.fd, now) || now.size != entry.stamp.size ||
      now.modifiedSeconds != entry.stamp.modifiedSeconds ||
      now.modifiedNanoseconds != entry.stamp.modifiedNanoseconds) {
    return true;
  }
  bool watched = false;
#if PSNR_WATCH_WRITES
  {
    const std::lock_guard<std::mutex> lock(watchLock);
    watched = entry.watchId != 0 && notifyOwner == getpid();
    if (watched) {
      takeNotifications();
    }
  }
#endif
  // A change of mode, links or access time moves the change time too, and leaves the samples
  // alone: only without a watch must it count.
  return watched ? entry.written.load()
                 : now.changedSeconds != entry.stamp.changedSeconds ||
                       now.changedNanoseconds != entry.stamp.changedNanoseconds;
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
