/*
 * Checks PSNR values down to their fourth printed decimal, and the sums of squared differences
 * they are computed from. The arithmetic tests go from whole images (computePSNR) to a bare sum
 * and count (psnrOfSum), then to the step that settles which side of a rounding boundary a value
 * belongs on (onTheSideOfTheExactValue). The file tests write PGM files, bring them into memory or
 * evict them, open them with readPGM, and compare the sum with one taken from the same samples in
 * memory. That order matters, since readPGM chooses between mapping a file and leaving it on disk
 * by its state when opened. Each test builds its own images and files, so none depends on another
 * having run.
 */
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MappedFiles.h"
#include "PGM.h"
#include "PGMMessages.h"
#include "computePSNR.h"
#include "exactRounding.h"
#include "sumSquaredDifferences.h"
#include "testSupport.h"

namespace {

using test_support::makeImage;

using test_support::printed;

// Small images whose mean squared error (MSE) can be worked out by hand, with PSNR = 10 *
// log10(255^2 / MSE). A single pair of 0 and 255 gives MSE 65025, equal to the squared peak, so
// the ratio is 1 and the result is 0.
TEST(ComputePSNR, ListedValues) {
  EXPECT_EQ(printed(computePSNR(makeImage(1, 1, {0}), makeImage(1, 1, {255}))), "0.0000");

  // Each pair of samples differs by exactly 1, so the sum is 6 over 6 samples and the MSE is 1.
  // The result is then the logarithm of the squared peak alone, which can be compared as a double
  // and not just as printed text.
  const PGM low = makeImage(3, 2, {0, 10, 100, 200, 254, 7});
  const PGM high = makeImage(3, 2, {1, 11, 101, 201, 255, 8});
  EXPECT_EQ(computePSNR(low, high), 10.0 * std::log10(65025.0));
  EXPECT_EQ(printed(computePSNR(low, high)), "48.1308");

  // One sample of four differs, by 10: the sum is 100, the MSE 25, and 65025 / 25 = 2601, whose
  // logarithm times ten is 34.1514. Dividing by the number of differing samples instead of all
  // samples would give a different figure.
  EXPECT_EQ(printed(computePSNR(makeImage(2, 2, {5, 5, 5, 5}), makeImage(2, 2, {5, 5, 15, 5}))),
            "34.1514");

  // MSE 1097 / 3 lies so near a rounding boundary that a float MSE would print 22.5000.
  EXPECT_EQ(printed(computePSNR(makeImage(3, 1, {0, 0, 0}), makeImage(3, 1, {21, 20, 16}))),
            "22.4999");
}

// Identical images have a sum of zero, so the ratio has no finite value and the result is positive
// infinity.
TEST(ComputePSNR, IdenticalImagesGiveInfinity) {
  const PGM image = makeImage(2, 1, {3, 250});
  const double psnr = computePSNR(image, image);
  // isinf accepts both infinities, so the sign is tested separately; a NaN fails the first half.
  EXPECT_TRUE(std::isinf(psnr) && psnr > 0);
}

// The squared differences are 81, 100, 3025 and 65025 in either order, 68231 in all. Both calls
// therefore start from the same integer sum, and the doubles can be compared for exact equality,
// with no tolerance.
TEST(ComputePSNR, ArgumentOrderDoesNotMatter) {
  const PGM a = makeImage(4, 1, {0, 50, 200, 255});
  const PGM b = makeImage(4, 1, {9, 40, 255, 0});
  EXPECT_EQ(computePSNR(a, b), computePSNR(b, a));
}

// 70000 squares of 65025 sum to 4551750000, which a 32-bit accumulator wraps.
TEST(ComputePSNR, SumBeyond32Bits) {
  // The count matches the 700 by 100 images built below, so the raw sum and the PSNR are checked
  // on the same samples.
  const std::size_t count = 70000;
  const std::vector<std::uint8_t> black(count, 0);
  const std::vector<std::uint8_t> white(count, 255);
  // The sum is checked by itself first, so that a failure here points at the accumulation and not
  // at the logarithm. Wrapped to 32 bits it would be 4551750000 - 4294967296 = 256782704.
  EXPECT_EQ(sumSquaredDifferences(black.data(), white.data(), count), 4551750000u);
  // MSE 65025 must print as zero. The wrapped sum would give an MSE of about 3668 and so a PSNR of
  // about 12.5.
  EXPECT_EQ(printed(computePSNR(makeImage(700, 100, black), makeImage(700, 100, white))), "0.0000");
}

// Every row of the committed table prints as its exact value rounds, in every build: half of them
// lie within 1e-9 of a boundary of the fourth decimal, where a platform's own log10 could decide.
TEST(PsnrOfSum, PrintsTheExactValuesDigitsOnEveryPlatform) {
  // The macro supplies the path of the table. A row holds a sum, a sample count and the text
  // expected for their PSNR, separated by white space.
  std::ifstream table(PSNR_PRINTED_DIGITS);
  // Stops the test when the table cannot be opened; the loop would otherwise see no rows at all.
  ASSERT_TRUE(table) << PSNR_PRINTED_DIGITS;
  // Mismatches are counted and reported once at the end, because an expectation for each row could
  // bury the log under many thousands of messages.
  std::size_t rows = 0, wrong = 0;
  std::string firstWrong;
  for (std::string line; std::getline(table, line);) {
    // Blank lines and lines starting with # carry no row. The empty test comes first so that
    // line[0] is looked at only when there is a character.
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    std::uint64_t sum = 0, count = 0;
    std::string text;
    // A row that does not parse ends the test with the offending line, so a damaged table is not
    // mistaken for a wrong PSNR.
    ASSERT_TRUE(fields >> sum >> count >> text) << line;
    ++rows;
    const std::string got = printed(psnrOfSum(sum, count));
    // The increment is reached only on a mismatch, and its old value is zero only for the first
    // one. So wrong counts all bad rows while firstWrong keeps the earliest.
    if (got != text && wrong++ == 0) {
      firstWrong = line + " printed as " + got;
    }
  }
  // A truncated or empty table would produce no mismatches and pass the next check, so a minimum
  // number of rows is required too.
  EXPECT_GE(rows, 120000u);
  EXPECT_EQ(wrong, 0u) << "first: " << firstWrong;
}

// Sums of many pairs or frames, past 2^64 and counts past 2^53, at 8, 10 and 16 bits, up to the
// largest sums: each lies within 1e-14 of a boundary of "%.4lf" (its digits found in decimals of
// 80 digits), where the double formula prints the other side with glibc's log10.
TEST(PsnrOfSum, WideSumsAndPeaksPrintTheExactValuesDigits) {
  // One row: the sum of squared differences, the number of samples, the peak sample value, the
  // expected text, and the sum once more in decimal.
  struct Case {
    // The two words of a WideSum are given high first: {0x2, 0xd468522da5423756} is 2 * 2^64 +
    // 0xd468522da5423756 = 52199061837037320022. With the words swapped, the toDecimal check below
    // fails.
    WideSum sum, count;
    std::uint32_t peak;
    const char* printed;
    // The same sum in decimal, which ties the hexadecimal words to a readable number and labels a
    // failing row.
    const char* sumDigits;
  };
  // In the first row the sum divided by the count is about 238.1, and 65025 / 238.1 is about
  // 273.1, which gives 24.363. A new row needs its sum in both notations and a peak that suits the
  // bit depth, 255, 1023 or 65535.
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
    // Compares the words with the decimal digits before the PSNR is looked at, so a mistyped row
    // or a fault in toDecimal shows up separately from a rounding error.
    EXPECT_EQ(c.sum.toDecimal(), c.sumDigits);
    EXPECT_EQ(printed(psnrOfSum(c.sum, c.count, c.peak)), c.printed) << c.sumDigits;
  }
}

