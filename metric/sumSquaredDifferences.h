#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Exact sum of (a[i] - b[i])^2 over n samples. Every kernel returns the same integer; the
// scalar one is the reference that the vector ones are tested against.
using SumSquaredDifferencesKernel = std::uint64_t (*)(const std::uint8_t* a, const std::uint8_t* b,
                                                      std::size_t n);

std::uint64_t sumSquaredDifferencesScalar(const std::uint8_t* a, const std::uint8_t* b,
                                          std::size_t n);

// The fastest kernel this CPU can run, and the sum it gives.
SumSquaredDifferencesKernel fastestKernel();
std::uint64_t sumSquaredDifferences(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

struct NamedKernel {
  const char* name;
  SumSquaredDifferencesKernel kernel;
};

// Every kernel this CPU can run, from the scalar reference to the fastest.
std::span<const NamedKernel> supportedKernels();

// The same for 16-bit samples. The sum is exact for every n a process can hold: a plane of
// 65535 x 65535 samples sums to at most (2^16 - 1)^4 < 2^64.
using SumSquaredDifferences16Kernel = std::uint64_t (*)(const std::uint16_t* a,
                                                        const std::uint16_t* b, std::size_t n);

std::uint64_t sumSquaredDifferences16Scalar(const std::uint16_t* a, const std::uint16_t* b,
                                            std::size_t n);

SumSquaredDifferences16Kernel fastestKernel16();
std::uint64_t sumSquaredDifferences16(const std::uint16_t* a, const std::uint16_t* b,
                                      std::size_t n);

struct NamedKernel16 {
  const char* name;
  SumSquaredDifferences16Kernel kernel;
};

std::span<const NamedKernel16> supportedKernels16();
