// How many threads a run of the built tool starts, counted from its clone calls under strace,
// for each pair size, affinity mask, cgroup quota and page-cache residency of the two files; and
// which of the files it asks the kernel to read far ahead (those still on disk).
// The quota is a cpu.max file of the test's own, bind-mounted over /sys/fs/cgroup in a private
// mount namespace; where that is not permitted, or strace is missing, the tests are skipped.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "PGM.h"
#include "platform.h"
#include "testSupport.h"
#include "threadedSum.h"

namespace {

constexpr std::size_t kWidth = 4096;
constexpr std::size_t kShareRows = kSamplesPerThread / kWidth;
// A pair smaller than two reading windows, whose files are read, is read on one thread.
constexpr std::size_t kReadOnOneThreadBelow = 2 * kReadWindow;

#if defined(_WIN32)
constexpr const char* kNeedsLinuxTracing =
    "counts threads under strace, with taskset and a cgroup quota bind-mounted in a private mount "
    "namespace: Linux only";
#else
const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// What the trace of one run shows.
struct Trace {
  unsigned threads = 1;         // the main thread and each one it started
  bool askedForCpus = false;    // the affinity mask or cpu.max was read
  bool askedForQuota = false;   // cpu.max was opened
  bool cpuMaxLeftOpen = false;  // cpu.max opened and never closed
  unsigned hugePages = 0;       // mappings advised to be backed by huge pages
  unsigned readsAhead = 0;      // files advised to be read far ahead
  unsigned reads = 0;           // pread calls: a file on disk, or one in small pieces, read
};

// The return value at the end of a strace line, or -1.
long long returned(const std::string& line) {
  const std::size_t equals = line.rfind("= ");
  if (equals == std::string::npos) {
    return -1;
  }
  try {
    return std::stoll(line.substr(equals + 2));
  } catch (...) {
    return -1;
  }
}

Trace readTrace(const std::string& file) {
  Trace trace;
  std::ifstream in(file);
  long long cpuMaxFd = -1;
  for (std::string line; std::getline(in, line);) {
    const bool clone = line.find(" clone(") != std::string::npos ||
                       line.find(" clone3(") != std::string::npos ||
                       line.find("<... clone resumed>") != std::string::npos ||
                       line.find("<... clone3 resumed>") != std::string::npos;
    if (clone && returned(line) > 0) {
      ++trace.threads;
    }
    if (line.find(" madvise(") != std::string::npos &&
        line.find(", MADV_HUGEPAGE)") != std::string::npos && returned(line) == 0) {
      ++trace.hugePages;
    }
    // 32-bit x86 has the call with 64-bit offsets and lengths as fadvise64_64.
    if ((line.find(" fadvise64(") != std::string::npos ||
         line.find(" fadvise64_64(") != std::string::npos) &&
        line.find(", POSIX_FADV_SEQUENTIAL)") != std::string::npos && returned(line) == 0) {
      ++trace.readsAhead;
    }
    if (line.find(" pread64(") != std::string::npos) {
      ++trace.reads;
    }
    if (line.find("sched_getaffinity") != std::string::npos) {
      trace.askedForCpus = true;
    }
    if (line.find("\"/sys/fs/cgroup/cpu.max\"") != std::string::npos) {
      trace.askedForCpus = true;
      trace.askedForQuota = true;
      cpuMaxFd = returned(line);
    }
    if (cpuMaxFd >= 0 &&
        line.find(" close(" + std::to_string(cpuMaxFd) + ")") != std::string::npos) {
      cpuMaxFd = -1;
    }
  }
  trace.cpuMaxLeftOpen = cpuMaxFd >= 0;
  return trace;
}

// A PGM file of kWidth x height zero samples: sparse, so that the largest costs no disk, or
// written, so that it sits in the page cache in the large folios of a file just written.
std::string writeImage(const test_support::TempDir& dir, const std::string& name,
                       std::size_t height, bool sparse = true) {
  const std::string header =
      "P5 " + std::to_string(kWidth) + " " + std::to_string(height) + " 255\n";
  const std::string path =
      dir.write(name, sparse ? header : header + std::string(kWidth * height, '\0'));
  const int fd = open(path.c_str(), O_WRONLY);
  const bool ok = fd >= 0 &&
                  ftruncate(fd, static_cast<off_t>(header.size() + kWidth * height)) == 0 &&
                  fsync(fd) == 0;  // a dirty page would stay in the cache
  if (fd >= 0) {
    close(fd);
  }
  return ok ? path : "";
}

enum class Cache { all, none, allButLastPage, allButFirstPage };

class CachedFile {
 public:
  explicit CachedFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {
    size_ = fd_ >= 0 ? static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)) : 0;
  }
  ~CachedFile() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  // Puts the file in the page cache as asked. Large folios keep a partial eviction from taking,
  // so the whole file leaves and the wanted range is read back without read-ahead.
  bool prepare(Cache state) const {
    const std::size_t last = (size_ - 1) / kPage * kPage;
    if (state == Cache::all && pageCached(0) && pageCached(last) && allCached()) {
      return true;
    }
    if (posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED) != 0) {
      return false;
    }
    bool ok = true;
    if (state != Cache::none) {
      const std::size_t begin = state == Cache::allButFirstPage ? kPage : 0;
      const std::size_t end = state == Cache::allButLastPage ? last : size_;
      ok = posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM) == 0 && readRange(begin, end) &&
           posix_fadvise(fd_, 0, 0, POSIX_FADV_NORMAL) == 0;
    }
    const bool firstWanted = state == Cache::all || state == Cache::allButLastPage;
    const bool lastWanted = state == Cache::all || state == Cache::allButFirstPage;
    return ok && pageCached(0) == firstWanted && pageCached(last) == lastWanted;
  }

 private:
  bool readRange(std::size_t begin, std::size_t end) const {
    std::vector<char> chunk(std::size_t{4} << 20);
    while (begin < end) {
      const std::size_t length = std::min(chunk.size(), end - begin);
      if (pread(fd_, chunk.data(), length, static_cast<off_t>(begin)) !=
          static_cast<ssize_t>(length)) {
        return false;
      }
      begin += length;
    }
    return true;
  }
  bool residency(std::size_t offset, std::size_t length, std::vector<unsigned char>& pages) const {
    void* probe = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (probe == MAP_FAILED) {
      return false;
    }
    pages.assign((length + kPage - 1) / kPage, 0);
    const bool ok = mincore(probe, length, pages.data()) == 0;
    munmap(probe, length);
    return ok;
  }
  bool pageCached(std::size_t offset) const {
    std::vector<unsigned char> pages;
    return residency(offset, std::min(kPage, size_ - offset), pages) && (pages[0] & 1) != 0;
  }
  bool allCached() const {
    std::vector<unsigned char> pages;
    return residency(0, size_, pages) &&
           std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  }

  int fd_ = -1;
  std::size_t size_ = 0;
};

