// The yardsticks for psnr's whole-process time: the same work done the cheapest ways this machine
// allows. By default it maps both files, sums the squared differences of their samples (which
// touches every page) on one thread per kSamplesPerThread samples of each image, up to the CPUs it
// may use, prints the PSNR and exits, leaving the mappings to the exit. With --read it reads both
// files with pread in kPiece pieces into two small buffers that stay in the cache and sums them on
// one thread as they come: the cheapest way to a file that is still on disk; --read-threads reads
// them so on as many threads as it would map them on, each its own range; --populate maps them
// and has each thread fill its range of both mappings with one call each before it sums (an
// experiment for aged files, which are mapped in 4 KiB pieces). It checks nothing:
// both files must be valid binary PGM files of the same size. Link it statically
// (compareTools.py does). The CPU's features are glibc's answer, which it found at start: libgcc's
// __builtin_cpu_supports asks the CPU again, and cpuid traps in a virtual machine (94 us a process
// here).
//
//   baseline [--read | --read-threads | --populate] TEST REF [SAMPLES_PER_THREAD]
#include <fcntl.h>
#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
// A C header: its inline functions return _Bool, which GCC's C++ takes and Clang's does not.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#undef _Bool
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Also the length of the static range array in main, so the thread count is clamped to it.
constexpr std::size_t kMaxThreads = 64;
// 2097152 samples by default. main may replace it from the third argument before it works out the
// thread count; the threads themselves never read it.
std::size_t kSamplesPerThread = std::size_t{2} << 20;

// One thread's part of the work. main fills in the pointers and the length before the thread
// starts, the thread writes sum, and main reads it after the join. The id of range 0 stays unused,
// because main sums that range itself.
struct Range {
  const std::uint8_t* a;
  const std::uint8_t* b;
  std::size_t n;
  std::uint64_t sum;
  pthread_t id;
};

// Each 32-bit lane gains at most 4 x 65025 per step, so 8192 steps stay below 2^32.
constexpr std::size_t kStepsPerBlock = 8192;

__attribute__((target("avx512bw"))) std::uint64_t sum512(const std::uint8_t* a,
                                                         const std::uint8_t* b, std::size_t n) {
  const __m512i evenBytes = _mm512_set1_epi16(0x00FF);
  const __m512i lowHalves = _mm512_set1_epi64(0xFFFFFFFF);
  __m512i total = _mm512_setzero_si512();
  // From the first input's first 64-byte boundary on: loads that span two cache lines on every
  // step slow a wide loop down beyond the caches.
  std::uint64_t head = 0;
  std::size_t i = 0;
  for (; i < n && reinterpret_cast<std::uintptr_t>(a + i) % 64 != 0; ++i) {
    head += static_cast<std::uint64_t>((a[i] - b[i]) * (a[i] - b[i]));
  }
  while (n - i >= 64) {
    const std::size_t end = i + 64 * std::min((n - i) / 64, kStepsPerBlock);
    __m512i block = _mm512_setzero_si512();
    for (; i < end; i += 64) {
      const __m512i va = _mm512_loadu_si512(a + i);
      const __m512i vb = _mm512_loadu_si512(b + i);
      const __m512i d = _mm512_or_si512(_mm512_subs_epu8(va, vb), _mm512_subs_epu8(vb, va));
      const __m512i even = _mm512_and_si512(d, evenBytes);
      const __m512i odd = _mm512_srli_epi16(d, 8);
      block = _mm512_add_epi32(
          block, _mm512_add_epi32(_mm512_madd_epi16(even, even), _mm512_madd_epi16(odd, odd)));
    }
    total = _mm512_add_epi64(total, _mm512_and_si512(block, lowHalves));
    total = _mm512_add_epi64(total, _mm512_maskz_srli_epi64(0xFF, block, 32));
  }
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  std::uint64_t sum = head;
  for (const std::uint64_t lane : lanes) {
    sum += lane;
  }
  for (; i < n; ++i) {
    sum += static_cast<std::uint64_t>((a[i] - b[i]) * (a[i] - b[i]));
  }
  return sum;
}

__attribute__((target("avx2"))) std::uint64_t sum256(const std::uint8_t* a, const std::uint8_t* b,
                                                     std::size_t n) {
  const __m256i evenBytes = _mm256_set1_epi16(0x00FF);
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero;
  // From the first input's first 64-byte boundary on: loads that span two cache lines on every
  // step slow a wide loop down beyond the caches.
  std::uint64_t head = 0;
  std::size_t i = 0;
  for (; i < n && reinterpret_cast<std::uintptr_t>(a + i) % 64 != 0; ++i) {
    head += static_cast<std::uint64_t>((a[i] - b[i]) * (a[i] - b[i]));
  }
  while (n - i >= 32) {
    const std::size_t end = i + 32 * std::min((n - i) / 32, kStepsPerBlock);
    __m256i block = zero;
    for (; i < end; i += 32) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      const __m256i d = _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va));
      const __m256i even = _mm256_and_si256(d, evenBytes);
      const __m256i odd = _mm256_srli_epi16(d, 8);
      block = _mm256_add_epi32(
          block, _mm256_add_epi32(_mm256_madd_epi16(even, even), _mm256_madd_epi16(odd, odd)));
    }
    total = _mm256_add_epi64(total, _mm256_unpacklo_epi32(block, zero));
    total = _mm256_add_epi64(total, _mm256_unpackhi_epi32(block, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  std::uint64_t sum = head + lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; i < n; ++i) {
    sum += static_cast<std::uint64_t>((a[i] - b[i]) * (a[i] - b[i]));
  }
  return sum;
}

