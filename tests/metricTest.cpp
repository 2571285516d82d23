#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MappedFiles.h"
#include "PGMMessages.h"
#include "computePSNR.h"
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

// Which record a failed check blames, for every pairing of a file in place and one on disk and
// of which files changed: a file on disk that comes up short in the sum is blamed itself, whether
// it is the first or the second; when both changed, the test image (the second, as the tool
// passes it) is blamed first.
TEST(ComputeCheckedSum, BlamesTheFileThatChangedTheTestFirst) {
  constexpr int kSide = 600;  // three pieces of a file on disk
  const std::size_t count = std::size_t{kSide} * kSide;
  test_support::TempDir dir;
  struct Case {
    bool firstChanged, secondChanged;
    int blamed;  // 0: the first, 1: the second
  };
  const Case cases[] = {{true, false, 0}, {false, true, 1}, {true, true, 1}};
  for (const bool firstOnDisk : {false, true}) {
    for (const bool secondOnDisk : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string("first ") + (firstOnDisk ? "on disk" : "in place") +
                     (c.firstChanged ? ", cut" : "") + ", second " +
                     (secondOnDisk ? "on disk" : "in place") + (c.secondChanged ? ", cut" : ""));
        if ((firstOnDisk || secondOnDisk) && !test_support::readsFilesOnDisk()) {
          continue;
        }
        std::string files[2];
        std::unique_ptr<PGM> images[2];
        for (int i = 0; i < 2; ++i) {
          const std::vector<std::uint8_t> samples = test_support::randomBytes(count, 7 + i);
          files[i] =
              dir.write(i == 0 ? "first.pgm" : "second.pgm",
                        test_support::pgmFile(
                            kSide, kSide, {reinterpret_cast<const char*>(samples.data()), count}));
          const bool onDisk = i == 0 ? firstOnDisk : secondOnDisk;
          if (onDisk && !test_support::evict(files[i])) {
            GTEST_SKIP() << test_support::kCannotEvict;
          }
          if (!onDisk) {
            test_support::readFirstBytes(files[i], std::size_t{1} << 30);
          }
          ASSERT_EQ(PGM::readPGM(images[i], files[i].c_str(), PGMReading::mapResidentFiles),
                    nullptr);
          ASSERT_EQ(images[i]->samples.isOnDisk(), onDisk);
        }
        for (int i = 0; i < 2; ++i) {
          const bool cut = i == 0 ? c.firstChanged : c.secondChanged;
          // Cut within its last piece: a file on disk comes up short there; a mapped one's size
          // moved (its lost page is never touched: the sum of the first reads it first).
          if (cut) {
            std::filesystem::resize_file(files[i], std::filesystem::file_size(files[i]) - 1);
          }
        }
        guardMappedFiles();
        std::uint64_t sum = 0;
        const PGM* culprit = nullptr;
        EXPECT_STREQ(computeCheckedSum(*images[0], *images[1], sum, culprit),
                     pgm_messages::kCouldNotReadSamples);
        EXPECT_EQ(culprit, images[c.blamed].get());
      }
    }
  }
}

}  // namespace