// A ratio with a zero term has no logarithm to decide by: values on either side of a boundary
// stay as they are.
TEST(ExactRounding, ARatioWithAZeroTermIsLeftAsItIs) {
  // Halfway between 16.6007 and 16.6008, so the smallest step to either side can change the fourth
  // decimal that is printed.
  const double boundary = 16.60075;
  // nextafter gives the neighbouring doubles, one towards 0 and one towards 100. Testing both
  // sides matters, because a function that pushed values in just one direction would leave one of
  // them unchanged by luck.
  const double sides[] = {std::nextafter(boundary, 0.0), std::nextafter(boundary, 100.0)};
  // The three terms of the ratio handed to the function: a factor, a numerator and a denominator.
  struct Case {
    std::uint64_t factor;
    WideSum numerator, denominator;
  };
  // Each row has exactly one zero, in a different place, so that every term's zero is met alone.
  // 65025 is the squared peak of 8-bit samples.
  const Case cases[] = {{0, 1, 1}, {65025, 0, 1}, {65025, 1, 0}};
  for (const Case& c : cases) {
    for (const double value : sides) {
      // The comparison is exact, so moving the value by even one unit in the last place fails.
      EXPECT_EQ(onTheSideOfTheExactValue(value, c.factor, c.numerator, c.denominator), value)
          << c.factor << " " << c.numerator.toDecimal() << " " << c.denominator.toDecimal();
    }
  }
}

// With a sum of 1 over 1 sample the MSE is 1 and the result depends on the peak alone; with a sum
// equal to the squared peak the result is zero. Together these show that the peak passed in is
// used, and that it is squared.
TEST(PsnrOfSum, ThePeakAndItsDefault) {
  EXPECT_EQ(psnrOfSum(WideSum{1}, WideSum{1}, 1023), 10.0 * std::log10(1023.0 * 1023.0));
  EXPECT_EQ(printed(psnrOfSum(WideSum{1023 * 1023}, WideSum{1}, 1023)), "0.0000");
  // The ull suffix makes the product 64 bits wide. 65535 * 65535 = 4294836225 does not fit a
  // 32-bit int, whereas 1023 * 1023 = 1046529 above does.
  EXPECT_EQ(printed(psnrOfSum(WideSum{65535ull * 65535}, WideSum{1}, 65535)), "0.0000");
  // The largest 16-bit peak over an MSE of 1: 20 * log10(65535) = 96.3295.
  EXPECT_EQ(printed(psnrOfSum(WideSum{1}, WideSum{1}, 65535)), "96.3295");
  // Leaving the peak out must agree exactly with the call that takes plain integers. The printed
  // value on the next line, the same one as for the three-sample image with sum 1097, shows that
  // the peak assumed is 255.
  EXPECT_EQ(psnrOfSum(WideSum{1097}, WideSum{3}), psnrOfSum(1097, 3));
  EXPECT_EQ(printed(psnrOfSum(WideSum{1097}, WideSum{3})), "22.4999");
  for (const std::uint32_t peak : {1u, 255u, 1023u, 65535u}) {
    // An empty WideSum is zero, and {1, 0} is 2^64, whose low word is zero. A calculation that
    // looked only at low words would see zero over zero here, yet the answer has to be positive
    // infinity for each peak.
    const double identical = psnrOfSum(WideSum{}, WideSum{1, 0}, peak);
    EXPECT_TRUE(std::isinf(identical) && identical > 0) << peak;
  }
}

}  // namespace

