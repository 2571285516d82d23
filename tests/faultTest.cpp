// Files that are cut short, special files, and memory that runs out.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "PGM.h"
#include "PGMMessages.h"
#include "sumSquaredDifferences.h"
#include "testSupport.h"

namespace msg = pgm_messages;
using test_support::pgmFile;
using test_support::runProcess;
using test_support::TempDir;

namespace {

const char* readFile(const std::string& path, std::unique_ptr<PGM>& image) {
  return PGM::readPGM(image, path.c_str());
}

// A valid file built field by field. Cutting the file just before a byte must give the message
// of the field that byte belongs to.
struct Piece {
  std::string bytes;
  const char* messageIfMissing;
};

TEST(Prefixes, EachCutEndsWithTheMessageOfItsField) {
  const std::vector<Piece> pieces = {
      {"P5\t", msg::kCouldNotReadMagic},
      {" \n", msg::kWidth.couldNotReadBeginning},  // whitespace skipped before Width
      {"1", msg::kWidth.couldNotReadBeginning},    // its first digit
      {"2", msg::kWidth.couldNotCompletelyRead},
      {"\t", msg::kWidth.couldNotCompletelyRead},  // the byte that ends Width
      {"\t", msg::kHeight.couldNotReadBeginning},
      {"3", msg::kHeight.couldNotReadBeginning},
      {"\n", msg::kHeight.couldNotCompletelyRead},
      {"2", msg::kMaxVal.couldNotReadBeginning},
      {"55", msg::kMaxVal.couldNotCompletelyRead},
      {"\n", msg::kMaxVal.couldNotCompletelyRead},
      {std::string(36, '\n'), msg::kCouldNotReadSamples},
  };
  std::string whole;
  std::vector<const char*> expected;  // expected[n]: message for the first n bytes
  for (const Piece& piece : pieces) {
    whole += piece.bytes;
    expected.insert(expected.end(), piece.bytes.size(), piece.messageIfMissing);
  }

  TempDir dir;
  for (std::size_t n = 0; n < whole.size(); ++n) {
    std::unique_ptr<PGM> image;
    EXPECT_STREQ(readFile(dir.write("cut.pgm", whole.substr(0, n)), image), expected[n])
        << "cut after " << n << " bytes";
  }
  std::unique_ptr<PGM> image;
  EXPECT_EQ(readFile(dir.write("whole.pgm", whole), image), nullptr);
  EXPECT_EQ(image->width, 12);
  EXPECT_EQ(image->height, 3);
}

// A directory gives the same message on every system, Windows too, where it opens as no file.
TEST(SpecialFiles, DirectoryAndDevNullHaveNoMagic) {
  TempDir dir;
  std::unique_ptr<PGM> fromDirectory;
  EXPECT_STREQ(readFile(dir.path().string(), fromDirectory), msg::kCouldNotReadMagic);
  std::unique_ptr<PGM> fromNull;
  EXPECT_STREQ(readFile(test_support::kOnWindows ? "NUL" : "/dev/null", fromNull),
               msg::kCouldNotReadMagic);
}

// Root reads every file, so the read runs in a child that is not root.
TEST(SpecialFiles, UnreadableFileCannotBeOpened) {
#if defined(_WIN32)
  GTEST_SKIP() << "takes read permission away with chmod, in a forked child that is not root: "
                  "POSIX only";
#else
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);  // others may pass through, not read
  const std::string file = dir.write("locked.pgm", pgmFile(1, 1, "x"));
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  const std::string message = test_support::messageFromChild([&]() -> const char* {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      return "could not become nobody";
    }
    std::unique_ptr<PGM> image;
    return readFile(file, image);
  });
  EXPECT_EQ(message, msg::kCouldNotOpen);
#endif
}

TEST(SpecialFiles, FifoCarryingAnImageReadsLikeAFile) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs mkfifo: Windows has no FIFO in the file system";
#else
  TempDir dir;
  const std::string fifo = (dir.path() / "image").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string bytes = pgmFile(3, 2, "abcdef");
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    // Two writes, so that the reader sees the raster arrive in parts.
    (void)!write(fd, bytes.data(), 10);
    (void)!write(fd, bytes.data() + 10, bytes.size() - 10);
    close(fd);
  });
  std::unique_ptr<PGM> image;
  const char* message = readFile(fifo, image);
  writer.join();
  ASSERT_EQ(message, nullptr) << message;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->samples.get()), 6), "abcdef");
