#pragma once

// The x86 vector kernels: one loop for 8-bit and one for 16-bit samples, each a template over
// the vector width, instantiated by one file per instruction set (vectorKernelsSSE2.cpp, ...AVX2,
// ...AVX512), each compiled for its set alone. Every name a template uses has internal linkage,
// so that no code built for a wider set is shared with the code that runs without it.

#include <cstddef>
#include <cstdint>

#include "sumSquaredDifferences.h"

namespace vector_kernels {

std::uint64_t sum8SSE2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
std::uint64_t sum8AVX2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
std::uint64_t sum8AVX512(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
std::uint64_t sum16SSE2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
std::uint64_t sum16AVX2(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);
std::uint64_t sum16AVX512(const std::uint16_t* a, const std::uint16_t* b, std::size_t n);

}  // namespace vector_kernels

#if defined(PSNR_VECTOR_ISA)
namespace {

// Each 32-bit lane of an accumulator gains at most 4 x 65025 per step: 8-bit samples give it one
// vector's squares, two lanes' worth; 16-bit ones 2 x 65025 a vector, at most two vectors a step.
// So 16384 steps stay below 2^32; after that many the lanes are added into 64-bit totals.
constexpr std::size_t kStepsPerBlock = 16384;

constexpr std::size_t smaller(std::size_t x, std::size_t y) {
  return x < y ? x : y;
}

// The samples before `a`'s first vector boundary, at most n: the loop then loads `a` aligned,
// and `b` too when both start alike (as two files with headers of one length do). A load that
// spans two cache lines on every step made the 512-bit loop slower than the 256-bit one beyond
// the caches.
template <class Isa, class Sample>
std::size_t samplesBeforeBoundary(const Sample* a, std::size_t n) {
  const std::size_t past = reinterpret_cast<std::uintptr_t>(a) % Isa::kBytes;
  return smaller(past == 0 ? 0 : (Isa::kBytes - past) / sizeof(Sample), n);
}

// Adds every 32-bit lane of `block`, read as unsigned, shifted left by `shift`, into the 64-bit
// lanes of `total`: each 64-bit lane takes its two halves.
template <class Isa, int shift>
inline typename Isa::Vector addWidened(typename Isa::Vector total, typename Isa::Vector block) {
  total = Isa::add64(total, Isa::template shiftLeft64<shift>(Isa::low32(block)));
  return Isa::add64(total, Isa::template shiftLeft64<shift>(Isa::high32(block)));
}

// The squares of the byte differences d = |a - b|, in pairs into 32-bit lanes: d's even bytes
// (masked) and odd bytes (shifted down) are 16-bit lanes that madd squares and adds.
template <class Isa>
inline typename Isa::Vector squares8(const std::uint8_t* a, const std::uint8_t* b) {
  const auto d = Isa::absDiff8(Isa::load(a), Isa::load(b));
  const auto low = Isa::lowBytes(d);
  const auto high = Isa::highBytes(d);
  return Isa::add32(Isa::madd(low, low), Isa::madd(high, high));
}

// Isa::kVectorsPerStep vectors a step, each into an accumulator of its own: the 128-bit loop
// needs two to keep its loop's overhead from bounding it, and the 512-bit one, so unrolled,
// streamed two inputs from beyond the caches more slowly than with one.
template <class Isa>
std::uint64_t sum8(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  constexpr std::size_t kVectors = Isa::kVectorsPerStep;
  constexpr std::size_t kStep = kVectors * Isa::kBytes;
  auto total = Isa::zero();
  const std::size_t head = samplesBeforeBoundary<Isa>(a, n);
  std::uint64_t sum = sumSquaredDifferencesScalar(a, b, head);
  std::size_t i = head;
  while (n - i >= kStep) {
    const std::size_t blockEnd = i + smaller((n - i) / kStep, kStepsPerBlock) * kStep;
    typename Isa::Vector blocks[kVectors];
    for (auto& block : blocks) {
      block = Isa::zero();
    }
    for (; i < blockEnd; i += kStep) {
      for (std::size_t v = 0; v < kVectors; ++v) {
        blocks[v] =
            Isa::add32(blocks[v], squares8<Isa>(a + i + v * Isa::kBytes, b + i + v * Isa::kBytes));
      }
    }
    for (const auto& block : blocks) {
      total = addWidened<Isa, 0>(total, block);
    }
  }
  return sum + Isa::sum64(total) + sumSquaredDifferencesScalar(a + i, b + i, n - i);
}

// A 16-bit difference d = 256 h + l has d^2 = 65536 h^2 + 512 h l + l^2: its bytes h and l are
// 16-bit lanes, and madd sums h^2, h l and l^2 of lane pairs into three accumulators of 32-bit
// lanes, weighted and widened to 64 bits once a block; Isa::kVectorsPerStep vectors a step.
template <class Isa>
std::uint64_t sum16(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
  constexpr std::size_t kVectorSamples = Isa::kBytes / 2;
  static_assert(Isa::kVectorsPerStep <= 2, "more would overflow a lane within a block");
  constexpr std::size_t kStep = Isa::kVectorsPerStep * kVectorSamples;
  auto total = Isa::zero();
  const std::size_t head = samplesBeforeBoundary<Isa>(a, n);
  std::uint64_t sum = sumSquaredDifferences16Scalar(a, b, head);
  std::size_t i = head;
  while (n - i >= kStep) {
    const std::size_t blockEnd = i + smaller((n - i) / kStep, kStepsPerBlock) * kStep;
    auto highs = Isa::zero();
    auto products = Isa::zero();
    auto lows = Isa::zero();
    for (; i < blockEnd; i += kStep) {
      for (std::size_t v = 0; v < Isa::kVectorsPerStep; ++v) {
        const std::size_t at = i + v * kVectorSamples;
        const auto d = Isa::absDiff16(Isa::load(a + at), Isa::load(b + at));
        const auto low = Isa::lowBytes(d);
        const auto high = Isa::highBytes(d);
        highs = Isa::add32(highs, Isa::madd(high, high));
        products = Isa::add32(products, Isa::madd(high, low));
        lows = Isa::add32(lows, Isa::madd(low, low));
      }
    }
    total = addWidened<Isa, 16>(total, highs);
    total = addWidened<Isa, 9>(total, products);
    total = addWidened<Isa, 0>(total, lows);
  }
  return sum + Isa::sum64(total) + sumSquaredDifferences16Scalar(a + i, b + i, n - i);
}

}  // namespace
#endif
