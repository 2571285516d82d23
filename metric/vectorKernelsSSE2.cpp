// The vector kernels on 128-bit vectors: SSE2, which every x86-64 CPU has and the 32-bit x86
// build requires.
#include <emmintrin.h>

#define PSNR_VECTOR_ISA 1
#include "vectorKernels.h"

namespace {

struct SSE2 {
  using Vector = __m128i;
  static constexpr std::size_t kBytes = 16;
  // Two vectors a step: with one, the loop's own overhead bounded it.
  static constexpr std::size_t kVectorsPerStep = 2;
  static Vector zero() { return _mm_setzero_si128(); }
  static Vector load(const void* p) { return _mm_loadu_si128(static_cast<const Vector*>(p)); }
  // The two saturating differences: max - min, as the wider loops take it, streamed 64 MiB of
  // each input more slowly here.
  static Vector absDiff8(Vector a, Vector b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  }
  static Vector absDiff16(Vector a, Vector b) {
    return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
  }
  static Vector lowBytes(Vector v) { return _mm_and_si128(v, _mm_set1_epi16(0x00FF)); }
  static Vector highBytes(Vector v) { return _mm_srli_epi16(v, 8); }
  static Vector madd(Vector a, Vector b) { return _mm_madd_epi16(a, b); }
  static Vector add32(Vector a, Vector b) { return _mm_add_epi32(a, b); }
  static Vector add64(Vector a, Vector b) { return _mm_add_epi64(a, b); }
  static Vector low32(Vector v) { return _mm_and_si128(v, _mm_set1_epi64x(0xFFFFFFFF)); }
  static Vector high32(Vector v) { return _mm_srli_epi64(v, 32); }
  template <int shift>
  static Vector shiftLeft64(Vector v) {
    return shift == 0 ? v : _mm_slli_epi64(v, shift);
  }
  static std::uint64_t sum64(Vector v) {
    std::uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<Vector*>(lanes), v);
    return lanes[0] + lanes[1];
  }
};

}  // namespace

namespace vector_kernels {

std::uint64_t sum8SSE2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return sum8<SSE2>(a, b, n);
}

std::uint64_t sum16SSE2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  return sum16<SSE2>(a, b, n);
}

}  // namespace vector_kernels
