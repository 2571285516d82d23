// The vector kernels on 256-bit vectors; this file alone is compiled for AVX2.
#include <immintrin.h>

// Gives the shared sum8 and sum16 loops their 256-bit operations and exports one instance of each,
// for the kernel list and for the AVX-512 kernels, which hand over pairs that start apart. The
// macro must come before the include, because the header reveals its templates only when it is
// defined.
#define PSNR_VECTOR_ISA 1
#include "vectorKernels.h"

namespace {

struct AVX2 {
  using Vector = __m256i;
  static constexpr std::size_t kBytes = 32;
  static constexpr std::size_t kVectorsPerStep = 1;
  static Vector zero() { return _mm256_setzero_si256(); }
  static Vector load(const void* p) { return _mm256_loadu_si256(static_cast<const Vector*>(p)); }
  // Unsigned max minus min cannot wrap: 3 and 250 give 247 in either order.
  static Vector absDiff8(Vector a, Vector b) {
    return _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
  }
  static Vector absDiff16(Vector a, Vector b) {
    return _mm256_sub_epi16(_mm256_max_epu16(a, b), _mm256_min_epu16(a, b));
  }
  static Vector lowBytes(Vector v) { return _mm256_and_si256(v, _mm256_set1_epi16(0x00FF)); }
  static Vector highBytes(Vector v) { return _mm256_srli_epi16(v, 8); }
  // The lanes are multiplied as signed, which is harmless for bytes up to 255: a pair adds at most
  // 2 x 65025.
  static Vector madd(Vector a, Vector b) { return _mm256_madd_epi16(a, b); }
  static Vector add32(Vector a, Vector b) { return _mm256_add_epi32(a, b); }
  static Vector add64(Vector a, Vector b) { return _mm256_add_epi64(a, b); }
  // Clearing the upper half keeps a lane above 2^31 unsigned when it is widened.
  static Vector low32(Vector v) { return _mm256_and_si256(v, _mm256_set1_epi64x(0xFFFFFFFF)); }
  static Vector high32(Vector v) { return _mm256_srli_epi64(v, 32); }
  template <int shift>
  static Vector shiftLeft64(Vector v) {
    return shift == 0 ? v : _mm256_slli_epi64(v, shift);
  }
  static std::uint64_t sum64(Vector v) {
    std::uint64_t lanes[4];
    _mm256_storeu_si256(reinterpret_cast<Vector*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
};

}  // namespace

namespace vector_kernels {

std::uint64_t sum8AVX2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return sum8<AVX2>(a, b, n);
}

std::uint64_t sum16AVX2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  return sum16<AVX2>(a, b, n);
}

}  // namespace vector_kernels