#endif
}

// 65535 x 65535 samples do not fit in a 1 GiB address space: the tool reports it and exits 1.
// The file, sparse, holds them all: only the memory is missing, on 32 bits too.
TEST(OutOfMemory, LargestImageWithLimitedAddressSpace) {
#if defined(_WIN32)
  GTEST_SKIP() << "limits the address space with a POSIX shell's ulimit -v";
#else
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
  }
  TempDir dir;
  const std::string huge = dir.write("huge.pgm", "P5 65535 65535 255\n");
  ASSERT_EQ(truncate(huge.c_str(), static_cast<off_t>(19 + std::uint64_t{65535} * 65535)), 0);
  const auto result = runProcess(
      "/bin/sh", {"-c", "ulimit -v 1048576 && exec \"$0\" \"$1\" \"$1\"", PSNR_EXECUTABLE, huge});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: PGM::readPGM: Could not create image buffer\n");
  EXPECT_EQ(result.status, 1);
#endif
}

// Regular files are mapped, not copied: the 16384 x 16384 pair (512 MiB) still gives its value
// with the private memory (the data segment) limited to 16 MiB. The files are sparse.
// Windows has no ulimit -d: there the record of such a file is a view of it, and the pair gives
// its value.
TEST(OutOfMemory, MappedPairNeedsLittlePrivateMemory) {
#if defined(_WIN32)
  TempDir dir;
  const std::string header = "P5 16384 16384 255\n";
  const std::uintmax_t length = header.size() + (std::uintmax_t{1} << 28);
  const std::string test = dir.write("test.pgm", header);
  const std::string ref = dir.write("ref.pgm", header);
  std::filesystem::resize_file(test, length);
  std::filesystem::resize_file(ref, length - 1);
  {
    std::FILE* file = std::fopen(ref.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fputc(10, file);  // one sample differs, by 10
    ASSERT_EQ(std::fclose(file), 0);
  }
  {
    std::unique_ptr<PGM> image;
    ASSERT_EQ(readFile(test, image), nullptr);
    EXPECT_TRUE(image->samples.isFileMapping());
  }
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.4lf",
                10.0 * std::log10(65025.0 / (100.0 / static_cast<double>(1 << 28))));
  const auto result = runProcess(PSNR_EXECUTABLE, {test, ref}, std::chrono::seconds(120));
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
#else
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit in the limit";
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "the emulator's own code buffer does not fit in the limit";
  }
  TempDir dir;
  const std::string header = "P5 16384 16384 255\n";
  const off_t length = static_cast<off_t>(header.size()) + (off_t{1} << 28);
  const std::string test = dir.write("test.pgm", header);
  const std::string ref = dir.write("ref.pgm", header);
  ASSERT_EQ(truncate(test.c_str(), length), 0);
  ASSERT_EQ(truncate(ref.c_str(), length - 1), 0);
  {
    std::FILE* file = std::fopen(ref.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fputc(10, file);  // one sample differs, by 10
    ASSERT_EQ(std::fclose(file), 0);
  }
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.4lf",
                10.0 * std::log10(65025.0 / (100.0 / static_cast<double>(1 << 28))));
  const auto result = runProcess("/bin/sh", {"-c", "ulimit -d 16384 && exec \"$0\" \"$1\" \"$2\"",
                                             PSNR_EXECUTABLE, test, ref});
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
#endif
}

// Runs psnr on `files` under trace_cut with `triggers` before them.
test_support::ProcessResult runTraced(const std::vector<std::string>& triggers,
                                      std::initializer_list<std::string> files) {
  return test_support::runUnderTraceCut(TRACE_CUT, triggers, PSNR_EXECUTABLE, files,
                                        std::chrono::seconds(20));
}
using test_support::kTraceNeedsNativeRun;
constexpr const char* kTraceNeedsPtrace =
    "trace_cut stops psnr at a system call with ptrace: Linux only";

