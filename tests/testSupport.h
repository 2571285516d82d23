#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "PGM.h"

namespace test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// Set in a cross build, whose tests run under an emulator such as qemu-user: it runs programs
// but not what reaches into the process from outside (preloaded shims, address-space limits).
#if defined(PSNR_UNDER_EMULATION)
inline constexpr bool kUnderEmulation = true;
#else
inline constexpr bool kUnderEmulation = false;
#endif

// A Windows build, whose tests run under wine here: no fork, FIFOs, signals, resource limits or
// ptrace; the tests that need them say so and skip.
#if defined(_WIN32)
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif
inline constexpr const char* kNeedsPosix = "needs POSIX processes, FIFOs, signals or limits";

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to a new file in the folder and returns its path.
  std::string write(const std::string& name, std::string_view bytes) const;

 private:
  std::filesystem::path path_;
};

// A stream that a reader opens by its path as it opens a file: a FIFO in `dir`, or on Windows a
// named pipe (\\.\pipe\..., in no folder). Until feed() is called nothing is written, so a
// reader that opens it waits.
class Fifo {
 public:
  Fifo(const TempDir& dir, const std::string& name);
  ~Fifo();  // waits for the writer, which ends when the reader has gone
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }
  // On a thread: waits for a reader, writes `bytes` and, with `forever`, newlines until the
  // reader closes its end; then closes the writing end.
  void feed(std::string bytes, bool forever = false);

 private:
  std::string path_;
  std::thread writer_;
#if defined(_WIN32)
  void* pipe_ = nullptr;  // the named pipe's server end
#endif
};

// `n` bytes from a fixed pseudo-random sequence: the same for the same seed on every run.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed);
// The side x side samples of a square image from a fixed pseudo-random sequence (the high bytes
// of a linear congruential one), the same for the same seed on every run.
std::string squareSamples(int side, unsigned seed);

// An image in fresh memory holding `samples`, row after row.
PGM makeImage(int width, int height, const std::vector<std::uint8_t>& samples);

// A PSNR as the command line prints it ("%.4lf").
std::string printed(double value);

// "P5 W H 255\n" followed by the given samples.
std::string pgmFile(int width, int height, std::string_view samples);
// Every byte of the file, empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);

#if !defined(_WIN32)
// The wait status of child `pid`, waited for at most `limit`: a child still running then is
// killed, its status says SIGKILL and `timedOut`, if given, is set. A test never hangs on a
// child that hangs.
int waitBounded(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(120),
                bool* timedOut = nullptr);

// Runs `work` in a forked child, so that limits or identities it takes on stay there, and
// returns the text it returned: a reader message, or "(success)" for null. A child that has
// not ended within two minutes is killed.
std::string messageFromChild(const std::function<const char*()>& work);
#endif

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;        // exit status, or -1 if the process did not exit normally
  bool timedOut = false;  // killed after the time limit
};

// Runs `program` with `args` (argv[1] on), standard input from /dev/null, and collects its
// standard output, standard error and exit status.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

#if defined(_WIN32)
// Cuts `path` to `length` bytes as another process would, through a handle of its own: 0, or
// the system's error (ERROR_USER_MAPPED_FILE while a view of the file exists).
unsigned long cutShort(const std::string& path, long long length);

// The same with standard output a pipe whose reading end is already closed: every write fails.
ProcessResult runIntoClosedPipe(const std::string& program, const std::vector<std::string>& args);
#endif

// qemu-user does not emulate ptrace: under it trace_cut cannot stop psnr at a system call.
inline constexpr const char* kTraceNeedsNativeRun = "tracing system calls needs a native run";
// Why trace_cut cannot stop a program here; null where it can.
inline constexpr const char* kCannotTrace =
    kOnWindows        ? "tracing system calls needs ptrace, which only Linux has"
    : kUnderEmulation ? kTraceNeedsNativeRun
                      : nullptr;

// Runs `program` with `args` under the trace_cut tool at `traceCut`, which gets `triggers` first.
// trace_cut exits 77 where this system cannot trace, and 125 if a trigger was never reached.
// LeakSanitizer cannot work under ptrace, so a sanitizer build is traced without it.
ProcessResult runUnderTraceCut(const std::string& traceCut,
                               const std::vector<std::string>& triggers, const std::string& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// How many calls `countSpec` (CALL or CALL@PATH, as trace_cut's --count takes it) a run of
// `program` with `args` makes under trace_cut, written to `countFile`; -1 if the run failed.
long countCallsUnderTraceCut(const std::string& traceCut, const std::string& countSpec,
                             const std::string& countFile, const std::string& program,
                             const std::vector<std::string>& args);

// The pages of the file the page cache holds, as mincore counts them; -1 when it cannot tell.
long residentPages(const std::string& path);

// Drops the file's pages from the page cache (fsync, then POSIX_FADV_DONTNEED, tried again until
// residentPages finds none, twice 2 ms apart), so that the next read of it goes to the disk. False
// where that cannot be had (no such calls, or a file system that keeps its pages in memory, as
// tmpfs does): a test then skips, with kCannotEvict.
bool evict(const std::string& path);
inline constexpr const char* kCannotEvict =
    "the temporary folder's files cannot be dropped from the page cache here";

// Whether this build reads a file that is not in the page cache from disk. The portable profile
// and Windows have no residency test: they map every regular file, on disk or not.
bool readsFilesOnDisk();
inline constexpr const char* kReadsNoFileFromDisk =
    "this build has no residency test and maps every regular file, so none is read from disk";

// Reads the first `bytes` of the file with no read-ahead, so that the page cache holds them and
// (if it held none before) not the rest.
void readFirstBytes(const std::string& path, std::size_t bytes);

// Puts the file in the page cache in small pieces, as a file evicted and read back without
// read-ahead is held (an aged file): evicted, then read whole with no read-ahead. False where it
// cannot be evicted.
bool age(const std::string& path);

// While one lives, this thread (and the processes it starts) runs on the first `count` CPUs it
// may use; ok() is false, and nothing changes, when it may use fewer or the system cannot say.
class OnCpus {
 public:
  explicit OnCpus(unsigned count);
  ~OnCpus();
  OnCpus(const OnCpus&) = delete;
  OnCpus& operator=(const OnCpus&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::vector<unsigned char> saved_;  // the mask it had, as the system keeps it
};

}  // namespace test_support