bool haveAvx512 = false;
bool populate = false;  // --populate: each thread has its range of both mappings filled first

// The pages of [begin, begin + length) of a mapping filled in one call (Linux 5.14 and later).
void populateRange(const std::uint8_t* begin, std::size_t length) {
  const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~std::uintptr_t{4095};
  madvise(reinterpret_cast<void*>(first), reinterpret_cast<std::uintptr_t>(begin) + length - first,
          MADV_POPULATE_READ);
}

void* sumRange(void* argument) {
  auto* range = static_cast<Range*>(argument);
  if (populate) {
    populateRange(range->a, range->n);
    populateRange(range->b, range->n);
  }
  range->sum =
      haveAvx512 ? sum512(range->a, range->b, range->n) : sum256(range->a, range->b, range->n);
  return nullptr;
}

// The file mapped whole; `samples` is its length less the header (four whitespace-ended fields).
const std::uint8_t* mapSamples(const char* path, std::size_t& samples) {
  const int fd = open(path, O_RDONLY);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    std::perror(path);
    std::exit(1);
  }
  const auto length = static_cast<std::size_t>(status.st_size);
  void* address = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) {
    std::perror(path);
    std::exit(1);
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  const auto* bytes = static_cast<const std::uint8_t*>(address);
  std::size_t at = 0;
  // Each whitespace byte ends a field, so the header must have exactly one between fields and no
  // comment. The increment also runs after the fourth one, which leaves at on the first sample: 11
  // for "P5\n4 2\n255\n".
  for (int fields = 0; fields < 4 && at < length; ++at) {
    fields += bytes[at] == ' ' || bytes[at] == '\n' || bytes[at] == '\t';
  }
  samples = length - at;
  return bytes + at;
}

void print(std::uint64_t sum, std::size_t n) {
  if (sum == 0) {
    std::fputs("inf", stdout);
  } else {
    std::printf("%.4f",
                10.0 * std::log10(65025.0 / (static_cast<double>(sum) / static_cast<double>(n))));
  }
}

// The length of the file's header: four whitespace-ended fields, found in its first bytes.
std::size_t headerLength(int fd, const char* path) {
  char head[64];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  std::size_t at = 0;
  for (int fields = 0; fields < 4 && at < static_cast<std::size_t>(got > 0 ? got : 0); ++at) {
    fields += head[at] == ' ' || head[at] == '\n' || head[at] == '\t';
  }
  if (got <= 0) {
    std::perror(path);
    std::exit(1);
  }
  return at;
}

constexpr std::size_t kPiece = std::size_t{128} << 10;

int readAndSum(const char* testPath, const char* refPath) {
  const int a = open(testPath, O_RDONLY);
  const int b = open(refPath, O_RDONLY);
  if (a < 0 || b < 0) {
    std::perror(a < 0 ? testPath : refPath);
    return 1;
  }
  const std::size_t headerA = headerLength(a, testPath);
  const std::size_t headerB = headerLength(b, refPath);
  alignas(64) static std::uint8_t pieceA[kPiece];
  alignas(64) static std::uint8_t pieceB[kPiece];
  std::uint64_t sum = 0;
  std::size_t n = 0;
  for (;;) {
    const ssize_t gotA = pread(a, pieceA, kPiece, static_cast<off_t>(headerA + n));
    const ssize_t gotB = pread(b, pieceB, kPiece, static_cast<off_t>(headerB + n));
    const std::size_t got = static_cast<std::size_t>(std::max<ssize_t>(0, std::min(gotA, gotB)));
    if (got == 0) {
      break;
    }
    sum += haveAvx512 ? sum512(pieceA, pieceB, got) : sum256(pieceA, pieceB, got);
    n += got;
  }
  print(sum, n);
  return 0;
}

// How many threads share n samples: one per kSamplesPerThread, up to the CPUs it may use.
std::size_t threadsFor(std::size_t n) {
  cpu_set_t set;
  const std::size_t cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::min({cpus, kMaxThreads, std::max<std::size_t>(1, n / kSamplesPerThread)});
}

// A thread's range of both files on disk, read in kPiece pieces into buffers of its own.
struct ReadRange {
  int a, b;
  std::size_t offsetA, offsetB, length;
  std::uint64_t sum;
  pthread_t id;
};