namespace {

// Every pairing of a file in place and one on disk (read in pieces, the last one shorter) gives
// the exact sum of the same samples in memory, and no file is taken for changed.
TEST(ComputeCheckedSum, EveryPairingOfMappedAndOnDiskFilesGivesTheExactSum) {
  // Half of the work here needs files that are really read from disk, so the whole test is skipped
  // where that cannot be had.
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  // 333000 samples, an amount that does not divide evenly into the pieces a file on disk is read
  // in, so the shorter last piece is exercised as well.
  constexpr int kWidth = 1000, kHeight = 333;
  const std::size_t count = std::size_t{kWidth} * kHeight;
  const std::vector<std::uint8_t> a = test_support::randomBytes(count, 1);
  const std::vector<std::uint8_t> b = test_support::randomBytes(count, 2);
  // The reference value comes from the scalar routine on the vectors in memory. It involves no
  // file, mapping or piece, so it stays independent of what is tested.
  const std::uint64_t expected = sumSquaredDifferencesScalar(a.data(), b.data(), count);
  test_support::TempDir dir;
  // Writes the samples as a PGM file in the temporary directory and returns its path. The cast is
  // needed because pgmFile takes the samples as characters.
  const auto write = [&](const char* name, const std::vector<std::uint8_t>& samples) {
    return dir.write(name, test_support::pgmFile(
                               kWidth, kHeight,
                               {reinterpret_cast<const char*>(samples.data()), samples.size()}));
  };
  // Index 0 is the test image and index 1 the reference, here and in the images array below.
  const std::string files[] = {write("test.pgm", a), write("ref.pgm", b)};
  for (const bool testOnDisk : {false, true}) {
    for (const bool refOnDisk : {false, true}) {
      SCOPED_TRACE(std::string("test ") + (testOnDisk ? "on disk" : "in place") + ", reference " +
                   (refOnDisk ? "on disk" : "in place"));
      // Declared inside the loops, so the images of one pairing are destroyed before the next
      // pairing evicts or loads the same files.
      std::unique_ptr<PGM> images[2];
      for (int i = 0; i < 2; ++i) {
        const bool onDisk = i == 0 ? testOnDisk : refOnDisk;
        // Eviction must come before readPGM, which decides how to hold the file when it opens it.
        // If the system will not let go of the file, the on-disk case cannot be set up and the
        // rest of the test is skipped.
        if (onDisk && !test_support::evict(files[i])) {
          GTEST_SKIP() << test_support::kCannotEvict;
        }
        if (!onDisk) {
          // Asks for 2^30 bytes, far more than the roughly 333 KB file, so the whole of it is read
          // into memory and readPGM finds it resident. This also undoes an eviction made for an
          // earlier pairing.
          test_support::readFirstBytes(files[i], std::size_t{1} << 30);
        }
        // A null return means success; otherwise the function returns a message. ASSERT is needed
        // because the next line dereferences the image.
        ASSERT_EQ(PGM::readPGM(images[i], files[i].c_str(), PGMReading::mapResidentFiles), nullptr);
        // Confirms that the intended pairing was really set up. Without it, all four turns could
        // take the same route and still give the right sum.
        EXPECT_EQ(images[i]->samples.isOnDisk(), onDisk);
      }
      std::uint64_t sum = 0;
      // Set by computeCheckedSum to the image to blame when a check fails; it must stay null on
      // success.
      const PGM* culprit = nullptr;
      // The reference is passed first and the test image second, the order on which the choice of
      // the blamed file depends.
      EXPECT_EQ(computeCheckedSum(*images[1], *images[0], sum, culprit), nullptr);
      EXPECT_EQ(sum, expected);
      EXPECT_EQ(culprit, nullptr);
    }
  }
}

// A range read as decided: in place where neither file is to be read, with no pieces taken; into
// pieces taken once, and kept for the next range, where one is; the same sum either way.
TEST(ReadPairAsDecided, TakesPiecesOnlyToReadAndKeepsThem) {
  constexpr int kWidth = 1000, kHeight = 333;
  const std::size_t count = std::size_t{kWidth} * kHeight;
  const std::vector<std::uint8_t> a = test_support::randomBytes(count, 3);
  const std::vector<std::uint8_t> b = test_support::randomBytes(count, 4);
  test_support::TempDir dir;
  const auto write = [&](const char* name, const std::vector<std::uint8_t>& samples) {
    return dir.write(name, test_support::pgmFile(
                               kWidth, kHeight,
                               {reinterpret_cast<const char*>(samples.data()), samples.size()}));
  };
  const std::string files[] = {write("first.pgm", a), write("second.pgm", b)};
  std::unique_ptr<PGM> images[2];
  // Both files are loaded and then mapped, so whatever is read into pieces below is read because
  // the flags say so and not because of the files' state.
  for (int i = 0; i < 2; ++i) {
    test_support::readFirstBytes(files[i], std::size_t{1} << 30);
    ASSERT_EQ(PGM::readPGM(images[i], files[i].c_str(), PGMReading::mapResidentFiles), nullptr);
    // The test compares pointers into the mappings, which has no meaning in a build that copies
    // the files into memory, so it is skipped there.
    if (!images[i]->samples.isFileMapping()) {
      GTEST_SKIP() << "this build reads the files rather than mapping them";
    }
  }
  const PGM& first = *images[0];
  const PGM& second = *images[1];
  const std::uint64_t expected = sumSquaredDifferencesScalar(a.data(), b.data(), count);
  // Starts out empty and is shared by all the calls below, which is what lets the test see when a
  // block is taken and whether it is kept.
  SampleBuffer pieces;
  std::uint64_t sum = 0;
  int inPlace = 0;
  // Receives each stretch of the range. It counts a call as in place only if both pointers are the
  // very start of the images' own samples; a pointer into the pieces, for either image, does not
  // count. The sum is gathered in the same call, so coverage and location are checked together.
  const auto use = [&](const std::uint8_t* x, const std::uint8_t* y, std::size_t length) {
    inPlace += x == first.samples.get() && y == second.samples.get();
    sum += sumSquaredDifferencesScalar(x, y, length);
  };
  // The two flags say whether the first and the second file are to be read. With both false, the
  // whole range must arrive in a single call with the images' own pointers, and pieces must stay
  // empty.
  EXPECT_EQ(readPairAsDecided(first, second, 0, count, false, false, pieces, use), nullptr);
  EXPECT_EQ(sum, expected);
  EXPECT_EQ(inPlace, 1);
  EXPECT_FALSE(pieces) << "pieces taken with no file to read";
  // The first turn reads only the first file and the second turn only the second. Taking the turns
  // in sequence with the same pieces shows that a block taken for one file also serves the other.
  for (const bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "the first read" : "the second read");
    sum = 0;
    inPlace = 0;
    // The block's address before the call, or null on the first turn, when there is none yet.
    const std::uint8_t* taken = pieces ? pieces.get() : nullptr;
    EXPECT_EQ(readPairAsDecided(first, second, 0, count, readFirst, !readFirst, pieces, use),
              nullptr);
    EXPECT_EQ(sum, expected);
    // One file is read, so at least one of the two pointers lies in the pieces and no call counts
    // as in place.
    EXPECT_EQ(inPlace, 0);
    ASSERT_TRUE(pieces);
    if (taken != nullptr) {
      // An unchanged address means the block from the first turn was used again.
      EXPECT_EQ(pieces.get(), taken) << "pieces taken again";
    }
  }
#if !defined(_WIN32)
  // With no room left for pieces, a file to be read is used in place, to the same sum.
  if (test_support::kUnderAddressSanitizer || test_support::kUnderEmulation) {
    return;  // a sanitizer's shadow or the emulator needs more room than the limit leaves
  }
  // Gives up the block kept from the turns above; with it still at hand, the call in the child
  // would need no new memory and the limit would have no effect.
  pieces = SampleBuffer{};
  // The limit is set in a child process because it lasts for the life of the process: the hard
  // limit is lowered too, and an unprivileged process cannot raise it again. A null return from
  // the function reaches the parent as "(success)", and other returns as their text.
  const std::string text = test_support::messageFromChild([&]() -> const char* {
    // Done before the size is measured, so that blocks kept from earlier buffers neither serve the
    // coming request nor count towards the limit.
    SampleBuffer::freeKeptBlocks();
    // The first number in statm is the total size of the process's address space, counted in
    // pages. If it cannot be read, pages stays 0 and the child reports that no limit was set.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    // RLIMIT_AS is in bytes, so the pages are converted: 10000 pages of 4096 bytes are 40960000
    // bytes.
    const rlim_t now = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // Leaves 64 KiB above what is already in use, too little for the pieces but some room for
    // small needs on the way. The soft and the hard limit are set alike.
    const rlimit limit{now + (64 << 10), now + (64 << 10)};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
      return "no address-space limit";
    }
    // Both were left over from the last turn above and have to start at zero for the checks below.
    sum = 0;
    inPlace = 0;
    // Both files are marked to be read, yet the call has to fall back on the mappings and still
    // succeed.
    const PGM* cut = readPairAsDecided(first, second, 0, count, true, true, pieces, use);
    // Returns the first condition that does not hold, from the broadest to the narrowest, so the
    // parent's failure message names the cause.
    return cut != nullptr    ? "cut"
           : pieces          ? "pieces had"
           : sum != expected ? "wrong sum"
           : inPlace != 1    ? "not in place"
                             : nullptr;
  });
  EXPECT_EQ(text, "(success)");
