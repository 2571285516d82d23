// The questions only Linux answers: the CPU mask and the cgroup's quota, whether a mapped page is
// in memory, read-ahead advice and a thread's page faults. posix.cpp holds the rest.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#define PSNR_GLIBC_CPU_FEATURES 1
// A C header: its inline functions return _Bool, which GCC's C++ takes and Clang's does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#undef _Bool
#endif

#include <algorithm>
#include <cstdint>

#include "compilerCpu.h"
#include "platform.h"

namespace platform {

bool isPortable() {
  return false;
}

unsigned cpuCount() noexcept {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

std::string_view readCpuMax(char (&text)[64]) noexcept {
  // Not blocking: a FIFO put at that path would hold the open, or the read, for ever.
  const int fd = open("/sys/fs/cgroup/cpu.max", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return {};
  }
  struct stat status {};
  const ssize_t got =
      fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? read(fd, text, sizeof text) : 0;
  close(fd);
  return got > 0 ? std::string_view(text, static_cast<std::size_t>(got)) : std::string_view();
}

bool isPageResident(const void* address) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address) / page * page;
  unsigned char resident = 0;
  // A failed question is no evidence of a file on disk.
  return mincore(reinterpret_cast<void*>(start), 1, &resident) != 0 || (resident & 1) != 0;
}

long long minorFaults() noexcept {
  struct rusage usage {};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_minflt : -1;
}

bool cpuHas(CpuFeature feature) noexcept {
#if PSNR_GLIBC_CPU_FEATURES
  return feature == CpuFeature::avx512bw ? CPU_FEATURE_ACTIVE(AVX512BW) : CPU_FEATURE_ACTIVE(AVX2);
#else
  return detail::compilerSaysCpuHas(feature);
#endif
}

void adviseReadingFromDisk(int fd) noexcept {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);  // twice the read-ahead window
}

}  // namespace platform
