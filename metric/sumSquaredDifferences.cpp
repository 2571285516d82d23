#include "sumSquaredDifferences.h"

#include <algorithm>
#include <array>

#include "platform.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define PSNR_X86_KERNELS 1
#include "vectorKernels.h"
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

std::uint64_t sumSquaredDifferences16Scalar(const std::uint16_t* a, const std::uint16_t* b,
                                            std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // 64 bits: the square of 65535 does not fit in an int.
    const std::int64_t difference = std::int64_t{a[i]} - b[i];
    sum += static_cast<std::uint64_t>(difference * difference);
  }
  return sum;
}

#if PSNR_NEON_KERNEL
namespace {

// Each 32-bit lane gains at most 4 x 65025 per step, so 16384 steps stay below 2^32; after that
// many the lanes are widened into 64-bit totals.
constexpr std::size_t kStepsPerBlock = 16384;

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

// The squares of the 16-bit differences |a - b|, 32 bits each (umull, umull2), added in pairs
// into the 64-bit lanes of two accumulators (uadalp): no lane can overflow.
inline void addSquares16NEON(uint64x2_t& low, uint64x2_t& high, const std::uint16_t* a,
                             const std::uint16_t* b) {
  const uint16x8_t d = vabdq_u16(vld1q_u16(a), vld1q_u16(b));
  low = vpadalq_u32(low, vmull_u16(vget_low_u16(d), vget_low_u16(d)));
  high = vpadalq_u32(high, vmull_high_u16(d, d));
}

// Two vectors per step into four accumulators, as in the 8-bit loop.
std::uint64_t sumSquaredDifferences16NEON(const std::uint16_t* a, const std::uint16_t* b,
                                          std::size_t n) {
  constexpr std::size_t kStep = 16;
  uint64x2_t lanes[4] = {vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0), vdupq_n_u64(0)};
  std::size_t i = 0;
  for (; n - i >= kStep; i += kStep) {
    addSquares16NEON(lanes[0], lanes[1], a + i, b + i);
    addSquares16NEON(lanes[2], lanes[3], a + i + 8, b + i + 8);
  }
  const uint64x2_t total = vaddq_u64(vaddq_u64(lanes[0], lanes[1]), vaddq_u64(lanes[2], lanes[3]));
  return vaddvq_u64(total) + sumSquaredDifferences16Scalar(a + i, b + i, n - i);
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
template <class Named>
struct KernelList {
  std::array<Named, kCompiledKernels> kernels{};
  std::size_t count = 0;
  void add(const char* name, decltype(Named::kernel) kernel) { kernels[count++] = {name, kernel}; }
  std::span<const Named> span() const { return {kernels.data(), count}; }
};

// The 8- and 16-bit kernels of each instruction set, listed in one place so that the two lists
// name the same sets.
struct KernelLists {
  KernelList<NamedKernel> bits8;
  KernelList<NamedKernel16> bits16;
  void add(const char* name, SumSquaredDifferencesKernel kernel8,
           SumSquaredDifferences16Kernel kernel16) {
    bits8.add(name, kernel8);
    bits16.add(name, kernel16);
  }
};

KernelLists listSupportedKernels() {
  KernelLists lists;
  lists.add("scalar", sumSquaredDifferencesScalar, sumSquaredDifferences16Scalar);
#if PSNR_X86_KERNELS
  lists.add("sse2", vector_kernels::sum8SSE2, vector_kernels::sum16SSE2);
  // The system's answer: asking the CPU here (cpuid) would trap in a virtual machine.
  if (platform::cpuHas(platform::CpuFeature::avx2)) {
    lists.add("avx2", vector_kernels::sum8AVX2, vector_kernels::sum16AVX2);
  }
  if (platform::cpuHas(platform::CpuFeature::avx512bw)) {
    lists.add("avx512bw", vector_kernels::sum8AVX512, vector_kernels::sum16AVX512);
  }
#endif
#if PSNR_NEON_KERNEL
  lists.add("neon", sumSquaredDifferencesNEON, sumSquaredDifferences16NEON);
#endif
  return lists;
}

const KernelLists& supportedLists() {
  static const KernelLists kSupported = listSupportedKernels();
  return kSupported;
}

}  // namespace

std::span<const NamedKernel> supportedKernels() {
  return supportedLists().bits8.span();
}

SumSquaredDifferencesKernel fastestKernel() {
  return supportedKernels().back().kernel;
}

std::uint64_t sumSquaredDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  return fastestKernel()(a, b, n);
}

std::span<const NamedKernel16> supportedKernels16() {
  return supportedLists().bits16.span();
}

SumSquaredDifferences16Kernel fastestKernel16() {
  return supportedKernels16().back().kernel;
}

std::uint64_t sumSquaredDifferences16(const std::uint16_t* a, const std::uint16_t* b,
                                      std::size_t n) {
  return fastestKernel16()(a, b, n);
}