void* readRange(void* argument) {
  auto* range = static_cast<ReadRange*>(argument);
  alignas(64) std::uint8_t pieceA[kPiece];
  alignas(64) std::uint8_t pieceB[kPiece];
  for (std::size_t done = 0; done < range->length;) {
    const std::size_t want = std::min(kPiece, range->length - done);
    const ssize_t gotA = pread(range->a, pieceA, want, static_cast<off_t>(range->offsetA + done));
    const ssize_t gotB = pread(range->b, pieceB, want, static_cast<off_t>(range->offsetB + done));
    const std::size_t got = static_cast<std::size_t>(std::max<ssize_t>(0, std::min(gotA, gotB)));
    if (got == 0) {
      break;
    }
    range->sum += haveAvx512 ? sum512(pieceA, pieceB, got) : sum256(pieceA, pieceB, got);
    done += got;
  }
  return nullptr;
}

// --read-threads: both files read with pread on as many threads as the mapping baseline uses,
// each its own range.
int readAndSumOnThreads(const char* testPath, const char* refPath) {
  const int a = open(testPath, O_RDONLY);
  const int b = open(refPath, O_RDONLY);
  struct stat statusA {};
  struct stat statusB {};
  if (a < 0 || b < 0 || fstat(a, &statusA) != 0 || fstat(b, &statusB) != 0) {
    std::perror(a < 0 ? testPath : refPath);
    return 1;
  }
  const std::size_t headerA = headerLength(a, testPath);
  const std::size_t headerB = headerLength(b, refPath);
  const std::size_t n = std::min(static_cast<std::size_t>(statusA.st_size) - headerA,
                                 static_cast<std::size_t>(statusB.st_size) - headerB);
  const std::size_t threads = threadsFor(n);
  static ReadRange ranges[kMaxThreads];
  const std::size_t share = (n / threads + 63) / 64 * 64;
  for (std::size_t i = 0, begin = 0; i < threads; ++i) {
    const std::size_t length = i + 1 == threads ? n - begin : std::min(share, n - begin);
    ranges[i] = {a, b, headerA + begin, headerB + begin, length, 0, {}};
    begin += length;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 2 * kPiece + (64 << 10));
  for (std::size_t i = 1; i < threads; ++i) {
    pthread_create(&ranges[i].id, &attributes, readRange, &ranges[i]);
  }
  readRange(&ranges[0]);
  std::uint64_t sum = ranges[0].sum;
  for (std::size_t i = 1; i < threads; ++i) {
    pthread_join(ranges[i].id, nullptr);
    sum += ranges[i].sum;
  }
  print(sum, n);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool reading = argc > 1 && std::strcmp(argv[1], "--read") == 0;
  const bool readingOnThreads = argc > 1 && std::strcmp(argv[1], "--read-threads") == 0;
  if (argc < 3 + (reading || readingOnThreads || std::strcmp(argv[1], "--populate") == 0)) {
    std::fputs(
        "usage: baseline [--read | --read-threads | --populate] TEST REF [SAMPLES_PER_THREAD]\n",
        stderr);
    return 2;
  }
  haveAvx512 = CPU_FEATURE_ACTIVE(AVX512BW);
  if (reading) {
    return readAndSum(argv[2], argv[3]);
  }
  if (readingOnThreads) {
    if (argc > 4) {
      kSamplesPerThread = std::strtoull(argv[4], nullptr, 10);
    }
    return readAndSumOnThreads(argv[2], argv[3]);
  }
  populate = std::strcmp(argv[1], "--populate") == 0;
  argv += populate;
  argc -= populate;
  if (argc > 3) {
    kSamplesPerThread = std::strtoull(argv[3], nullptr, 10);
  }
  std::size_t n = 0;
  std::size_t m = 0;
  const std::uint8_t* a = mapSamples(argv[1], n);
  const std::uint8_t* b = mapSamples(argv[2], m);
  n = std::min(n, m);

  const std::size_t threads = threadsFor(n);
  static Range ranges[kMaxThreads];
  const std::size_t share = (n / threads + 63) / 64 * 64;
  for (std::size_t i = 0, begin = 0; i < threads; ++i) {
    const std::size_t length = i + 1 == threads ? n - begin : std::min(share, n - begin);
    ranges[i] = {a + begin, b + begin, length, 0, {}};
    begin += length;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 << 10);
  for (std::size_t i = 1; i < threads; ++i) {
    pthread_create(&ranges[i].id, &attributes, sumRange, &ranges[i]);
  }
  sumRange(&ranges[0]);
  std::uint64_t sum = ranges[0].sum;
  for (std::size_t i = 1; i < threads; ++i) {
    pthread_join(ranges[i].id, nullptr);
    sum += ranges[i].sum;
  }
  print(sum, n);
  return 0;
}
