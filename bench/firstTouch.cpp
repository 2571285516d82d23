// How fast this machine hands out memory it has not touched lately: maps fresh anonymous memory
// in 2 MiB pages or in 4 KiB pages, writes one byte per 4 KiB page and prints the time, several
// rounds, each after a pause. On a virtual machine whose kernel reports free memory to its host,
// 2 MiB blocks left free for longer than the reporting delay come back slowly; psnr's page cache
// for a file read from disk in huge pages comes from the same blocks.
//
//   bench_first_touch [MIB [huge|small [PAUSE_SECONDS [ROUNDS]]]]
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Milliseconds to write one byte per 4 KiB page of `bytes` fresh bytes, or a negative number.
double touchFreshMemory(std::size_t bytes, bool huge) {
  const std::size_t span = bytes + kHugePage;  // room to start on a 2 MiB boundary
  void* mapping = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED)
    return -1;
  const auto address = reinterpret_cast<std::uintptr_t>(mapping);
  auto* start = reinterpret_cast<volatile char*>((address + kHugePage - 1) & ~(kHugePage - 1));
  madvise(const_cast<char*>(start), bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < bytes; offset += 4096)
    start[offset] = 1;
  const auto end = std::chrono::steady_clock::now();
  munmap(mapping, span);
  return std::chrono::duration<double, std::milli>(end - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 512;
  const bool huge = argc <= 2 || std::strcmp(argv[2], "small") != 0;
  const long pause = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 3;
  const long rounds = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 6;
  if (mib <= 0 || pause < 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_first_touch [MIB [huge|small [PAUSE_SECONDS [ROUNDS]]]]\n");
    return 2;
  }
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  for (long round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::seconds(pause));
    const double ms = touchFreshMemory(bytes, huge);
    if (ms < 0) {
      std::perror("mmap");
      return 1;
    }
    std::printf("%s pages, after %ld s: %.1f ms, %.2f GB/s\n", huge ? "2 MiB" : "4 KiB", pause, ms,
                static_cast<double>(bytes) / ms / 1e6);
  }
  return 0;
}
