#include "sumSquaredDifferences.h"

#include <algorithm>
#include <iterator>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PSNR_X86_KERNELS 1
#include <immintrin.h>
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

#if PSNR_X86_KERNELS
namespace {

// Each 32-bit lane gains at most 4 x 65025 per vector step, so 16384 steps stay below 2^32;
// after that many the lanes are widened into 64-bit totals.
constexpr std::size_t kStepsPerBlock = 16384;

std::uint64_t sumSquaredDifferencesSSE2(const std::uint8_t* a, const std::uint8_t* b,
                                        std::size_t n) {
  constexpr std::size_t kWidth = 16;
  const __m128i zero = _mm_setzero_si128();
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
      const __m128i lo = _mm_unpacklo_epi8(d, zero);
      const __m128i hi = _mm_unpackhi_epi8(d, zero);
      block = _mm_add_epi32(block, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    total = _mm_add_epi64(total, _mm_unpacklo_epi32(block, zero));
    total = _mm_add_epi64(total, _mm_unpackhi_epi32(block, zero));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), total);
  return lanes[0] + lanes[1] + sumSquaredDifferencesScalar(a + i, b + i, n - i);
}

__attribute__((target("avx2"))) std::uint64_t sumSquaredDifferencesAVX2(const std::uint8_t* a,
                                                                        const std::uint8_t* b,
                                                                        std::size_t n) {
  constexpr std::size_t kWidth = 32;
  const __m256i zero = _mm256_setzero_si256();
  __m256i total = zero;  // four 64-bit lanes
  std::size_t i = 0;
  while (n - i >= kWidth) {
    const std::size_t steps = std::min((n - i) / kWidth, kStepsPerBlock);
    const std::size_t blockEnd = i + steps * kWidth;
    __m256i block = zero;  // eight 32-bit lanes, read as unsigned
    for (; i < blockEnd; i += kWidth) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
      const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
      const __m256i d = _mm256_or_si256(_mm256_subs_epu8(va, vb), _mm256_subs_epu8(vb, va));
      const __m256i lo = _mm256_unpacklo_epi8(d, zero);
      const __m256i hi = _mm256_unpackhi_epi8(d, zero);
      block = _mm256_add_epi32(
          block, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
    }
    total = _mm256_add_epi64(total, _mm256_unpacklo_epi32(block, zero));
    total = _mm256_add_epi64(total, _mm256_unpackhi_epi32(block, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] +
         sumSquaredDifferencesScalar(a + i, b + i, n - i);
}

}  // namespace
#endif

std::span<const NamedKernel> supportedKernels() {
  static constexpr NamedKernel kKernels[] = {
    {"scalar", sumSquaredDifferencesScalar},
#if PSNR_X86_KERNELS
    {"sse2", sumSquaredDifferencesSSE2},
    {"avx2", sumSquaredDifferencesAVX2},
#endif
  };
  std::size_t count = std::size(kKernels);
#if PSNR_X86_KERNELS
  if (!__builtin_cpu_supports("avx2")) {
    --count;  // avx2 is last
  }
#endif
  return {kKernels, count};
}

std::uint64_t sumSquaredDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return supportedKernels().back().kernel(a, b, n);
}
