// Images with more than 2^31 samples: the sample count and the sum must not overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "testSupport.h"

using test_support::runProcess;
using test_support::TempDir;

namespace {

std::string writeUniform(const TempDir& dir, const std::string& name, int side, char value) {
  const std::string path = (dir.path() / name).string();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  std::fprintf(file, "P5\n%d %d\n255\n", side, side);
  const std::string row(static_cast<std::size_t>(side), value);
  for (int y = 0; y < side; ++y) {
    std::fwrite(row.data(), 1, row.size(), file);
  }
  EXPECT_EQ(std::fclose(file), 0);
  return path;
}

// 46341^2 = 2147488281 samples, just above 2^31; every difference is 16, so the sum of squares
// is 256 times that, far above 2^32, and MSE is exactly 256.
TEST(Large, MoreThan2To31Samples) {
  const int side = 46341;
  TempDir dir;
  const std::string test = writeUniform(dir, "test.pgm", side, 0);
  const std::string ref = writeUniform(dir, "ref.pgm", side, 16);
  const auto result = runProcess(PSNR_EXECUTABLE, {test, ref}, std::chrono::minutes(5));
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.4lf", 10.0 * std::log10(65025.0 / 256.0));
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