// A close that fails is reported, even after a complete read.
TEST(CloseFailure, IsReportedAsAReadFailure) {
  if (test_support::kOnWindows) {
    GTEST_SKIP() << kTraceNeedsPtrace;
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << kTraceNeedsNativeRun;
  }
  TempDir dir;
  const std::string image = dir.write("image.pgm", pgmFile(1, 1, "x"));
  const auto result = runTraced({"--at", "close@" + image + ":1", "--fail", "5"}, {image, image});
  if (result.status == 77) {
    GTEST_SKIP() << "this system does not let a test trace psnr";
  }
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ERROR: PGM::readPGM: Could not close file\n");
  EXPECT_EQ(result.status, 1);
}

// Another process cuts a mapped input short while psnr holds it: the named file is emptied as
// the reader closes it, so its samples are gone before the metric reads them.
TEST(Truncation, MappedInputCutShortEndsAsAShortRead) {
  if (test_support::kOnWindows) {
    GTEST_SKIP() << kTraceNeedsPtrace;
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << kTraceNeedsNativeRun;
  }
  struct Case {
    const char* name;
    int side;
    bool cutReference;
  };
  // The large pair is summed on several threads, each of which meets the missing pages.
  const Case cases[] = {{"test slot", 256, false},
                        {"reference slot", 256, true},
                        {"large pair, reference slot", 4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string samples(static_cast<std::size_t>(c.side) * c.side, 'x');
    const std::string test = dir.write("test.pgm", pgmFile(c.side, c.side, samples));
    const std::string ref = dir.write("ref.pgm", pgmFile(c.side, c.side, samples));
    const std::string& victim = c.cutReference ? ref : test;
    const auto result =
        runTraced({"--at", "close@" + victim + ":1:entry", "--truncate", victim, "0"}, {test, ref});
    if (result.status == 77) {
      GTEST_SKIP() << "this system does not let a test trace psnr";
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "ERROR: PGM::readPGM: Could not read all samples\n");
    EXPECT_EQ(result.status, 1);
  }
}

// A library user gets no SIGBUS handler from the library: a record that must outlive a
// truncation of its file is read with PGMReading::copy. Windows refuses to cut a file short
// while a view of it exists, so there a mapped record keeps its file whole.
TEST(Truncation, OnlyACopiedRecordOutlivesItsFile) {
  TempDir dir;
  const std::string samples(64 << 10, '\x05');
  const std::string file = dir.write("image.pgm", pgmFile(256, 256, samples));
#if defined(_WIN32)
  const std::uint8_t zeros[256] = {};
  for (const PGMReading reading : {PGMReading::copy, PGMReading::mapRegularFiles}) {
    const bool mapped = reading == PGMReading::mapRegularFiles;
    SCOPED_TRACE(mapped ? "mapped" : "copied");
    dir.write("image.pgm", pgmFile(256, 256, samples));
    std::unique_ptr<PGM> image;
    ASSERT_EQ(PGM::readPGM(image, file.c_str(), reading), nullptr);
    EXPECT_EQ(image->samples.isFileMapping(), mapped);
    EXPECT_EQ(test_support::cutShort(file, 0), mapped ? ERROR_USER_MAPPED_FILE : 0);
    EXPECT_EQ(sumSquaredDifferences(image->samples.get() + 256 * 255, zeros, 256), 256 * 25);
    EXPECT_EQ(image->checkSamples(), nullptr);
  }
#else
  const auto readTruncateAndSum = [&](PGMReading reading) {
    return test_support::messageFromChild([&]() -> const char* {
      std::unique_ptr<PGM> image;
      if (const char* error = PGM::readPGM(image, file.c_str(), reading)) {
        return error;
      }
      if (truncate(file.c_str(), 0) != 0) {
        return "could not truncate";
      }
      const std::uint8_t zeros[256] = {};
      const std::uint64_t sum = sumSquaredDifferences(image->samples.get() + 256 * 255, zeros, 256);
      return sum == 256 * 25 ? nullptr : "samples changed";
    });
  };
  EXPECT_EQ(readTruncateAndSum(PGMReading::copy), "(success)");
  dir.write("image.pgm", pgmFile(256, 256, samples));
  EXPECT_EQ(readTruncateAndSum(PGMReading::mapRegularFiles), "(the child did not end normally)");
#endif
}

}  // namespace
