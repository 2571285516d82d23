#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "sumSquaredDifferences.h"

namespace {

std::vector<NamedKernel> kernelsUnderTest() {
  std::vector<NamedKernel> kernels(supportedKernels().begin(), supportedKernels().end());
  kernels.push_back({"dispatched", sumSquaredDifferences});
  return kernels;
}

// Every length from 0 to 300 crosses each vector width's tail, from every misaligned start.
TEST(Kernels, MatchScalarOnAllShortLengthsAndOffsets) {
  std::mt19937 random(20261220);
  std::vector<std::uint8_t> a(400), b(400);
  for (auto& byte : a)
    byte = static_cast<std::uint8_t>(random());
  for (auto& byte : b)
    byte = static_cast<std::uint8_t>(random());
  for (const NamedKernel& k : kernelsUnderTest()) {
    for (std::size_t offsetA = 0; offsetA < 4; ++offsetA) {
      for (std::size_t offsetB : {0, 1, 3, 17, 31}) {
        for (std::size_t n = 0; n <= 300; ++n) {
          ASSERT_EQ(k.kernel(a.data() + offsetA, b.data() + offsetB, n),
                    sumSquaredDifferencesScalar(a.data() + offsetA, b.data() + offsetB, n))
              << k.name << " n=" << n << " offsets " << offsetA << "," << offsetB;
        }
      }
    }
  }
}

// 0 against 255 gives the largest square; lengths past several 32-bit lane blocks check that no
// lane wraps. The exact sum is known in closed form.
TEST(Kernels, ExtremeValuesOverLongLengths) {
  const std::size_t longest = 3 * (std::size_t{1} << 20) + 45;
  std::vector<std::uint8_t> black(longest + 1, 0), white(longest + 1, 255);
  for (const NamedKernel& k : kernelsUnderTest()) {
    for (std::size_t n :
         {std::size_t{255}, std::size_t{1} << 19, (std::size_t{1} << 20) + 1, longest}) {
      EXPECT_EQ(k.kernel(black.data() + 1, white.data(), n), 65025u * n) << k.name << " n=" << n;
      EXPECT_EQ(k.kernel(white.data(), black.data() + 1, n), 65025u * n) << k.name << " n=" << n;
      EXPECT_EQ(k.kernel(white.data(), white.data() + 1, n), 0u) << k.name << " n=" << n;
    }
  }
}

}  // namespace
