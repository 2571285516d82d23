#include "sumSquaredDifferences.h"

#include <algorithm>
#include <array>

#include "platform.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PSNR_X86_KERNELS 1
#include <immintrin.h>
#endif
// Advanced SIMD is part of every aarch64 CPU: its kernel needs no check at run time.
#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define PSNR_NEON_KERNEL 1
#include <arm_neon.h>
#endif

std::uint64_t sumSquaredDifferencesScalar(const std::uint8_t* a, const std::uint8_t* b,
                                          std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int difference = int{a[i]} - int{b[i]};
    sum += static_cast<std::uint64_t>(difference * difference);
  }
  return sum;
}

namespace {

// Each 32-bit lane gains at most 4 x 65025 per vector step, so 16384 steps stay below 2^32;
// after that many the lanes are widened into 64-bit totals.
[[maybe_unused]] constexpr std::size_t kStepsPerBlock = 16384;

}  // namespace

#if PSNR_X86_KERNELS
namespace {

// The squares of the byte differences d, summed in pairs into 32-bit lanes: d's even bytes
// (masked) and odd bytes (shifted down) are 16-bit lanes that madd squares and adds. Masking and
// shifting leave the shuffle port free, which the unpacking of bytes would need.
std::uint64_t sumSquaredDifferencesSSE2(const std::uint8_t* a, const std::uint8_t* b,
                                        std::size_t n) {
  constexpr std::size_t kWidth = 16;
  const __m128i zero = _mm_setzero_si128();
  const __m128i evenBytes = _mm_set1_epi16(0x00FF);
  __m128i total = zero;  // two 64-bit lanes
  std::size_t i = 0;
  while (n - i >= kWidth) {
    const std::size_t steps = std::min((n - i) / kWidth, kStepsPerBlock);
    const std::size_t blockEnd = i + steps * kWidth;
    __m128i block = zero;  // four 32-bit lanes, read as unsigned
    for (; i < blockEnd; i += kWidth) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i d = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
      const __m128i even = _mm_and_si128(d, evenBytes);
      const __m128i odd = _mm_srli_epi16(d, 8);
      block =
          _mm_add_epi32(block, _mm_add_epi32(_mm_madd_epi16(even, even), _mm_madd_epi16(odd, odd)));
    }
    total = _mm_add_epi64(total, _mm_unpacklo_epi32(block, zero));
    total = _mm_add_epi64(total, _mm_unpackhi_epi32(block, zero));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
  return lanes[0] + lanes[1] + sumSquaredDifferencesScalar(a + i, b + i, n - i);
}

// Squares of |a - b| for 32 bytes, summed in pairs into eight 32-bit lanes (as in SSE2).
__attribute__((target("avx2"))) inline __m256i squaresAVX2(const std::uint8_t* a,
                                                           const std::uint8_t* b) {
  const __m256i evenBytes = _mm256_set1_epi16(0x00FF);
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i d = _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va));
  const __m256i even = _mm256_and_si256(d, evenBytes);
  const __m256i odd = _mm256_srli_epi16(d, 8);
  return _mm256_add_epi32(_mm256_madd_epi16(even, even), _mm256_madd_epi16(odd, odd));
}

// Two vectors per step into two accumulators, so that loads of the next step overlap the sums of
// this one; each accumulator gains what one vector brings, as in the SSE2 loop.
__attribute__((target("avx2"))) std::uint64_t sumSquaredDifferencesAVX2(const std::uint8_t* a,
                                                                        const std::uint8_t* b,
                                                                        std::size_t n) {
  constexpr std::size_t kStep = 64;
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero;  // four 64-bit lanes
  std::size_t i = 0;
  while (n - i >= kStep) {
    const std::size_t steps = std::min((n - i) / kStep, kStepsPerBlock);
    const std::size_t blockEnd = i + steps * kStep;
    __m256i first = zero;  // eight 32-bit lanes each, read as unsigned
    __m256i second = zero;
    for (; i < blockEnd; i += kStep) {
      first = _mm256_add_epi32(first, squaresAVX2(a + i, b + i));
      second = _mm256_add_epi32(second, squaresAVX2(a + i + 32, b + i + 32));
    }
    for (const __m256i block : {first, second}) {
      total = _mm256_add_epi64(total, _mm256_unpacklo_epi32(block, zero));
      total = _mm256_add_epi64(total, _mm256_unpackhi_epi32(block, zero));
    }
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] +
         sumSquaredDifferencesScalar(a + i, b + i, n - i);
}

// The AVX2 loop on 64-byte vectors.
__attribute__((target("avx512bw"))) inline __m512i squaresAVX512(const std::uint8_t* a,
                                                                 const std::uint8_t* b) {
  const __m512i evenBytes = _mm512_set1_epi16(0x00FF);
  const __m512i va = _mm512_loadu_si512(a);
  const __m512i vb = _mm512_loadu_si512(b);
  const __m512i d = _mm512_or_si512(_mm512_subs_epu8(va, vb), _mm512_subs_epu8(vb, va));
  const __m512i even = _mm512_and_si512(d, evenBytes);
  const __m512i odd = _mm512_srli_epi16(d, 8);
  return _mm512_add_epi32(_mm512_madd_epi16(even, even), _mm512_madd_epi16(odd, odd));
}