#endif
}

// Which record a failed check blames, for every pairing of a file in place and one on disk and
// of which files changed: a file on disk that comes up short in the sum is blamed itself, whether
// it is the first or the second; when both changed, the test image (the second, as the tool
// passes it) is blamed first.
TEST(ComputeCheckedSum, BlamesTheFileThatChangedTheTestFirst) {
  constexpr int kSide = 600;  // three pieces of a file on disk
  const std::size_t count = std::size_t{kSide} * kSide;
  test_support::TempDir dir;
  // Which of the two files is changed after opening, and the index of the image that must be
  // blamed.
  struct Case {
    bool firstChanged, secondChanged;
    int blamed;  // 0: the first, 1: the second
  };
  // The last row is the one that shows precedence: with both files changed, the second is blamed
  // even though the first is passed first. The case with no change is left to the pairing test
  // above.
  const Case cases[] = {{true, false, 0}, {false, true, 1}, {true, true, 1}};
  for (const bool firstOnDisk : {false, true}) {
    for (const bool secondOnDisk : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string("first ") + (firstOnDisk ? "on disk" : "in place") +
                     (c.firstChanged ? ", cut" : "") + ", second " +
                     (secondOnDisk ? "on disk" : "in place") + (c.secondChanged ? ", cut" : ""));
        // Passes over only the pairings that need the disk; the one with both files in place still
        // runs. A skip here would end the whole test.
        if ((firstOnDisk || secondOnDisk) && !test_support::readsFilesOnDisk()) {
          continue;
        }
        std::string files[2];
        std::unique_ptr<PGM> images[2];
        // The files are written anew for every case, because the case before may have changed
        // their length.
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
          // An assertion and not an expectation, because with the wrong way of holding the file
          // the blame checked below would be that of another pairing.
          ASSERT_EQ(images[i]->samples.isOnDisk(), onDisk);
        }
        // Runs only after both images are open, so each was opened at its full length and the
        // change can be noticed only by the checks made around the sum.
        for (int i = 0; i < 2; ++i) {
          const bool cut = i == 0 ? c.firstChanged : c.secondChanged;
          // Cut within its last piece: a file on disk comes up short there; a mapped one's size
          // moved (its lost page is never touched). Windows cuts no mapped file: it grows.
          if (cut) {
            // The length is taken from the file itself, so the header is included and the change
            // is exactly one byte.
            const auto length = std::filesystem::file_size(files[i]);
            std::error_code error;
            // The overload with an error code does not throw, so a failed resize is reported as a
            // test failure with its message. If it went unnoticed, the case would expect blame for
            // a file that never changed.
            std::filesystem::resize_file(files[i],
                                         test_support::kOnWindows ? length + 1 : length - 1, error);
            ASSERT_FALSE(error) << error.message();
          }
        }
        // Called after the resize and before the sum, which is the first use of the samples since
        // the file changed.
        guardMappedFiles();
        std::uint64_t sum = 0;
        const PGM* culprit = nullptr;
        // Compares the text of the message and not its address, and fails cleanly if a null comes
        // back, which would mean that the change was missed.
        EXPECT_STREQ(computeCheckedSum(*images[0], *images[1], sum, culprit),
                     pgm_messages::kCouldNotReadSamples);
        // The culprit must be the very object that was passed in, so the caller can tell which of
        // its two images to name.
        EXPECT_EQ(culprit, images[c.blamed].get());
      }
    }
  }
}