// The CPUs this test may run on, as taskset lists.
std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) {
        cpus.push_back(cpu);
      }
    }
  }
  return cpus;
}

std::string cpuList(const std::vector<int>& cpus, std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      list += ',';
    }
    list += std::to_string(cpus[i]);
  }
  return list;
}

// Runs psnr on the pair with the given affinity, with `cgroup` mounted as /sys/fs/cgroup.
test_support::ProcessResult runTraced(const std::string& cgroup, const std::string& cpus,
                                      const std::string& traceFile, const std::string& test,
                                      const std::string& ref) {
  return test_support::runProcess(
      "/bin/sh",
      {"-c",
       // LeakSanitizer cannot run under ptrace; a sanitized build is still checked otherwise.
       "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
       "exec unshare -m \"$0\" -c 'mount --bind \"$1\" /sys/fs/cgroup && shift && exec \"$@\"' "
       "\"$0\" \"$@\"",
       "/bin/sh", cgroup, "taskset", "-c", cpus, "strace", "-f", "-qq", "-e",
       "trace=clone,clone3,openat,close,sched_getaffinity,madvise,fadvise64,fadvise64_64,pread64",
       "-o", traceFile, PSNR_EXECUTABLE, test, ref},
      std::chrono::seconds(120));
}

// Why the tests cannot run here, or empty.
std::string missingTools(const test_support::TempDir& dir) {
  const auto probe = test_support::runProcess(
      "/bin/sh", {"-c",
                  "command -v strace > /dev/null || exit 3; command -v taskset > /dev/null "
                  "|| exit 4; exec unshare -m sh -c 'mount --bind \"$0\" /sys/fs/cgroup' \"$0\"",
                  dir.path().string()});
  switch (probe.status) {
    case 0:
      return "";
    case 3:
      return "strace not installed (Debian: strace)";
    case 4:
      return "taskset not installed (Debian: util-linux)";
    default:
      return "cannot bind-mount over /sys/fs/cgroup in a private mount namespace: " + probe.err;
  }
}