__attribute__((target("avx512bw"))) std::uint64_t sumSquaredDifferencesAVX512(const std::uint8_t* a,
                                                                              const std::uint8_t* b,
                                                                              std::size_t n) {
  constexpr std::size_t kStep = 128;
  const __m512i zero = _mm512_setzero_si512();
  __m512i total = zero;  // eight 64-bit lanes
  std::size_t i = 0;
  while (n - i >= kStep) {
    const std::size_t steps = std::min((n - i) / kStep, kStepsPerBlock);
    const std::size_t blockEnd = i + steps * kStep;
    __m512i first = zero;  // sixteen 32-bit lanes each, read as unsigned
    __m512i second = zero;
    for (; i < blockEnd; i += kStep) {
      first = _mm512_add_epi32(first, squaresAVX512(a + i, b + i));
      second = _mm512_add_epi32(second, squaresAVX512(a + i + 64, b + i + 64));
    }
    // Each 64-bit lane takes its two 32-bit halves: masked, and shifted down. (The zero-masking
    // shift keeps GCC 12 from warning about the undefined vector inside the plain one.)
    const __m512i lowHalves = _mm512_set1_epi64(0xFFFFFFFF);
    for (const __m512i block : {first, second}) {
      total = _mm512_add_epi64(total, _mm512_and_si512(block, lowHalves));
      total = _mm512_add_epi64(total, _mm512_maskz_srli_epi64(0xFF, block, 32));
    }
  }
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, total);
  std::uint64_t sum = 0;
  for (const std::uint64_t lane : lanes) {
    sum += lane;
  }
  return sum + sumSquaredDifferencesScalar(a + i, b + i, n - i);
}

}  // namespace
#endif

#if PSNR_NEON_KERNEL
namespace {

// The squares of the byte differences |a - b| widened to 16 bits (umull, umull2), added in pairs
// into the 32-bit lanes of two accumulators (uadalp): each lane gains two squares.
inline void addSquaresNEON(uint32x4_t& low, uint32x4_t& high, const std::uint8_t* a,
                           const std::uint8_t* b) {
  const uint8x16_t d = vabdq_u8(vld1q_u8(a), vld1q_u8(b));
  low = vpadalq_u16(low, vmull_u8(vget_low_u8(d), vget_low_u8(d)));
  high = vpadalq_u16(high, vmull_high_u8(d, d));
}

// Two vectors per step into four accumulators, so that no pairwise addition waits for the one
// before it; each lane gains two squares per step, half of what the block length allows.
std::uint64_t sumSquaredDifferencesNEON(const std::uint8_t* a, const std::uint8_t* b,
                                        std::size_t n) {
  constexpr std::size_t kStep = 32;
  const uint32x4_t zero = vdupq_n_u32(0);
  uint64x2_t total = vdupq_n_u64(0);
  std::size_t i = 0;
  while (n - i >= kStep) {
    const std::size_t steps = std::min((n - i) / kStep, kStepsPerBlock);
    const std::size_t blockEnd = i + steps * kStep;
    uint32x4_t lanes[4] = {zero, zero, zero, zero};
    for (; i < blockEnd; i += kStep) {
      addSquaresNEON(lanes[0], lanes[1], a + i, b + i);
      addSquaresNEON(lanes[2], lanes[3], a + i + 16, b + i + 16);
    }
    for (const uint32x4_t block : lanes) {
      total = vpadalq_u32(total, block);  // pairs of 32-bit lanes into the 64-bit totals
    }
  }
  return vaddvq_u64(total) + sumSquaredDifferencesScalar(a + i, b + i, n - i);
}

}  // namespace
#endif

namespace {

#if PSNR_X86_KERNELS
constexpr std::size_t kCompiledKernels = 4;  // scalar, SSE2, AVX2, AVX-512BW
#elif PSNR_NEON_KERNEL
constexpr std::size_t kCompiledKernels = 2;  // scalar, NEON
#else
constexpr std::size_t kCompiledKernels = 1;
#endif

// Ordered from the reference to the fastest; those the CPU lacks are left out once. A fixed
// array: building the list allocates nothing, on whichever thread asks first.
struct KernelList {
  std::array<NamedKernel, kCompiledKernels> kernels{};
  std::size_t count = 0;
  void add(const char* name, SumSquaredDifferencesKernel kernel) {
    kernels[count++] = {name, kernel};
  }
};

KernelList listSupportedKernels() {
  KernelList list;
  list.add("scalar", sumSquaredDifferencesScalar);
#if PSNR_X86_KERNELS
  list.add("sse2", sumSquaredDifferencesSSE2);
  // The system's answer: asking the CPU here (cpuid) would trap in a virtual machine.
  if (platform::cpuHas(platform::CpuFeature::avx2)) {
    list.add("avx2", sumSquaredDifferencesAVX2);
  }
  if (platform::cpuHas(platform::CpuFeature::avx512bw)) {
    list.add("avx512bw", sumSquaredDifferencesAVX512);
  }
#endif
#if PSNR_NEON_KERNEL
  list.add("neon", sumSquaredDifferencesNEON);
#endif
  return list;
}

}  // namespace

std::span<const NamedKernel> supportedKernels() {
  static const KernelList kSupported = listSupportedKernels();
  return {kSupported.kernels.data(), kSupported.count};
}

SumSquaredDifferencesKernel fastestKernel() {
  return supportedKernels().back().kernel;
}

std::uint64_t sumSquaredDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return fastestKernel()(a, b, n);
}

std::uint64_t sumSquaredDifferences16(const std::uint16_t* a, const std::uint16_t* b,
                                      std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t difference = std::int64_t{a[i]} - std::int64_t{b[i]};
    sum += static_cast<std::uint64_t>(difference * difference);
  }
  return sum;
}
