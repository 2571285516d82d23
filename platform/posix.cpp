// What every POSIX system answers alike, Linux included: files, mappings, the SIGBUS guard,
// threads, the standard streams. The questions only Linux answers are in linux.cpp, and their
// portable answers in portable.cpp.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform.h"

// The guard's per-thread marks are read in the signal handler: they must never be allocated there.
#if defined(__ELF__)
#define PSNR_SIGNAL_SAFE_TLS __attribute__((tls_model("initial-exec")))
#else
#define PSNR_SIGNAL_SAFE_TLS
#endif

namespace platform {

std::FILE* openForReading(const char* path) noexcept {
  return std::fopen(path, "rb");
}

std::FILE* openForReading(const char* path, int& reason) noexcept {
  errno = 0;
  std::FILE* file = std::fopen(path, "rb");
  reason = file != nullptr ? 0 : errno != 0 ? errno : ENOMEM;
  return file;
}

bool isOutOfDescriptors(int reason) noexcept {
  return reason == EMFILE || reason == ENFILE;
}

bool isInterrupted(int reason) noexcept {
  return reason == EINTR;
}

std::FILE* openForWriting(const char* path) noexcept {
  return std::fopen(path, "wb");
}

int descriptorOf(std::FILE* file) noexcept {
  return fileno(file);
}

long long positionOf(std::FILE* file) noexcept {
  return static_cast<long long>(ftello(file));
}

bool stampOf(int fd, FileStamp& stamp, bool& regular) noexcept {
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
  regular = S_ISREG(status.st_mode);
  return true;
}

bool sizeOf(int fd, long long& size) noexcept {
  struct stat status {};
  if (fstat(fd, &status) != 0) {  // async-signal-safe
    return false;
  }
  size = status.st_size;
  return true;
}

int duplicate(int fd) noexcept {
  return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void closeDescriptor(int fd) noexcept {
  close(fd);
}

bool inLowerHalfOfDescriptors(int fd) noexcept {
  rlimit limit{};
  return getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
}

void waitForAWriteUnderWay(int fd) noexcept {
  // A buffered write holds the file's lock while it copies, and asking where the data starts
  // takes the same lock (ext4, tmpfs and btrfs do).
#ifdef SEEK_DATA
  if (lseek(fd, 0, SEEK_DATA) != 0) {
    lseek(fd, 0, SEEK_SET);  // the duplicate shares its reader's offset, which is still 0
  }
#else
  (void)fd;
#endif
}

long long readAt(int fd, void* buffer, std::size_t length, long long offset) noexcept {
  ssize_t got = 0;
  do {
    got = pread(fd, buffer, length, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return static_cast<long long>(got);
}

std::size_t readStream(std::FILE* file, void* buffer, std::size_t length) noexcept {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t done = std::fread(bytes, 1, length, file);
  while (done < length && std::ferror(file) != 0 && errno == EINTR) {
    std::clearerr(file);
    done += std::fread(bytes + done, 1, length - done, file);
  }
  return done;
}

bool isTerminal(int fd) noexcept {
  return isatty(fd) == 1;
}

long long readSome(int fd, void* buffer, std::size_t length) noexcept {
  ssize_t got = 0;
  do {
    got = read(fd, buffer, length);
  } while (got < 0 && errno == EINTR);
  return static_cast<long long>(got);
}

std::size_t longestPath() noexcept {
#ifdef PATH_MAX
  return PATH_MAX;
#else
  return 4096;
#endif
}

namespace {

FileIdentity identityOfStatus(const struct stat& status) {
  return {static_cast<unsigned long long>(status.st_dev),
          static_cast<unsigned long long>(status.st_ino), S_ISREG(status.st_mode)};
}

}  // namespace

bool identityOf(int fd, FileIdentity& identity) noexcept {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return false;
  }
  identity = identityOfStatus(status);
  return true;
}

bool identityOfPath(const char* path, FileIdentity& identity) noexcept {
  struct stat status {};
  if (stat(path, &status) != 0) {
    return false;
  }
  identity = identityOfStatus(status);
  return true;
}

const char* lastFailure() noexcept {
  return std::strerror(errno);
}

std::size_t pageSize() noexcept {
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void* mapFile(int fd, std::size_t length) noexcept {
  void* address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  return address == MAP_FAILED ? nullptr : address;
}

void unmapFile(void* address, std::size_t length) noexcept {
  munmap(address, length);
}

bool replaceWithZeros(void*, void* address, std::size_t length) noexcept {
  return mmap(address, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
         MAP_FAILED;
}

namespace {

void* mapAnonymous(std::size_t length) {
  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return address == MAP_FAILED ? nullptr : address;
}

}  // namespace

void* mapHugeAligned(std::size_t length) noexcept {
  auto* base = static_cast<std::uint8_t*>(mapAnonymous(length + kHugePage));
  if (base == nullptr) {
    return nullptr;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(base);
  auto* aligned =
      reinterpret_cast<std::uint8_t*>((address + kHugePage - 1) / kHugePage * kHugePage);
  const std::size_t head = static_cast<std::size_t>(aligned - base);
  if (head > 0) {
    munmap(base, head);
  }
  munmap(aligned + length, kHugePage - head);
#ifdef MADV_HUGEPAGE
  madvise(aligned, length, MADV_HUGEPAGE);  // advice only: without it, 4 KiB pages still work
#endif
  return aligned;
}

void unmapMemory(void* address, std::size_t length) noexcept {
  munmap(address, length);
}

// ---- The SIGBUS guard

namespace {

// A signal handler can reach nothing but static storage.
std::atomic<bool (*)(std::uintptr_t) noexcept> mendHook{nullptr};
std::atomic<bool (*)() noexcept> lostPagesHook{nullptr};
struct sigaction previousAction {};
std::atomic<int> forwarding{0};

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

// A handler put in front of the guard took this thread's fault, put the guard back and sent the
// signal again to end the process (faulthandler does): letting it through makes the access
// again, and the fault then reaches the guard, however often a thread that keeps enabling
// faulthandler puts it in front again meanwhile. Told by a signal this process sent this thread
// while a mapped file is cut short: such a signal is let through, not passed on.
bool isReturnTrip(const siginfo_t* info) {
  const auto lostPages = lostPagesHook.load();
  return info != nullptr && info->si_code == SI_TKILL && info->si_pid == getpid() &&
         forwarding.load() == 0 && lostPages != nullptr && lostPages();
}

void onBus(int signal, siginfo_t* info, void* context) {
  const auto mend = mendHook.load();
  if (info != nullptr && info->si_code > 0 && mend != nullptr &&
      mend(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    forwardedFault = nullptr;
    return;  // the access is made again and reads zeros
  }
  if (isReturnTrip(info)) {
    return;
  }
  forward(signal, info, context);
}

}  // namespace

bool installFaultGuard(const FaultHooks& hooks) noexcept {
  mendHook.store(hooks.mend);
  lostPagesHook.store(hooks.aMappingLostPages);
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
}

void removeFaultGuard() noexcept {
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
      current.sa_sigaction == onBus) {
    sigaction(SIGBUS, &previousAction, nullptr);
  }
}

bool letFaultsReachTheGuard() noexcept {
  sigset_t bus, before;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  // Unblocked first: a SIGBUS sent while it was blocked is then delivered as what it is.
  return pthread_sigmask(SIG_UNBLOCK, &bus, &before) == 0 && sigismember(&before, SIGBUS) == 1;
}

void letFaultsBeBlocked() noexcept {
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  pthread_sigmask(SIG_BLOCK, &bus, nullptr);
}

// ---- Threads

namespace {

void* runThread(void* thread) {
  const Thread& self = *static_cast<Thread*>(thread);
  self.run(self.argument);
  return nullptr;
}

}  // namespace

bool startThread(Thread& thread, void (*run)(void*), void* argument,
                 std::size_t stackSize) noexcept {
  static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t));
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    return false;
  }
  pthread_attr_setstacksize(&attributes, stackSize);
  thread.run = run;
  thread.argument = argument;
  pthread_t id{};
  const bool started = pthread_create(&id, &attributes, runThread, &thread) == 0;
  pthread_attr_destroy(&attributes);
  if (started) {
    thread.handle = 0;
    std::memcpy(&thread.handle, &id, sizeof id);
  }
  return started;
}

void joinThread(Thread& thread) noexcept {
  pthread_t id{};
  std::memcpy(&id, &thread.handle, sizeof id);
  pthread_join(id, nullptr);
}

void useBinaryStandardStreams() noexcept {}

void utf8Arguments(int argc, char** argv, int& argcOut, char**& argvOut) noexcept {
  argcOut = argc;
  argvOut = argv;
}

}  // namespace platform