constexpr unsigned kPeriod = 100000;

// A cpu.max line for the mask's CPU count, and the CPUs it leaves (0: as many as the mask).
struct Quota {
  const char* name;
  std::string (*line)(unsigned maskCpus);  // null: no cpu.max at all
  unsigned (*cpus)(unsigned maskCpus);
};

const Quota kQuotas[] = {
    {"none", nullptr, [](unsigned) { return 0u; }},
    // Half a CPU less than one below the mask, rounded up: one CPU fewer, at least one.
    {"below the mask",
     [](unsigned m) {
       return std::to_string(m > 1 ? (m - 1) * kPeriod - kPeriod / 2 : kPeriod / 2) + " " +
              std::to_string(kPeriod) + "\n";
     },
     [](unsigned m) { return m > 1 ? m - 1 : 1u; }},
    {"above the mask",
     [](unsigned m) {
       return std::to_string((m + 1) * kPeriod) + " " + std::to_string(kPeriod) + "\n";
     },
     [](unsigned) { return 0u; }},
    {"above the cap",
     [](unsigned) {
       return std::to_string((kMaxThreads + 36) * std::uint64_t{kPeriod}) + " " +
              std::to_string(kPeriod) + "\n";
     },
     [](unsigned) { return 0u; }},
    {"max", [](unsigned) { return std::string("max 100000\n"); }, [](unsigned) { return 0u; }},
    {"period 0", [](unsigned) { return std::string("100000 0\n"); }, [](unsigned) { return 0u; }},
    {"malformed", [](unsigned) { return std::string("two cpus\n"); }, [](unsigned) { return 0u; }},
};

struct Residency {
  const char* name;
  Cache test, ref;
};

const Residency kResidencies[] = {
    {"both cached", Cache::all, Cache::all},
    {"test evicted", Cache::none, Cache::all},
    {"ref evicted", Cache::all, Cache::none},
    {"last page of test evicted", Cache::allButLastPage, Cache::all},
    {"last page of ref evicted", Cache::all, Cache::allButLastPage},
    {"first page of test evicted", Cache::allButFirstPage, Cache::all},
    {"first page of ref evicted", Cache::all, Cache::allButFirstPage},
};

bool lastPageCached(Cache state) {
  return state == Cache::all || state == Cache::allButFirstPage;
}

constexpr std::size_t kReadAheadReach = std::size_t{32} << 20;
#endif

struct Size {
  const char* name;
  std::size_t height;  // of kWidth-wide images
  unsigned threads;    // for this size alone, with CPUs to spare
};

void PrintTo(const Size& size, std::ostream* out) {
  *out << size.name;
}

// A pair size, and the CPUs of the affinity mask (0: all this test may use).
class ThreadCount : public testing::TestWithParam<std::tuple<Size, std::size_t>> {};