// Values within a few ulps of a boundary of the fourth decimal, on its wrong side, each as a
// platform's log10 could give it: the exact value decides, moving each across. The ratios are
// near 2^53, so that only error-free steps (sums and products with their rounding errors) tell
// the side; the digits are those of the exact value, worked out to 60 digits
// (tests/data/nearBoundaries.py writes the rows).
TEST(ExactRounding, AValueAnUlpFromABoundaryTakesTheExactValuesSide) {
  // A ratio given as two integers, a double close to ten times its base-10 logarithm, and the
  // digits the exact result prints as.
  struct Case {
    std::uint64_t numerator, denominator;
    // Written as a hexadecimal literal in the table, which names one double exactly; the cases
    // depend on the last bit.
    double value;
    const char* printed;
  };
  // The rows go both ways. In the first, the ratio is about 1.26977 and the value lies just under
  // 1.03725, so it would print 1.0372 where the exact result gives 1.0373. In the third, the value
  // lies just above 1.40465 or below it by as little; in the fourth row from the top the same
  // holds for 1.31045.
  const Case cases[] = {
      {6396291197722010u, 5037362760173410u, 0x1.0989374bc6a7ep+0, "1.0373"},
      {8681887317913776u, 6053396827880029u, 0x1.90ef34d6a161fp+0, "1.5661"},
      {4830589144654153u, 3495707618897794u, 0x1.67972474538efp+0, "1.4047"},
      {6837898162143740u, 5056705118320117u, 0x1.4f80346dc5d64p+0, "1.3105"},
      {7085562344980524u, 4364749497930927u, 0x1.0d54c985f06f7p+1, "2.1041"},
      {8535879077309730u, 6341518358647441u, 0x1.4a617c1bda512p+0, "1.2905"},
      {6534703924223496u, 5708222791503318u, 0x1.2cac083126e97p-1, "0.5873"},
      {5600590465556254u, 3124847421793844u, 0x1.445bc01a36e2fp+1, "2.5340"},
      {5284988417733875u, 5103745850898609u, 0x1.365fd8adab9f6p-3, "0.1515"},
      {5724450702821368u, 4844386885017237u, 0x1.732ca57a786c2p-1, "0.7250"},
      {6014961651773883u, 4545564900007047u, 0x1.37694467381d7p+0, "1.2165"},
      {7278090215558126u, 4753707269102674u, 0x1.d98fc504816f0p+0, "1.8499"},
      {3923197012352776u, 3795990507856784u, 0x1.252bd3c361134p-3, "0.1432"},
      {4870373021602718u, 4107685879425541u, 0x1.7ab367a0f9097p-1, "0.7396"},
      {8107165670102714u, 7563869858815584u, 0x1.347ae147ae147p-2, "0.3013"},
      {8685907980582127u, 8195401295993841u, 0x1.028240b780347p-2, "0.2524"},
      {8403322820142941u, 4257121522787413u, 0x1.7a075f6fd21ffp+1, "2.9534"},
      {5319316863776406u, 3444695687669809u, 0x1.e315b573eab36p+0, "1.8871"},
      {5628770870459160u, 3490346717726507u, 0x1.09a858793dd98p+1, "2.0754"},
      {7931102881447921u, 4898900103025982u, 0x1.0bd21ff2e48e8p+1, "2.0924"},
      {7355507188128461u, 6441805742886476u, 0x1.26f0068db8badp-1, "0.5760"},
      {8639757083115797u, 6902819733129675u, 0x1.f3126e978d4fdp-1, "0.9748"},
      {5886462258653564u, 5610729920035625u, 0x1.aab367a0f9097p-3, "0.2083"},
      {4288152494702733u, 2367528530495867u, 0x1.4a353f7ced917p+1, "2.5797"},
      {8105583963664308u, 6300997523016841u, 0x1.17fffffffffffp+0, "1.0938"},
      {8771735945550873u, 7127226319387571u, 0x1.cda5119ce0760p-1, "0.9016"},
      {8727660534155890u, 5164435358201776u, 0x1.23ae147ae147ap+1, "2.2788"},
      {5178355120405307u, 3777085623941925u, 0x1.5ecf41f212d78p+0, "1.3703"},
      {8029610182608335u, 5351918137587499u, 0x1.c3089a0275254p+0, "1.7619"},
      {8191270128497767u, 7222644646959289u, 0x1.17d566cf41f22p-1, "0.5465"},
      {7349093286607345u, 5617314765392857u, 0x1.2ac3c9eecbfb2p+0, "1.1670"},
      {7899008719086961u, 6343918474041953u, 0x1.e780346dc5d64p-1, "0.9521"},
      {8175384098321150u, 5226767307040182u, 0x1.f15810624dd30p+0, "1.9427"},
      {5289408130929167u, 2822162900902551u, 0x1.5d374bc6a7ef9p+1, "2.7283"},
      {8379202204367946u, 6925125859370963u, 0x1.a7ced916872b1p-1, "0.8277"},
      {8666494576314515u, 5500326494099009u, 0x1.f97c1bda5119dp+0, "1.9745"},
      {5477085604667245u, 4285529893334024u, 0x1.10c154c985f07p+0, "1.0654"},
      {7533756826365490u, 5853647928980528u, 0x1.1889a02752546p+0, "1.0959"},
      {6616881262691407u, 5419613818975537u, 0x1.bbd3c36113405p-1, "0.8668"},
      {4509289277411508u, 4202939096448467u, 0x1.38e219652bd3dp-2, "0.3055"},
      {8439548688246143u, 5627742566415878u, 0x1.c2858793dd97fp+0, "1.7599"},
      {7233571090089045u, 4393470897638140u, 0x1.152d77318fc51p+1, "2.1654"},
      {3714918417917328u, 3425896835089672u, 0x1.683126e978d4fp-2, "0.3518"},
      {8876683031562419u, 6884393919961509u, 0x1.1a95e9e1b089bp+0, "1.1038"},
      {4840262331137733u, 3235146113072701u, 0x1.bfef9db22d0e5p+0, "1.7498"},
      {7889712585287368u, 4026115063560358u, 0x1.75fbe76c8b43ap+1, "2.9217"},
      {8390985398719503u, 6894106139248627u, 0x1.b4ea4a8c154cap-1, "0.8533"},
      {7099276700077009u, 4235738139878489u, 0x1.1f15b573eab37p+1, "2.2428"},
      {3380645778227118u, 2469020342083989u, 0x1.5d604189374bdp+0, "1.3647"},
      {6774064142737438u, 4562094789117770u, 0x1.b7837b4a2339cp+0, "1.7169"},
      {8736339907267880u, 6679662550155842u, 0x1.2a6e978d4fdf4p+0, "1.1657"},
      {8571699942871725u, 5312781560784973u, 0x1.09e9e1b089a03p+1, "2.0774"},
      {2707188043010690u, 2413145026676001u, 0x1.ff559b3d07c84p-2, "0.4994"},
      {8106984898150429u, 5248610730664207u, 0x1.e35dcc63f1413p+0, "1.8881"},
      {4008453386177083u, 3361567510282953u, 0x1.8758e219652bdp-1, "0.7644"},
      {6402712621568474u, 3221283955327105u, 0x1.7dde69ad42c3cp+1, "2.9834"},
      {8893165146600899u, 7075080038215078u, 0x1.fc8b439581062p-1, "0.9933"},
      {6164902447185405u, 4098842293219123u, 0x1.c5cc63f141206p+0, "1.7726"},
      {5824740005700073u, 5165609176106761u, 0x1.0b089a0275255p-1, "0.5215"},
      {8318510436356812u, 6439624823175322u, 0x1.1ca2339c0ebedp+0, "1.1119"},
      {3653689402897320u, 3391303246004849u, 0x1.4b6ae7d566cf5p-2, "0.3236"},
      {5616119188906108u, 4084522719517386u, 0x1.620902de00d1bp+0, "1.3830"},
      {5772568287189858u, 4282467533501837u, 0x1.4bf7ced916873p+0, "1.2967"},
      {6564465071413597u, 4209246329409488u, 0x1.ee113404ea4a8p+0, "1.9300"},
      {5801629099283049u, 3083507156497878u, 0x1.5f5dcc63f1412p+1, "2.7451"},
      {5705761258599039u, 5482751922864013u, 0x1.629c779a6b50cp-3, "0.1731"},
      {4235839816892282u, 4103689834034106u, 0x1.19e83e425aee6p-3, "0.1377"},
      {7402631526610274u, 6458045975473702u, 0x1.2f8a0902de00dp-1, "0.5929"},
      {3664046013795815u, 3172020014945603u, 0x1.40a3d70a3d70ap-1, "0.6263"},
      {8496149859004801u, 6541497264103044u, 0x1.22acd9e83e426p+0, "1.1354"},
      {6056432910172190u, 3845314899391997u, 0x1.f90cb295e9e1bp+0, "1.9729"},
      {4815825282235042u, 3556032507032111u, 0x1.512a305532618p+0, "1.3170"},
      {8584890394248729u, 5380959889618302u, 0x1.03ae147ae147ap+1, "2.0288"},
      {6895931873885937u, 6477955530537529u, 0x1.16113404ea4a8p-2, "0.2716"},
      {7976893503984263u, 6828554721200538u, 0x1.59a027525460ap-1, "0.6751"},
      {8035688474784941u, 6397909488389852u, 0x1.facd9e83e425ap-1, "0.9899"},
      {7682555842279883u, 4394917486371690u, 0x1.36786c226809ep+1, "2.4255"},
      {5673491496494070u, 2907270277320343u, 0x1.73aacd9e83e43p+1, "2.9036"},
      {7482168210068130u, 4274275068977456u, 0x1.37404ea4a8c15p+1, "2.4317"},
      {2935812737263588u, 2693353453446218u, 0x1.7f559b3d07c84p-2, "0.3744"},
      {2996002545860130u, 2863829629751681u, 0x1.914e3bcd35a86p-3, "0.1959"},
      {8451252287925024u, 5359028497940006u, 0x1.fa7525460aa64p+0, "1.9784"},
      {5363625529476201u, 3238794918649533u, 0x1.186a7ef9db22ep+1, "2.1907"},
      {8176446828817282u, 6735186358501619u, 0x1.af2e48e8a71dep-1, "0.8422"},
      {5582178173528240u, 4346690263241869u, 0x1.16219652bd3c4p+0, "1.0864"},
      {8346734124558557u, 8140509356062077u, 0x1.bd07c84b5dcc6p-4, "0.1087"},
      {8720854284715672u, 7094209834324340u, 0x1.cb089a0275255p-1, "0.8965"},
      {5321469951683137u, 5013564588239822u, 0x1.090ff97247453p-2, "0.2589"},
      {8939293285509879u, 6184123956006251u, 0x1.99a9fbe76c8b4p+0, "1.6003"},
      {7568265767551907u, 6238948121405060u, 0x1.ad7dbf487fcbap-1, "0.8388"},
      {8508457019328483u, 6221939865144935u, 0x1.5bf7ced916872p+0, "1.3593"},
      {8589835232838117u, 7063660757138156u, 0x1.b2f837b4a233ap-1, "0.8495"},
      {6273667333019139u, 4344466833744092u, 0x1.9889a02752547p+0, "1.5958"},
      {7255139857135826u, 5057673486799993u, 0x1.9123a29c779a6p+0, "1.5670"},
      {5074306725454944u, 4516600885915050u, 0x1.02e48e8a71de6p-1, "0.5057"},
      {5961081211001988u, 4207751064137418u, 0x1.834395810624dp+0, "1.5128"},
      {6387223491490413u, 3648607214667154u, 0x1.3746dc5d63887p+1, "2.4318"},
      {7795936689757885u, 7551849103841417u, 0x1.1aee631f8a091p-3, "0.1381"},
      {5176810380878397u, 2831113350128256u, 0x1.4f7e90ff97247p+1, "2.6211"},
      {3990052352693080u, 3187745152610409u, 0x1.f32ca57a786c3p-1, "0.9749"},
      {8259745237038811u, 4701339910839111u, 0x1.39460aa64c2f8p+1, "2.4475"},
      {8145932730191849u, 4266343500545701u, 0x1.67886594af4f0p+1, "2.8089"},
      {7877842267391062u, 5164666477224477u, 0x1.d56a161e4f765p+0, "1.8337"},
      {7736222000026841u, 6983351845362574u, 0x1.c7525460aa64cp-2, "0.4447"},
      {7576740965669907u, 7449162354102053u, 0x1.2e147ae147ae1p-4, "0.0738"},
      {4458217292560513u, 3326260297667720u, 0x1.45a5119ce075fp+0, "1.2721"},
      {8225203859105601u, 5632376406582117u, 0x1.a5013a92a3056p+0, "1.6445"},
      {5206330848840165u, 2979934806729632u, 0x1.362d0e560418ap+1, "2.4232"},
      {6442993033604767u, 6185184541211793u, 0x1.6b367a0f9096cp-3, "0.1773"},
      {8331031008428825u, 4433163521192138u, 0x1.5eb367a0f9097p+1, "2.7398"},
      {8759581213576363u, 5360290705571089u, 0x1.1104816f0068ep+1, "2.1329"},
      {8364691746907204u, 4542813849221870u, 0x1.535c28f5c28f5p+1, "2.6513"},
      {6558008407056096u, 6308512516699446u, 0x1.58fc504816f00p-3, "0.1685"},
      {6440728247702444u, 4011436995293916u, 0x1.07367a0f9096bp+1, "2.0564"},
      {5665878488553243u, 5481914482948183u, 0x1.2594af4f0d844p-3, "0.1434"},
      {8883186691818116u, 6570732536509700u, 0x1.4f3eab367a0fap+0, "1.3095"},
      {8638438022729981u, 7167871676257388u, 0x1.9ef34d6a161e4p-1, "0.8105"},
      {8923698099113646u, 7620612329921974u, 0x1.5f0068db8bac7p-1, "0.6856"},
      {5226279174426066u, 2910164944217515u, 0x1.4578d4fdf3b64p+1, "2.5428"},
      {8234515376298738u, 6226343045850795u, 0x1.36cbfb15b573fp+0, "1.2140"},
      {5965973126911482u, 4990410748344682u, 0x1.8d07c84b5dcc6p-1, "0.7755"},
      {8479138176892739u, 6601106090556000u, 0x1.165c91d14e3bcp+0, "1.0874"},
      {8838844248198639u, 5393124935500436u, 0x1.12a161e4f765fp+1, "2.1456"},
      {2970835821794325u, 2745261072830809u, 0x1.5f2e48e8a71dep-2, "0.3430"},
      {8496927254356486u, 6365417592724823u, 0x1.411d14e3bcd36p+0, "1.2543"},
      {5073381304516519u, 3678514770223936u, 0x1.6570a3d70a3d7p+0, "1.3963"},
      {5338264309394446u, 3460868299382316u, 0x1.e1d495182a994p+0, "1.8821"},
      {4594175595993802u, 2680727012358958u, 0x1.2b765fd8adabap+1, "2.3395"},
      {4332857277386537u, 4216570672452961u, 0x1.e3f141205bc02p-4, "0.1181"},
      {7688268184259947u, 5913485334621935u, 0x1.23cd35a858794p+0, "1.1398"},
      {6956076243698877u, 4412648494682859u, 0x1.fa05bc01a36e3p+0, "1.9766"},
      {4779600022264006u, 3822843810669896u, 0x1.f0aa64c2f837bp-1, "0.9701"},
      {5261923253059337u, 4227070678273021u, 0x1.e6f0068db8badp-1, "0.9510"},
      {5813042454264709u, 5584682590901453u, 0x1.6474538ef34d7p-3, "0.1740"},
      {7099604206292197u, 3768678916410611u, 0x1.600ebedfa43fep+1, "2.7505"},
      {6748718827843797u, 4246844256339866u, 0x1.017a786c22681p+1, "2.0115"},
      {6027543133889433u, 4789997943178714u, 0x1.ff0068db8bac8p-1, "0.9980"},
      {4172775465481722u, 3062175068286105u, 0x1.580d1b71758e2p+0, "1.3440"},
      {3804067062385145u, 2994836824459052u, 0x1.09eb851eb851ep+0, "1.0388"},
      {5608870636733765u, 4879669671919775u, 0x1.35aee631f8a09p-1, "0.6049"},
      {6046165106727967u, 4143477668932670u, 0x1.a4226809d4951p+0, "1.6412"},
      {8981698985831881u, 7227589793936956u, 0x1.e32617c1bda52p-1, "0.9436"},
      {7573553467353941u, 4507074073873599u, 0x1.2084b5dcc63f1p+1, "2.2541"},
      {8232412645182393u, 4136681947641763u, 0x1.7e8f5c28f5c28p+1, "2.9888"},
      {2792420872696315u, 2719542659051918u, 0x1.d66cf41f212d7p-4, "0.1149"},
      {6880656240202196u, 3844898335162478u, 0x1.43837b4a2339cp+1, "2.5275"},
      {4565245433881982u, 3233918946675415u, 0x1.7f525460aa64cp+0, "1.4974"},
      {3940271385775613u, 3677740944722543u, 0x1.32a305532617cp-2, "0.2995"},
      {4763248252973549u, 3227737566352973u, 0x1.b0a71de69ad42p+0, "1.6901"},
      {5718275964212958u, 4086110533756037u, 0x1.75a5119ce0760p+0, "1.4595"},
      {3068774700563442u, 2600758371606293u, 0x1.6ff2e48e8a71dp-1, "0.7187"},
      {6997354093581587u, 6750856111300294u, 0x1.3ef9db22d0e56p-3, "0.1558"},
      {3596114619005627u, 3202716708935988u, 0x1.019ce075f6fd3p-1, "0.5031"},
      {5246225212243085u, 4314713169032641u, 0x1.b2a9930be0dedp-1, "0.8490"},
      {8972007020611642u, 8632858146950502u, 0x1.56bb98c7e2825p-3, "0.1673"},
      {7064187443089514u, 6439575129530296u, 0x1.9bb2fec56d5cfp-2, "0.4021"},
      {6185385377786165u, 3195668805636240u, 0x1.6f1c432ca57a8p+1, "2.8680"},
      {5276212805862955u, 4134921829574521u, 0x1.0efd21ff2e48fp+0, "1.0585"},
      {6049186167918249u, 4915661289122563u, 0x1.cd63886594af5p-1, "0.9011"},
      {3068128398746025u, 2707562749943183u, 0x1.15fd8adab9f55p-1, "0.5430"},
      {4348158088630898u, 2605735475164976u, 0x1.1ca3d70a3d70ap+1, "2.2238"},
      {7873309745585234u, 6041326915837028u, 0x1.2676c8b439582p+0, "1.1502"},
      {6281264474360570u, 3289213619670478u, 0x1.679f559b3d07cp+1, "2.8096"},
      {5158421610856341u, 5097554001722723u, 0x1.a64c2f837b4a3p-5, "0.0515"},
      {6436992516947112u, 4837912443718652u, 0x1.3d810624dd2f2p+0, "1.2402"},
      {7801917749487663u, 4441159467197755u, 0x1.3938ef34d6a16p+1, "2.4471"},
      {6596248826011004u, 6436088835186947u, 0x1.b53f7ced91688p-4, "0.1067"},
      {4547966153285261u, 2468665364633430u, 0x1.53a786c22680ap+1, "2.6535"},
      {7981378550751080u, 7161976795061412u, 0x1.e1bda5119ce08p-2, "0.4704"},
      {8737154719480090u, 5677864530284581u, 0x1.df318fc504817p+0, "1.8718"},
      {4453128025884296u, 2418077305847718u, 0x1.537318fc50481p+1, "2.6520"},
      {8387384669062685u, 8017917096739827u, 0x1.90b0f27bb2fecp-3, "0.1957"},
      {5268770711910666u, 2804557181783995u, 0x1.5e858793dd980p+1, "2.7384"},
      {4367982907699221u, 2893982697700268u, 0x1.c9b089a027525p+0, "1.7879"},
      {6407008895069827u, 4069024707500225u, 0x1.f8be0ded288cep+0, "1.9717"},
      {5782401627047438u, 4208072882766495u, 0x1.615810624dd30p+0, "1.3802"},
      {5248844558014454u, 4882460197425087u, 0x1.41cac083126e9p-2, "0.3143"},
      {3611141764716549u, 3243691465317928u, 0x1.dd3c36113404ep-2, "0.4661"},
      {7290523174284979u, 3930915378484627u, 0x1.576113404ea4bp+1, "2.6826"},
      {8418604841102511u, 6990449855684023u, 0x1.9d5cfaacd9e84p-1, "0.8073"},
      {4366730535141461u, 2828859597731196u, 0x1.e2acd9e83e426p+0, "1.8854"},
      {8313796559623363u, 6175816635817660u, 0x1.4a8240b780347p+0, "1.2910"},
      {4645638321200724u, 2933191349218880u, 0x1.ff3eab367a0f9p+0, "1.9971"},
      {3330055115717213u, 3207572058020764u, 0x1.4d4fdf3b645a2p-3, "0.1627"},
      {7611931615217756u, 4685326689958020u, 0x1.0dc432ca57a79p+1, "2.1075"},
      {8657928151880252u, 6929772503964135u, 0x1.ef141205bc01ap-1, "0.9670"},
      {4565487270411631u, 2718204556930527u, 0x1.20432ca57a786p+1, "2.2521"},
      {8964132285214428u, 4755796433588734u, 0x1.605d63886594ap+1, "2.7529"},
      {7816263251315934u, 7488316259147841u, 0x1.7d3c36113404ep-3, "0.1862"},
      {8751465960179460u, 8133468853111963u, 0x1.45aee631f8a09p-2, "0.3181"},
      {5789767688880460u, 5175426416891869u, 0x1.f2d77318fc504p-2, "0.4872"},
      {3721376688917662u, 3603783004724206u, 0x1.1d97f62b6ae7ep-3, "0.1394"},
      {3551823214336531u, 3296752478867828u, 0x1.4b6ae7d566cf5p-2, "0.3236"},
      {7910035823178866u, 5128418407623626u, 0x1.e1c779a6b50b1p+0, "1.8819"},
      {5510398551954735u, 5190366334587104u, 0x1.0a161e4f765fdp-2, "0.2599"},
      {5289518633592665u, 3386812479611398u, 0x1.efae147ae147ap+0, "1.9363"},
      {8346466998077597u, 6494678844760469u, 0x1.16e631f8a0903p+0, "1.0894"},
      {4571852684972272u, 4131970650345820u, 0x1.c1e4f765fd8adp-2, "0.4394"},
      {7598850691116547u, 6948849587638723u, 0x1.8dab9f559b3d0p-2, "0.3884"},
      {4919446066993636u, 3922032640220164u, 0x1.f7d566cf41f21p-1, "0.9841"},
      {6765923070576369u, 6174788057024991u, 0x1.9694467381d7ep-2, "0.3970"},
      {7282108625357702u, 4981293747731488u, 0x1.a62eb1c432ca6p+0, "1.6491"},
      {9006705571820932u, 8888550945125128u, 0x1.d5cfaacd9e83fp-5, "0.0573"},
      {6146317954416381u, 3801456479943971u, 0x1.0b1758e219652p+1, "2.0867"},
      {6670887468191813u, 5275560581162212u, 0x1.04e703afb7e91p+0, "1.0191"},
      {6944332810374417u, 3837651436803180u, 0x1.49aee631f8a09p+1, "2.5757"},
      {7921730643611107u, 3972785081342969u, 0x1.7fa5e353f7cedp+1, "2.9973"},
      {5318535407956313u, 4026308564509292u, 0x1.3577318fc5049p+0, "1.2088"},
      {5588820507434764u, 5299991363223804u, 0x1.d7f62b6ae7d57p-3, "0.2304"},
      {8965959868770282u, 6094973064074085u, 0x1.ad1eb851eb851p+0, "1.6763"},
      {7948143463957169u, 6823869260404048u, 0x1.531f8a0902de1p-1, "0.6623"},
      {8745577982304464u, 8618933237010719u, 0x1.037b4a2339c0ep-4, "0.0634"},
      {8225185847359131u, 5649509191783625u, 0x1.a1a027525460ap+0, "1.6314"},
      {8925304623539358u, 6703290605875680u, 0x1.3e4c2f837b4a2p+0, "1.2434"},
      {5469997207191669u, 3870633977004469u, 0x1.8086594af4f0ep+0, "1.5020"},
      {5120316941378085u, 3667261204227733u, 0x1.7315b573eab37p+0, "1.4495"},
      {4230613299183965u, 3295325585365321u, 0x1.15c5d63886595p+0, "1.0850"},
      {8770227871230970u, 7522910196110181u, 0x1.551eb851eb851p-1, "0.6663"},
      {7052470986353717u, 4163957691582992u, 0x1.24e8a71de69aep+1, "2.2883"},
      {6851204714274641u, 4697663932630772u, 0x1.a38bac710cb29p+0, "1.6389"},
      {5515669992779398u, 3740617265324486u, 0x1.afc1bda5119cep+0, "1.6866"},
      {8990432642166104u, 6150998081623207u, 0x1.a5fa43fe5c91ep+0, "1.6483"},
      {8264908925890750u, 6890854378983130u, 0x1.944d013a92a30p-1, "0.7897"},
      {6173929833990019u, 5257952876121168u, 0x1.65182a9930be1p-1, "0.6974"},
      {8839819977583683u, 4883019073969157u, 0x1.49ed288ce703bp+1, "2.5775"},
      {7968942923683317u, 5935751572974024u, 0x1.477ced916872cp+0, "1.2792"},
      {3188802146449164u, 2704347981861052u, 0x1.6e69ad42c3c9ep-1, "0.7157"},
      {4767626459303456u, 3270071294840005u, 0x1.a32fec56d5cfbp+0, "1.6374"},
      {6484457629246719u, 5308583548411557u, 0x1.bce703afb7e91p-1, "0.8689"},
      {5804868725318005u, 3920914776976952u, 0x1.b43c9eecbfb15p+0, "1.7041"},
      {6681160558357111u, 6282563815095620u, 0x1.118fc504816f0p-2, "0.2672"},
      {6327633067027662u, 4159549404376835u, 0x1.d26b50b0f27bbp+0, "1.8220"},
      {8408142648447958u, 4268891051618149u, 0x1.78d013a92a306p+1, "2.9438"},
      {7095712839750154u, 5205363128457649u, 0x1.586f694467382p+0, "1.3454"},
      {6846338098477370u, 4491520047554545u, 0x1.d4a57a786c227p+0, "1.8306"},
      {8436374111612391u, 6041305950586650u, 0x1.734395810624ep+0, "1.4502"},
      {8603138120473178u, 8192980013384152u, 0x1.b27bb2fec56d5p-3, "0.2122"},
      {5963347667712468u, 5424192948466530u, 0x1.a56d5cfaacd9fp-2, "0.4115"},
      {6734010552056934u, 6591113534300108u, 0x1.7d8adab9f559bp-4, "0.0932"},
      {5496400553869068u, 5243283915483927u, 0x1.a353f7ced9168p-3, "0.2048"},
  };
  std::size_t wrong = 0;
  // Goes through all rows even after a mismatch, so one run shows every ratio that comes out on
  // the wrong side.
  for (const Case& c : cases) {
    // Makes sure the starting value prints the wrong digits. If it already printed the right ones,
    // the row would pass with a function that did nothing, so such a row stops the test.
    ASSERT_NE(printed(c.value), c.printed) << c.numerator << " / " << c.denominator;
    // The factor is 1, so the ratio is the numerator over the denominator as listed, with no
    // squared peak in it.
    const std::string got =
        printed(onTheSideOfTheExactValue(c.value, 1, c.numerator, c.denominator));
    EXPECT_EQ(got, c.printed) << c.numerator << " / " << c.denominator;
    wrong += got != c.printed ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
