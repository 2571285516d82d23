#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "computePSNR.h"
#include "exactRounding.h"
#include "sumSquaredDifferences.h"
#include "testSupport.h"

namespace {

using test_support::makeImage;

using test_support::printed;

TEST(ComputePSNR, ListedValues) {
  EXPECT_EQ(printed(computePSNR(makeImage(1, 1, {0}), makeImage(1, 1, {255}))), "0.0000");

  const PGM low = makeImage(3, 2, {0, 10, 100, 200, 254, 7});
  const PGM high = makeImage(3, 2, {1, 11, 101, 201, 255, 8});
  EXPECT_EQ(computePSNR(low, high), 10.0 * std::log10(65025.0));
  EXPECT_EQ(printed(computePSNR(low, high)), "48.1308");

  EXPECT_EQ(printed(computePSNR(makeImage(2, 2, {5, 5, 5, 5}), makeImage(2, 2, {5, 5, 15, 5}))),
            "34.1514");

  // MSE 1097 / 3 lies so near a rounding boundary that a float MSE would print 22.5000.
  EXPECT_EQ(printed(computePSNR(makeImage(3, 1, {0, 0, 0}), makeImage(3, 1, {21, 20, 16}))),
            "22.4999");
}

TEST(ComputePSNR, IdenticalImagesGiveInfinity) {
  const PGM image = makeImage(2, 1, {3, 250});
  const double psnr = computePSNR(image, image);
  EXPECT_TRUE(std::isinf(psnr) && psnr > 0);
}

TEST(ComputePSNR, ArgumentOrderDoesNotMatter) {
  const PGM a = makeImage(4, 1, {0, 50, 200, 255});
  const PGM b = makeImage(4, 1, {9, 40, 255, 0});
  EXPECT_EQ(computePSNR(a, b), computePSNR(b, a));
}

// 70000 squares of 65025 sum to 4551750000, which a 32-bit accumulator wraps.
TEST(ComputePSNR, SumBeyond32Bits) {
  const std::size_t count = 70000;
  const std::vector<std::uint8_t> black(count, 0);
  const std::vector<std::uint8_t> white(count, 255);
  EXPECT_EQ(sumSquaredDifferences(black.data(), white.data(), count), 4551750000u);
  EXPECT_EQ(printed(computePSNR(makeImage(700, 100, black), makeImage(700, 100, white))), "0.0000");
}

// Every row of the committed table prints as its exact value rounds, in every build: half of them
// lie within 1e-9 of a boundary of the fourth decimal, where a platform's own log10 could decide.
TEST(PsnrOfSum, PrintsTheExactValuesDigitsOnEveryPlatform) {
  std::ifstream table(PSNR_PRINTED_DIGITS);
  ASSERT_TRUE(table) << PSNR_PRINTED_DIGITS;
  std::size_t rows = 0, wrong = 0;
  std::string firstWrong;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::uint64_t sum = 0, count = 0;
    std::string text;
    ASSERT_TRUE(fields >> sum >> count >> text) << line;
    ++rows;
    const std::string got = printed(psnrOfSum(sum, count));
    if (got != text && wrong++ == 0) {
      firstWrong = line + " printed as " + got;
    }
  }
  EXPECT_GE(rows, 120000u);
  EXPECT_EQ(wrong, 0u) << "first: " << firstWrong;
}

// Sums of many pairs or frames, past 2^64 and counts past 2^53, at 8, 10 and 16 bits, up to the
// largest sums: each lies within 1e-14 of a boundary of "%.4lf" (its digits found in decimals of
// 80 digits), where the double formula prints the other side with glibc's log10.
TEST(PsnrOfSum, WideSumsAndPeaksPrintTheExactValuesDigits) {
  struct Case {
    WideSum sum, count;
    std::uint32_t peak;
    const char* printed;
    const char* sumDigits;
  };
  const Case cases[] = {
      {{0x2, 0xd468522da5423756}, {0x0, 0x30ad6b7965eda32}, 255, "24.3630", "52199061837037320022"},
      {{0x9, 0xab45d5986bb028a6},
       {0x53b, 0x83f778aaf6fa5db8},
       255,
       "69.5464",
       "178362201867883128998"},
      {{0x1fa57cc13, 0xc6c3f73092009d89},
       {0x1de821a3, 0x84e55160320094ea},
       255,
       "35.8441",
       "156705555243480283348992040329"},
      {{0xa6, 0xd9e131b329769bac},
       {0x0, 0x3110b19482450164},
       255,
       "18.7329",
       "3077859400657340373932"},
      {{0xc, 0x4640fef92825d6f6},
       {0x29, 0x9a21e24edab871d5},
       1023,
       "65.4987",
       "226423255211752937206"},
      {{0x36db42, 0xa009c4611e857126},
       {0xd5be2f, 0x2711eb5713041452},
       1023,
       "66.1041",
       "66317421536011534828138790"},
      {{0x1b27, 0x649fef8124b6da76},
       {0x0, 0x99edcce03f8670d},
       65535,
       "43.6584",
       "128230568833618128853622"},
      {{0x3896457, 0xfb16b43ab8f6958b},
       {0xf589, 0x30918fa774057241},
       65535,
       "66.5799",
       "1094551726359107497673266571"},
      // Sums whose nearest double is 2^128.
      {{0xffffffffffffffc4, 0x28def200f8931d10},
       {0x40709a7c47ed14, 0x9af000e86b28f614},
       255,
       "18.0576",
       "340282366920938462359515020301526310160"},
      {{0xfffffffffffffff1, 0xd7d89772195e95c4},
       {0x11b92a2f2cef49a, 0xb32778aa9dbea67a},
       255,
       "24.4926",
       "340282366920938463202226794155556640196"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sum.toDecimal(), c.sumDigits);
    EXPECT_EQ(printed(psnrOfSum(c.sum, c.count, c.peak)), c.printed) << c.sumDigits;
  }
}