// Each quota x each residency, for one pair size and affinity mask. Expected: one thread per
// share of each image up to the cap, no more than the mask and the quota allow, and one thread
// when either file's last page is not in the page cache, without asking for the CPUs: such a
// file is read in pieces as it is summed, advised to be read far ahead.
TEST_P(ThreadCount, FollowsSizeMaskQuotaAndResidency) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsLinuxTracing;
#else
  if (platform::isPortable()) {
    GTEST_SKIP() << "the portable profile knows no affinity mask, quota or residency";
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "under qemu-user, strace counts the emulator's threads, not psnr's";
  }
  const Size& size = std::get<0>(GetParam());
  const std::vector<int> cpus = allowedCpus();
  const std::size_t maskCpus = std::get<1>(GetParam()) == 0 ? cpus.size() : std::get<1>(GetParam());
  if (maskCpus > cpus.size()) {
    GTEST_SKIP() << "needs " << maskCpus << " CPUs";
  }
  test_support::TempDir dir;
  if (const std::string why = missingTools(dir); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string test = writeImage(dir, "test.pgm", size.height);
  const std::string ref = writeImage(dir, "ref.pgm", size.height);
  ASSERT_FALSE(test.empty() || ref.empty());
  const CachedFile testFile(test), refFile(ref);
  if (!testFile.prepare(Cache::none) || !testFile.prepare(Cache::allButLastPage)) {
    GTEST_SKIP() << "this file system keeps files in memory (tmpfs?): residency is not testable";
  }

  const std::string traceFile = (dir.path() / "trace").string();
  {
    const std::string mask = cpuList(cpus, maskCpus);
    for (const Quota& quota : kQuotas) {
      const std::filesystem::path cgroup = dir.path() / (std::string("cgroup ") + quota.name);
      std::filesystem::create_directory(cgroup);
      const unsigned m = static_cast<unsigned>(maskCpus);
      if (quota.line != nullptr) {
        std::ofstream(cgroup / "cpu.max") << quota.line(m);
      }
      const unsigned quotaCpus = quota.cpus(m);
      for (const Residency& residency : kResidencies) {
        // A wholly evicted file of a few MiB is read whole by the read-ahead of the header's
        // page fault, so it is resident again when the sum starts: only a larger one still
        // shows the rule for a file on disk.
        if (size.height * kWidth < kReadAheadReach &&
            (residency.test == Cache::none || residency.ref == Cache::none)) {
          continue;
        }
        const std::string what = std::string(size.name) + ", mask " + mask + ", quota " +
                                 quota.name + ", " + residency.name;
        // Large folios sometimes bring a neighbouring page back with the range that is read:
        // that row cannot be set up this time, and says so.
        if (!testFile.prepare(residency.test) || !refFile.prepare(residency.ref)) {
          std::cout << "not set up: " << what << '\n';
          continue;
        }
        const auto run = runTraced(cgroup.string(), mask, traceFile, test, ref);
        ASSERT_EQ(run.status, 0) << what << ": " << run.err;
        ASSERT_EQ(run.out, "inf") << what;
        const bool resident = lastPageCached(residency.test) && lastPageCached(residency.ref);
        const Trace trace = readTrace(traceFile);
        unsigned expected = std::min(size.threads, m);
        if (quotaCpus != 0) {
          expected = std::min(expected, quotaCpus);
        }
        // A file read back from disk sits in the page cache in small pieces, and is read with
        // pread where faulting it in would cost more: a pair that small on one thread.
        if (!resident || (trace.reads > 0 && size.height * kWidth < kReadOnOneThreadBelow)) {
          expected = 1;
        }
        EXPECT_EQ(trace.threads, expected) << what;
        // The CPUs are asked for only when the size and the files call for threads.
        EXPECT_EQ(trace.askedForCpus, size.threads > 1 && resident) << what;
        // A quota can only lower the mask's count: with one CPU there is nothing to ask.
        EXPECT_EQ(trace.askedForQuota, size.threads > 1 && resident && m > 1) << what;
        EXPECT_FALSE(trace.cpuMaxLeftOpen) << what;
        const unsigned onDisk =
            (lastPageCached(residency.test) ? 0u : 1u) + (lastPageCached(residency.ref) ? 0u : 1u);
        EXPECT_EQ(trace.readsAhead, onDisk) << what;
        // Huge page cache folios come from memory a virtual machine may have handed back to its
        // host, and cost more to fill than the larger reads save: no file asks for them.
        EXPECT_EQ(trace.hugePages, 0u) << what;
      }
    }
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ThreadCount,
    testing::Combine(testing::Values(Size{"one share", kShareRows, 1},
                                     Size{"just below two shares", 2 * kShareRows - 1, 1},
                                     Size{"two shares", 2 * kShareRows, 2},
                                     Size{"above three shares", 3 * kShareRows + 1, 3},
                                     Size{"far above the cap", (kMaxUsefulThreads + 1) * kShareRows,
                                          kMaxUsefulThreads}),
                     testing::Values(std::size_t{1}, std::size_t{3}, std::size_t{0})),
    [](const testing::TestParamInfo<std::tuple<Size, std::size_t>>& info) {
      std::string name = std::get<0>(info.param).name;
      std::replace(name.begin(), name.end(), ' ', '_');
      const std::size_t mask = std::get<1>(info.param);
      return name + (mask == 0 ? "_on_every_cpu" : "_on_" + std::to_string(mask) + "_cpus");
    });

// The rule in plain numbers, so that a wrong constant shows too: 4 MiB per image is the first
// size on two threads, 6 MiB on three CPUs takes three.
TEST(ThreadCountLiterally, FourMiBIsTheFirstPairOnTwoThreads) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsLinuxTracing;
#else
  if (platform::isPortable()) {
    GTEST_SKIP() << "the portable profile knows no affinity mask, quota or residency";
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "under qemu-user, strace counts the emulator's threads, not psnr's";
  }
  test_support::TempDir dir;
  if (const std::string why = missingTools(dir); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::vector<int> cpus = allowedCpus();
  if (cpus.size() < 3) {
    GTEST_SKIP() << "needs 3 CPUs";
  }
  struct Row {
    std::size_t height;
    std::size_t maskCpus;
    unsigned threads;
  };
  const std::string traceFile = (dir.path() / "trace").string();
  const std::filesystem::path cgroup = dir.path() / "cgroup";  // no cpu.max: no quota
  std::filesystem::create_directory(cgroup);
  for (const Row row : {Row{1023, 3, 1}, Row{1024, 3, 2}, Row{1536, 3, 3}, Row{1536, 1, 1}}) {
    const std::string test = writeImage(dir, "test.pgm", row.height, false);
    const std::string ref = writeImage(dir, "ref.pgm", row.height, false);
    const CachedFile testFile(test), refFile(ref);
    ASSERT_TRUE(testFile.prepare(Cache::all) && refFile.prepare(Cache::all));
    const auto run = runTraced(cgroup.string(), cpuList(cpus, row.maskCpus), traceFile, test, ref);
    ASSERT_EQ(run.status, 0) << run.err;
    const Trace trace = readTrace(traceFile);
    // A sanitized build faults twice at the probes of a file just written too, and reads it.
    const bool read = trace.reads > 0;
    if (!test_support::kUnderAddressSanitizer) {
      EXPECT_FALSE(read) << row.height << " rows: mapped, as a file just written is";
    }
    const bool oneReader = read && row.height * kWidth < kReadOnOneThreadBelow;
    EXPECT_EQ(trace.threads, oneReader ? 1u : row.threads) << row.height << " rows";
  }
#endif
}

// A FIFO where the quota file should be, which no one writes: the CPU count must not wait for it.
TEST(CpuQuota, AFifoInItsPlaceIsNoQuotaAndNoWait) {
#if defined(_WIN32)
  GTEST_SKIP() << "reads cgroup v2's cpu.max, here a FIFO bind-mounted in a private mount "
                  "namespace, under strace: Linux only";
#else
  if (platform::isPortable()) {
    GTEST_SKIP() << "the portable profile reads no quota";
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "under qemu-user, strace counts the emulator's threads, not psnr's";
  }
  test_support::TempDir dir;
  if (const std::string why = missingTools(dir); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::filesystem::path cgroup = dir.path() / "cgroup";
  std::filesystem::create_directory(cgroup);
  ASSERT_EQ(mkfifo((cgroup / "cpu.max").c_str(), 0600), 0);
  const std::string test = writeImage(dir, "test.pgm", 2048);  // large enough to ask for CPUs
  const std::string ref = writeImage(dir, "ref.pgm", 2048);
  // In the page cache, so that the pair is summed in place on threads.
  ASSERT_TRUE(CachedFile(test).prepare(Cache::all) && CachedFile(ref).prepare(Cache::all));
  const std::string traceFile = (dir.path() / "trace").string();
  const auto run = runTraced(cgroup.string(), cpuList(allowedCpus(), allowedCpus().size()),
                             traceFile, test, ref);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.out.empty());
  EXPECT_TRUE(readTrace(traceFile).askedForCpus);
#endif
}

}  // namespace
