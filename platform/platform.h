#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

// Every question the project asks of the operating system, and nothing else: the one place where
// a system header is included. One implementation per system, chosen by platform/CMakeLists.txt:
//   linux.cpp + posix.cpp     Linux
//   portable.cpp + posix.cpp  any other POSIX system, and Linux built with -DPSNR_PORTABLE=ON
//   windows.cpp               Windows
// Files are named by the C runtime's int descriptors everywhere (on Windows the CRT's, over a
// HANDLE), so that the callers hold one kind of handle. No function here throws or prints.
namespace platform {

// True when the portable fallback answers any of the questions only Linux can (CPU mask and
// quota, residency, read advice, a thread's faults). Windows answers the CPU mask and a job's limit
// itself, and residency and read advice as the fallback does: true there.
bool isPortable();

// ---- Files

// Opens `path` (UTF-8) for reading in binary mode, as std::fopen(path, "rb") does on POSIX: a
// directory opens too (and then reads nothing), so that every system gives the reader the same
// outcome for it. Null when the file cannot be opened.
std::FILE* openForReading(const char* path) noexcept;
// The same, with the system's reason in `reason` when the file cannot be opened (an errno value;
// on Windows its error given as the nearest one), 0 when it opens.
std::FILE* openForReading(const char* path, int& reason) noexcept;

// True when an open's `reason` says no descriptor was left to give (EMFILE, ENFILE): the file
// itself may well open once another is closed.
bool isOutOfDescriptors(int reason) noexcept;
// True when an open's `reason` says a signal interrupted it (EINTR: a FIFO waiting for its
// writer): nothing was opened, and the open can be made again.
bool isInterrupted(int reason) noexcept;

// Creates or empties `path` (UTF-8) for writing in binary mode, as std::fopen(path, "wb").
std::FILE* openForWriting(const char* path) noexcept;

// The descriptor under a stream opened by openForReading.
int descriptorOf(std::FILE* file) noexcept;

// The stream's position in bytes, or -1.
long long positionOf(std::FILE* file) noexcept;

// A file's size and its modification and change times, where the file system keeps them; times
// are seconds and nanoseconds since a fixed epoch, each system's own.
struct FileStamp {
  long long size = 0;
  long long modifiedSeconds = 0, modifiedNanoseconds = 0;
  long long changedSeconds = 0, changedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp and the kind of the open file `fd`; false when the file cannot be asked.
bool stampOf(int fd, FileStamp& stamp, bool& regular) noexcept;

// The size of the open file `fd`, safe to call from the fault guard; false when it cannot tell.
bool sizeOf(int fd, long long& size) noexcept;

// A second descriptor of the open file `fd`, not inherited by child processes; -1 when refused.
int duplicate(int fd) noexcept;
void closeDescriptor(int fd) noexcept;

// True unless `fd` lies in the upper half of the descriptors the process may open (where there
// is such a limit): a kept duplicate must leave room for its host.
bool inLowerHalfOfDescriptors(int fd) noexcept;

// Waits for a write another process has under way on the file, where the system can tell
// (Linux: lseek SEEK_DATA takes the lock a buffered write holds). Leaves the offset at 0.
void waitForAWriteUnderWay(int fd) noexcept;

// Asks that the file `fd`, still on disk, be read far ahead of its use, so that a disk serves it
// in fewer, larger requests. Advice only; the fallback does nothing.
void adviseReadingFromDisk(int fd) noexcept;

// Reads up to `length` bytes of the open file `fd` from byte `offset` on, leaving its position
// alone (on Windows it moves: no file is taken for one on disk there, see isPageResident): the
// count read, 0 at its end, or -1 on an error. An interrupted call is made again.
long long readAt(int fd, void* buffer, std::size_t length, long long offset) noexcept;

// Reads up to `length` bytes from a stream opened by openForReading, as std::fread does, but
// a read that a signal interrupted (a pipe waiting for its writer) is made again: the count
// read, short only at the end of the stream or on another error.
std::size_t readStream(std::FILE* file, void* buffer, std::size_t length) noexcept;

// True when the descriptor `fd` is a terminal.
bool isTerminal(int fd) noexcept;

// Reads up to `length` bytes from the position of `fd`, what one call gives: from a pipe or a
// terminal, what is there once anything is, without waiting for the rest. The count read, 0 at
// the end, or -1 on an error. An interrupted call is made again.
long long readSome(int fd, void* buffer, std::size_t length) noexcept;

// The most bytes the UTF-8 name of a file this system opens may have (POSIX: PATH_MAX; Windows:
// the 32,767 UTF-16 units of a long path, at three bytes each).
std::size_t longestPath() noexcept;

// Which file an open descriptor or a name is: two equal identities are one file (device and
// inode; on Windows, volume serial number and file index).
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long file = 0;
  bool regular = false;
  bool operator==(const FileIdentity&) const = default;
};
// False when `fd` cannot be asked.
bool identityOf(int fd, FileIdentity& identity) noexcept;
// Without opening the file for reading or writing (a name that is a symbolic link: its target).
// False when `path` names no file that can be asked.
bool identityOfPath(const char* path, FileIdentity& identity) noexcept;

// Why the last call above failed on this thread, as the system says it ("No such file or
// directory"); storage that lives until the next call on this thread.
const char* lastFailure() noexcept;

// ---- Memory

// The size of the pages a file mapping is made of (on Windows too the page size, not the
// allocation granularity at which a view begins).
std::size_t pageSize() noexcept;

// The first `length` (> 0) bytes of the open file `fd`, read-only; null when refused.
void* mapFile(int fd, std::size_t length) noexcept;
// Releases what mapFile gave, whether or not replaceWithZeros has since taken part of it.
void unmapFile(void* address, std::size_t length) noexcept;

// Puts zero pages, read-only, in place of [address, address + length) of a file mapping, so that
// touching a page lost to a cut reads zeros. Safe in the fault guard. On Windows, whose views
// cannot be replaced in part, the whole view from `viewStart` is replaced. False when refused.
bool replaceWithZeros(void* viewStart, void* address, std::size_t length) noexcept;

// False when the page that holds `address`, in a file mapping, is known not to be in memory.
// The fallback cannot tell and says true: every mapped file counts as resident.
bool isPageResident(const void* address) noexcept;

// The minor page faults this thread has taken so far (faults served from the page cache, without
// a read), to tell how a file's pages are mapped: -1 where the system cannot tell (the fallback,
// Windows).
long long minorFaults() noexcept;

// `length` writable bytes, a multiple of kHugePage, on a kHugePage boundary, asking for huge
// pages where the system has them; null when refused.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
void* mapHugeAligned(std::size_t length) noexcept;
void unmapMemory(void* address, std::size_t length) noexcept;

// ---- The fault guard

// What the guard asks of its owner (the table of mapped files, in image/) when a fault comes. Both
// are called inside the fault handler: they may use only static storage and the calls above that
// say they are safe there.
struct FaultHooks {
  // Mends a fault at `address` if it lies in a live file mapping (puts zeros there); true when the
  // access can then be made again.
  bool (*mend)(std::uintptr_t address) noexcept;
  // True when a live file mapping's file is no longer the size it was mapped at.
  bool (*aMappingLostPages)() noexcept;
};

// Puts the guard in front of the faults on mapped files. POSIX: a SIGBUS handler, which passes
// what the hooks do not mend to the handler it found, or ends the process as by default; calling
// it again puts it back in front if something replaced it, and takes that as the one to pass
// other signals to. Windows: a vectored exception handler, first in the list (again when called
// again), for EXCEPTION_IN_PAGE_ERROR and, where the file is shorter than its view (wine), a read
// access violation; what the hooks do not mend goes on to the other handlers. False when refused.
bool installFaultGuard(const FaultHooks& hooks) noexcept;
// Puts back what installFaultGuard found, if the guard is in front.
void removeFaultGuard() noexcept;

// Lets this thread's faults reach the guard whatever its signal mask (POSIX: unblocks SIGBUS;
// Windows has no masks); returns whether they were blocked, for letFaultsBeBlocked to restore.
bool letFaultsReachTheGuard() noexcept;
void letFaultsBeBlocked() noexcept;

// ---- CPUs and threads

// The vector instructions of the sum's kernels that this CPU has and the system lets run (x86-64
// only; false elsewhere). On Linux with glibc, the answer glibc found as the program started:
// libgcc's __builtin_cpu_supports asks the CPU again at start, with cpuid, which traps in a
// virtual machine: a cost to every run of a static tool there.
enum class CpuFeature { avx2, avx512bw };
bool cpuHas(CpuFeature feature) noexcept;

// The CPUs this process may run on, at least 1: its affinity mask, or in the fallback
// std::thread::hardware_concurrency.
unsigned cpuCount() noexcept;

// A CPU quota on this process, as the text of cgroup v2's cpu.max ("150000 100000"), as much as
// fits in `text`; empty when there is none, and always in the fallback, which knows no quota. On
// Windows, a job object's CPU rate limit given in the same form.
std::string_view readCpuMax(char (&text)[64]) noexcept;

// A thread started with a small stack (`stackSize` bytes) that runs `run(argument)`. The record
// is the thread's own start: it must stay where it is until joinThread.
struct Thread {
  std::uintptr_t handle = 0;
  void (*run)(void*) = nullptr;
  void* argument = nullptr;
};
// False when no thread could be started.
bool startThread(Thread& thread, void (*run)(void*), void* argument,
                 std::size_t stackSize) noexcept;
void joinThread(Thread& thread) noexcept;

// ---- The program's own streams and arguments

// Makes stdout and stderr binary (no CR before LF), where the system has text streams.
void useBinaryStandardStreams() noexcept;

// The program's arguments as UTF-8, whatever the system's own encoding: on Windows, the wide
// command line converted once; elsewhere `argv` as given. Pointers into storage that lives to the
// end of the process; `argc` and `argv` as given when they could not be had.
void utf8Arguments(int argc, char** argv, int& argcOut, char**& argvOut) noexcept;

}  // namespace platform