// A ratio with a zero term has no logarithm to decide by: values on either side of a boundary
// stay as they are.
TEST(ExactRounding, ARatioWithAZeroTermIsLeftAsItIs) {
  const double boundary = 16.60075;
  const double sides[] = {std::nextafter(boundary, 0.0), std::nextafter(boundary, 100.0)};
  struct Case {
    std::uint64_t factor;
    WideSum numerator, denominator;
  };
  const Case cases[] = {{0, 1, 1}, {65025, 0, 1}, {65025, 1, 0}};
  for (const Case& c : cases) {
    for (const double value : sides) {
      EXPECT_EQ(onTheSideOfTheExactValue(value, c.factor, c.numerator, c.denominator), value)
          << c.factor << " " << c.numerator.toDecimal() << " " << c.denominator.toDecimal();
    }
  }
}

TEST(PsnrOfSum, ThePeakAndItsDefault) {
  EXPECT_EQ(psnrOfSum(WideSum{1}, WideSum{1}, 1023), 10.0 * std::log10(1023.0 * 1023.0));
  EXPECT_EQ(printed(psnrOfSum(WideSum{1023 * 1023}, WideSum{1}, 1023)), "0.0000");
  EXPECT_EQ(printed(psnrOfSum(WideSum{65535ull * 65535}, WideSum{1}, 65535)), "0.0000");
  EXPECT_EQ(printed(psnrOfSum(WideSum{1}, WideSum{1}, 65535)), "96.3295");
  EXPECT_EQ(psnrOfSum(WideSum{1097}, WideSum{3}), psnrOfSum(1097, 3));
  EXPECT_EQ(printed(psnrOfSum(WideSum{1097}, WideSum{3})), "22.4999");
  for (const std::uint32_t peak : {1u, 255u, 1023u, 65535u}) {
    const double identical = psnrOfSum(WideSum{}, WideSum{1, 0}, peak);
    EXPECT_TRUE(std::isinf(identical) && identical > 0) << peak;
  }
}

}  // namespace

namespace {

// Every pairing of a file in place and one on disk (read in pieces, the last one shorter) gives
// the exact sum of the same samples in memory, and no file is taken for changed.
TEST(ComputeCheckedSum, EveryPairingOfMappedAndOnDiskFilesGivesTheExactSum) {
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  constexpr int kWidth = 1000, kHeight = 333;
  const std::size_t count = std::size_t{kWidth} * kHeight;
  const std::vector<std::uint8_t> a = test_support::randomBytes(count, 1);
  const std::vector<std::uint8_t> b = test_support::randomBytes(count, 2);
  const std::uint64_t expected = sumSquaredDifferencesScalar(a.data(), b.data(), count);
  test_support::TempDir dir;
  const auto write = [&](const char* name, const std::vector<std::uint8_t>& samples) {
    return dir.write(name, test_support::pgmFile(
                               kWidth, kHeight,
                               {reinterpret_cast<const char*>(samples.data()), samples.size()}));
  };
  const std::string files[] = {write("test.pgm", a), write("ref.pgm", b)};
  for (const bool testOnDisk : {false, true}) {
    for (const bool refOnDisk : {false, true}) {
      SCOPED_TRACE(std::string("test ") + (testOnDisk ? "on disk" : "in place") + ", reference " +
                   (refOnDisk ? "on disk" : "in place"));
      std::unique_ptr<PGM> images[2];
      for (int i = 0; i < 2; ++i) {
        const bool onDisk = i == 0 ? testOnDisk : refOnDisk;
        if (onDisk && !test_support::evict(files[i])) {
          GTEST_SKIP() << test_support::kCannotEvict;
        }
        if (!onDisk) {
          test_support::readFirstBytes(files[i], std::size_t{1} << 30);
        }
        ASSERT_EQ(PGM::readPGM(images[i], files[i].c_str(), PGMReading::mapResidentFiles), nullptr);
        EXPECT_EQ(images[i]->samples.isOnDisk(), onDisk);
      }
      std::uint64_t sum = 0;
      const PGM* culprit = nullptr;
      EXPECT_EQ(computeCheckedSum(*images[1], *images[0], sum, culprit), nullptr);
      EXPECT_EQ(sum, expected);
      EXPECT_EQ(culprit, nullptr);
    }
  }
}

}  // namespace
