// The vector kernels on 512-bit vectors; this file alone is compiled for AVX-512BW.
#include <immintrin.h>

#define PSNR_VECTOR_ISA 1
#include "vectorKernels.h"

namespace {

struct AVX512 {
  using Vector = __m512i;
  static constexpr std::size_t kBytes = 64;
  static constexpr std::size_t kVectorsPerStep = 1;
  static Vector zero() { return _mm512_setzero_si512(); }
  static Vector load(const void* p) { return _mm512_loadu_si512(p); }
  static Vector absDiff8(Vector a, Vector b) {
    return _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
  }
  static Vector absDiff16(Vector a, Vector b) {
    return _mm512_sub_epi16(_mm512_max_epu16(a, b), _mm512_min_epu16(a, b));
  }
  static Vector lowBytes(Vector v) { return _mm512_and_si512(v, _mm512_set1_epi16(0x00FF)); }
  static Vector highBytes(Vector v) { return _mm512_srli_epi16(v, 8); }
  static Vector madd(Vector a, Vector b) { return _mm512_madd_epi16(a, b); }
  static Vector add32(Vector a, Vector b) { return _mm512_add_epi32(a, b); }
  static Vector add64(Vector a, Vector b) { return _mm512_add_epi64(a, b); }
  static Vector low32(Vector v) { return _mm512_and_si512(v, _mm512_set1_epi64(0xFFFFFFFF)); }
  // The zero-masking shift keeps GCC 12 from warning about the undefined vector inside the plain
  // one.
  static Vector high32(Vector v) { return _mm512_maskz_srli_epi64(0xFF, v, 32); }
  template <int shift>
  static Vector shiftLeft64(Vector v) {
    return shift == 0 ? v : _mm512_maskz_slli_epi64(0xFF, v, shift);
  }
  static std::uint64_t sum64(Vector v) {
    std::uint64_t lanes[8];
    _mm512_storeu_si512(lanes, v);
    std::uint64_t sum = 0;
    for (const std::uint64_t lane : lanes) {
      sum += lane;
    }
    return sum;
  }
};

// True when a and b start at different distances from a 64-byte boundary: the loop can align
// only a, and a load of b that spans two cache lines on every step costs more beyond the caches
// than the wider vector gains, so the 256-bit loop sums such a pair.
bool startsApart(const void* a, const void* b) {
  return (reinterpret_cast<std::uintptr_t>(a) - reinterpret_cast<std::uintptr_t>(b)) % 64 != 0;
}

}  // namespace

namespace vector_kernels {

std::uint64_t sum8AVX512(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return startsApart(a, b) ? sum8AVX2(a, b, n) : sum8<AVX512>(a, b, n);
}

std::uint64_t sum16AVX512(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  return startsApart(a, b) ? sum16AVX2(a, b, n) : sum16<AVX512>(a, b, n);
}

}  // namespace vector_kernels
