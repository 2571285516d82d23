#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "PGM.h"
#include "PGMMessages.h"
#include "testSupport.h"

using namespace std::string_literals;
using test_support::pgmFile;
using test_support::TempDir;

namespace {

struct ReaderCase {
  const char* name;
  std::string bytes;
  const char* message;  // null: the read succeeds
  int width = 0;        // expected on success; the samples are the bytes after the header
  int height = 0;
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

std::string repeat(char byte, std::size_t count) {
  return std::string(count, byte);
}

const ReaderCase kReaderCases[] = {
    // Accepted files.
    {"OneByOne", "P5\n1 1 255\n\x7f", nullptr, 1, 1},
    {"MixedWhitespace", "P5 3\t\t2\n\n 255\tABCDEF", nullptr, 3, 2},
    {"SamplesTakenAsTheyAre", "P5 6 1 255\n\0\xff\n \t9"s, nullptr, 6, 1},
    {"ByteAfterMaxValIsASample", "P5 1 1 255\n\n", nullptr, 1, 1},
    {"FiveDigitWidth", "P5 65535 1 255\n" + repeat('\x80', 65535), nullptr, 65535, 1},
    {"FiveDigitHeight", "P5 1 65535 255\n" + repeat('\x01', 65535), nullptr, 1, 65535},

    // Magic.
    {"EmptyFile", "", "PGM::readPGM: Could not read first 3 characters"},
    {"TwoBytes", "P5", "PGM::readPGM: Could not read first 3 characters"},
    {"P6", "P6\n1 1 255\n\x01", "PGM::readPGM: Wrong magic number"},
    {"LowerCaseP", "p5\n1 1 255\n\x01", "PGM::readPGM: Wrong magic number"},
    {"WrongMagicBeatsThirdByte", "P2x", "PGM::readPGM: Wrong magic number"},
    {"MagicThenCR", "P5\r\n1 1 255\n\x01",
     "PGM::readPGM: Magic number not followed by whitespace character"},
    {"MagicThenVerticalTab", "P5\v1 1 255\n\x01",
     "PGM::readPGM: Magic number not followed by whitespace character"},
    {"MagicThenFormFeed", "P5\f1 1 255\n\x01",
     "PGM::readPGM: Magic number not followed by whitespace character"},

    // Width.
    {"EndBeforeWidth", "P5 \n\t", "PGM::readPGM: Could not read beginning of Width"},
    {"CommentLine", "P5\n# made by a tool\n1 1 255\n\x01",
     "PGM::readPGM: First character of Width is not a non-zero digit"},
    {"LeadingZeroWidth", "P5 0640 480 255\n",
     "PGM::readPGM: First character of Width is not a non-zero digit"},
    {"SignedWidth", "P5 +1 1 255\n\x01",
     "PGM::readPGM: First character of Width is not a non-zero digit"},
    {"EndInsideWidth", "P5 12", "PGM::readPGM: Could not completely read Width"},
    {"WidthThenCRLF", "P5 3\r\n2 255\n", "PGM::readPGM: A character of Width is not a digit"},
    {"WidthFourDigitsAndLetter", "P5 1234x 1 255\n",
     "PGM::readPGM: A character of Width is not a digit"},
    {"WidthSixDigits", "P5 123456 1 255\n",
     "PGM::readPGM: Too many characters for parameter Width"},
    {"WidthFiveDigitsAndLetter", "P5 12345x 1 255\n",
     "PGM::readPGM: Too many characters for parameter Width"},
    {"Width65536", "P5 65536 1 255\n\x01", "PGM::readPGM: Width is not less than 65536"},
    {"Width99999", "P5 99999 1 255\n\x01", "PGM::readPGM: Width is not less than 65536"},

    // Height.
    {"EndBeforeHeight", "P5 1 ", "PGM::readPGM: Could not read beginning of Height"},
    {"ZeroHeight", "P5 1 0 255\n",
     "PGM::readPGM: First character of Height is not a non-zero digit"},
    {"EndInsideHeight", "P5 1 1", "PGM::readPGM: Could not completely read Height"},
    {"HeightLetter", "P5 1 1a 255\n", "PGM::readPGM: A character of Height is not a digit"},
    {"HeightSixDigits", "P5 1 100000 255\n",
     "PGM::readPGM: Too many characters for parameter Height"},
    {"Height65536", "P5 1 65536 255\n\x01", "PGM::readPGM: Height is not less than 65536"},
    {"TextErrorBeforeRangeError", "P5 70000 12a 255\n",
     "PGM::readPGM: A character of Height is not a digit"},
    {"MaxValTextErrorBeforeRangeErrors", "P5 70000 70000 25x\n",
     "PGM::readPGM: A character of MaxVal is not a digit"},
    {"WidthRangeBeforeHeightRange", "P5 70000 70000 255\n",
     "PGM::readPGM: Width is not less than 65536"},

    // MaxVal.
    {"EndBeforeMaxVal", "P5 1 1\n", "PGM::readPGM: Could not read beginning of MaxVal"},
    {"MaxValNegative", "P5 1 1 -255\n",
     "PGM::readPGM: First character of MaxVal is not a non-zero digit"},
    {"EndRightAfterMaxVal", "P5 1 1 255", "PGM::readPGM: Could not completely read MaxVal"},
    {"MaxValThenCR", "P5 1 1 255\r\x01", "PGM::readPGM: A character of MaxVal is not a digit"},
    {"MaxValSixDigits", "P5 1 1 255255\n",
     "PGM::readPGM: Too many characters for parameter MaxVal"},
    {"MaxVal65536", "P5 1 1 65536\n\x01", "PGM::readPGM: MaxVal is not less than 65536"},
    {"HeightRangeBeforeMaxValRange", "P5 1 65536 65536\n",
     "PGM::readPGM: Height is not less than 65536"},
    {"MaxVal1", "P5 1 1 1\n\x01",
     "PGM::readPGM: MaxVal not equal to 255 is currently not supported"},
    {"MaxVal256", "P5 1 1 256\n\x01",
     "PGM::readPGM: MaxVal not equal to 255 is currently not supported"},
    {"MaxVal65535", "P5 1 1 65535\n\x01\x01",
     "PGM::readPGM: MaxVal not equal to 255 is currently not supported"},

    // Samples and what follows them.
    {"NoSamples", "P5 2 2 255\n", "PGM::readPGM: Could not read all samples"},
    // More than 2^31 samples: a count formed in 32 bits would wrap and fail the allocation.
    {"NoSamplesPast2To31", "P5 65535 32769 255\n", "PGM::readPGM: Could not read all samples"},
    {"OneSampleShort", "P5 2 2 255\nabc", "PGM::readPGM: Could not read all samples"},
    {"TrailingLineFeed", "P5 2 2 255\nabcd\n",
     "PGM::readPGM: File contain additional data after image samples"},
    {"SecondLineFeedIsASample", "P5 2 2 255\n\nabcd",
     "PGM::readPGM: File contain additional data after image samples"},
    // Headers that end just within, and go on past, what is first read of a file on disk.
    {"HeaderWithinTheFirstRead", "P5" + repeat(' ', SampleBuffer::kHeaderRead - 11) + "2 1 255\nab",
     nullptr, 2, 1},
    {"HeaderLongerThanTheFirstRead",
     "P5" + repeat(' ', SampleBuffer::kHeaderRead + 5) + "2 1 255\nab", nullptr, 2, 1},
    {"HeaderLongerThanAPiece", "P5" + repeat(' ', SampleBuffer::kPiece + 5) + "2 1 255\nab",
     nullptr, 2, 1},
    {"SamplesPastTheFirstPiece", "P5 65535 3 255\n" + repeat('\x05', 3 * 65535), nullptr, 65535, 3},
};

// The ways a file reaches the reader: a regular file, mapped; the same file copied, asked for or
// because it is small; and a FIFO, which only a stream can read. Each must give the same record
// or the same message.
enum class Path { mapped, copied, small, fifo };

const char* readThrough(Path path, const TempDir& dir, const std::string& bytes,
                        std::unique_ptr<PGM>& image) {
  if (path != Path::fifo) {
    const std::string file = dir.write("image.pgm", bytes);
    return PGM::readPGM(image, file.c_str(),
                        path == Path::mapped   ? PGMReading::mapRegularFiles
                        : path == Path::copied ? PGMReading::copy
                                               : PGMReading::mapLargeFiles);
  }
  test_support::Fifo fifo(dir, "image.fifo");
  fifo.feed(bytes);
  return PGM::readPGM(image, fifo.path().c_str());
}

class ReaderTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderTable, GivesRecordOrExactMessageOnEveryPath) {
  const ReaderCase& c = GetParam();
  for (const Path path : {Path::mapped, Path::copied, Path::small, Path::fifo}) {
    SCOPED_TRACE(path == Path::mapped   ? "mapped"
                 : path == Path::copied ? "copied"
                 : path == Path::small  ? "small, under mapLargeFiles"
                                        : "fifo");
    TempDir dir;
    std::unique_ptr<PGM> image;
    const char* message = readThrough(path, dir, c.bytes, image);

    if (c.message != nullptr) {
      ASSERT_NE(message, nullptr) << "expected: " << c.message;
      EXPECT_STREQ(message, c.message);
      continue;
    }
    ASSERT_EQ(message, nullptr) << message;
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->samples.isFileMapping(), path == Path::mapped);
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    const std::size_t count = image->sampleCount();
    ASSERT_EQ(image->samples.size(), count);
    ASSERT_LE(count, c.bytes.size());
    const std::string samples(reinterpret_cast<const char*>(image->samples.get()), count);
    EXPECT_EQ(samples, c.bytes.substr(c.bytes.size() - count));
  }
}

// The same files evicted from the page cache and read as the tool reads them: a file on disk
// keeps its samples there, read piece by piece; the same record or the same message.
TEST_P(ReaderTable, GivesTheSameRecordOrMessageFromDisk) {
  const ReaderCase& c = GetParam();
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  TempDir dir;
  const std::string file = dir.write("image.pgm", c.bytes);
  if (!test_support::evict(file)) {
    GTEST_SKIP() << test_support::kCannotEvict;
  }
  std::unique_ptr<PGM> image;
  const char* message = PGM::readPGM(image, file.c_str(), PGMReading::mapResidentFiles);
  if (c.message != nullptr) {
    ASSERT_NE(message, nullptr) << "expected: " << c.message;
    EXPECT_STREQ(message, c.message);
    return;
  }
  ASSERT_EQ(message, nullptr) << message;
  ASSERT_NE(image, nullptr);
  // Read in place unless its header runs past the first read: the stream path reads that.
  const bool longHeader = c.bytes.size() - image->sampleCount() >= SampleBuffer::kHeaderRead;
  EXPECT_EQ(image->samples.isOnDisk(), !longHeader);
  EXPECT_EQ(image->width, c.width);
  EXPECT_EQ(image->height, c.height);
  const std::size_t count = image->sampleCount();
  ASSERT_EQ(image->samples.size(), count);
  std::string samples;
  for (std::size_t at = 0; at < count; at += SampleBuffer::kPiece) {
    const std::size_t length = std::min(SampleBuffer::kPiece, count - at);
    const std::uint8_t* piece = image->samples.samplesAt(at, length);
    ASSERT_NE(piece, nullptr) << "at " << at;
    samples.append(reinterpret_cast<const char*>(piece), length);
  }
  EXPECT_EQ(samples, c.bytes.substr(c.bytes.size() - count));
}

INSTANTIATE_TEST_SUITE_P(Files, ReaderTable, testing::ValuesIn(kReaderCases),
                         [](const testing::TestParamInfo<ReaderCase>& info) {
                           return std::string(info.param.name);
                         });

// mapLargeFiles maps a regular file from SampleBuffer::kMappedFrom bytes on, header included,
// and reads a shorter one into memory; the other ways read every size as they always do.
TEST(Reader, WhichFilesAreMappedFollowsTheWayAndTheFilesLength) {
  const auto fileOf = [](std::size_t length) {
    // Spaces after the magic number make up the length exactly.
    const std::string fields = "2048 2047 255\n";
    const std::size_t samples = std::size_t{2048} * 2047;
    return "P5" + std::string(length - 2 - fields.size() - samples, ' ') + fields +
           std::string(samples, '\x07');
  };
  struct Case {
    PGMReading reading;
    std::size_t length;
    bool mapped;
  } const cases[] = {
      {PGMReading::mapLargeFiles, SampleBuffer::kMappedFrom - 1, false},
      {PGMReading::mapLargeFiles, SampleBuffer::kMappedFrom, true},
      {PGMReading::mapRegularFiles, SampleBuffer::kMappedFrom - 1, true},
      {PGMReading::copy, SampleBuffer::kMappedFrom, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("way " + std::to_string(static_cast<int>(c.reading)) + ", " +
                 std::to_string(c.length) + " bytes");
    TempDir dir;
    const std::string file = dir.write("image.pgm", fileOf(c.length));
    std::unique_ptr<PGM> image;
    ASSERT_EQ(PGM::readPGM(image, file.c_str(), c.reading), nullptr);
    EXPECT_EQ(image->samples.isFileMapping(), c.mapped);
    EXPECT_EQ(image->samples.get()[image->sampleCount() - 1], 7);
  }
}

// kAll lists exactly the messages the reader can return: those the table reaches, and the five
// that take a slot, a null name, a missing file, no memory or a failing close (tested elsewhere).
TEST(Reader, MessageListHoldsEveryMessageOnce) {
  std::set<std::string> reachable = {
      pgm_messages::kNonZeroSlot, pgm_messages::kZeroFilename, pgm_messages::kCouldNotOpen,
      pgm_messages::kCouldNotCreateBuffer, pgm_messages::kCouldNotClose};
  for (const ReaderCase& c : kReaderCases) {
    if (c.message != nullptr) {
      reachable.insert(c.message);
    }
  }
  const std::vector<std::string> listed(std::begin(pgm_messages::kAll),
                                        std::end(pgm_messages::kAll));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), reachable);
}

TEST(Reader, SlotIsCheckedBeforeFilename) {
  std::unique_ptr<PGM> image(new PGM);
  EXPECT_STREQ(PGM::readPGM(image, nullptr),
               "PGM::readPGM: Non-zero pointer specified for PGM object");
  EXPECT_EQ(image->width, 0);  // the caller's record is left alone
}

TEST(Reader, NullFilename) {
  std::unique_ptr<PGM> image;
  EXPECT_STREQ(PGM::readPGM(image, nullptr), "PGM::readPGM: Zero pointer specified for filename");
  EXPECT_EQ(image, nullptr);
}

TEST(Reader, MissingFile) {
  TempDir dir;
  std::unique_ptr<PGM> image;
  EXPECT_STREQ(PGM::readPGM(image, (dir.path() / "absent.pgm").string().c_str()),
               "PGM::readPGM: Could not open file");
  EXPECT_EQ(image, nullptr);
}

TEST(Reader, SlotHoldsRecordOnlyOnceAllocated) {
  TempDir dir;
  std::unique_ptr<PGM> rejected;
  EXPECT_NE(PGM::readPGM(rejected, dir.write("bad.pgm", "P5 2 2 256\nabcd").c_str()), nullptr);
  EXPECT_EQ(rejected, nullptr);

  // A short raster fails after allocation: the partly filled record belongs to the caller.
  std::unique_ptr<PGM> shortRaster;
  EXPECT_STREQ(PGM::readPGM(shortRaster, dir.write("short.pgm", "P5 2 2 255\nab").c_str()),
               "PGM::readPGM: Could not read all samples");
  ASSERT_NE(shortRaster, nullptr);
  EXPECT_EQ(shortRaster->width, 2);
}

// What the slot holds after a failed read. Before the record is allocated (a name that cannot
// be opened, a header refused, no memory) the slot stays null; from the samples on (too few of
// them, or bytes after them) it holds the record, sized by the header and holding the samples
// that were read. Both for every failing file of the table, on every path.
TEST(Reader, SlotAfterEveryFailureOfTheTable) {
  for (const ReaderCase& c : kReaderCases) {
    if (c.message == nullptr) {
      continue;
    }
    const bool fromTheSamplesOn = std::strcmp(c.message, pgm_messages::kCouldNotReadSamples) == 0 ||
                                  std::strcmp(c.message, pgm_messages::kTrailingData) == 0;
    for (const Path path : {Path::mapped, Path::copied, Path::fifo}) {
      SCOPED_TRACE(std::string(c.name) + (path == Path::mapped   ? ", mapped"
                                          : path == Path::copied ? ", copied"
                                                                 : ", fifo"));
      TempDir dir;
      std::unique_ptr<PGM> image;
      ASSERT_STREQ(readThrough(path, dir, c.bytes, image), c.message);
      if (!fromTheSamplesOn) {
        EXPECT_EQ(image, nullptr);
        continue;
      }
      ASSERT_NE(image, nullptr);
      const std::size_t header = c.bytes.find('\n') + 1;  // every such case ends it so
      unsigned width = 0, height = 0;
      ASSERT_EQ(std::sscanf(c.bytes.c_str(), "P5 %u %u", &width, &height), 2);
      EXPECT_EQ(image->width, static_cast<int>(width));
      EXPECT_EQ(image->height, static_cast<int>(height));
      ASSERT_EQ(image->samples.size(), image->sampleCount());
      const std::string read = c.bytes.substr(header, image->sampleCount());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->samples.get()), read.size()),
                read);
    }
  }
}

// The same for the failures the table cannot give: the slot stays null before allocation, and
// a slot that was not empty keeps the caller's own record.
TEST(Reader, SlotAfterFailuresBeforeTheFile) {
  TempDir dir;
  std::unique_ptr<PGM> image;
  EXPECT_STREQ(PGM::readPGM(image, nullptr), pgm_messages::kZeroFilename);
  EXPECT_EQ(image, nullptr);
  EXPECT_STREQ(PGM::readPGM(image, (dir.path() / "absent").string().c_str()),
               pgm_messages::kCouldNotOpen);
  EXPECT_EQ(image, nullptr);
  EXPECT_STREQ(PGM::readPGM(image, dir.path().string().c_str()), pgm_messages::kCouldNotReadMagic);
  EXPECT_EQ(image, nullptr);

  PGM* const own = new PGM;
  std::unique_ptr<PGM> taken(own);
  EXPECT_STREQ(PGM::readPGM(taken, dir.write("good.pgm", pgmFile(1, 1, "a")).c_str()),
               pgm_messages::kNonZeroSlot);
  EXPECT_EQ(taken.get(), own);
}

TEST(Reader, StopsAtFirstTrailingByteOfEndlessStream) {
  TempDir dir;
  test_support::Fifo fifo(dir, "endless");
  fifo.feed(pgmFile(2, 2, "abcd"), true);
  std::unique_ptr<PGM> image;
  EXPECT_STREQ(PGM::readPGM(image, fifo.path().c_str()),
               "PGM::readPGM: File contain additional data after image samples");
}

// A sparse file of `length` bytes that begins with `header`, read in a child process; under a
// 1 GiB address-space limit, which binds only the child, with `limited`.
std::string readSparseInAChild(const std::string& header, std::uint64_t length, bool limited) {
  TempDir dir;
  const std::string file = dir.write("large.pgm", header);
  std::error_code error;
  std::filesystem::resize_file(file, length, error);
  if (error) {
    return "resize failed";
  }
#if defined(_WIN32)
  if (limited) {
    return "(needs setrlimit)";
  }
  std::unique_ptr<PGM> image;
  const char* message = PGM::readPGM(image, file.c_str());
  return message != nullptr ? message : "(success)";
#else
  return test_support::messageFromChild([&] {
    const rlimit limit{1ul << 30, 1ul << 30};
    if (limited) {
      setrlimit(RLIMIT_AS, &limit);
    }
    std::unique_ptr<PGM> image;
    return PGM::readPGM(image, file.c_str());
  });
#endif
}

// The buffer for 65535 x 65535 samples cannot fit in a 1 GiB address space, nor can the whole
// file be mapped there. The file holds all its samples: nothing but the memory is missing.
TEST(Reader, AllocationFailureBecomesMessage) {
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "the address-space limit binds the emulator, not the emulated program";
  }
  if (test_support::kOnWindows) {
    GTEST_SKIP() << "needs setrlimit";
  }
  EXPECT_EQ(readSparseInAChild("P5 65535 65535 255\n", 19 + std::uint64_t{65535} * 65535, true),
            "PGM::readPGM: Could not create image buffer");
}

// Files of 2 GiB and more give the messages their bytes earn, on 32 bits too, where opening
// them needs 64-bit file offsets and the address space is as tight as the limit here. On 32 bits
// no process holds 65535 x 65535 samples, and a file too short for them is a short read, as it
// is on 64 bits where the memory can be had; on 64 bits the limit refuses the memory first.
TEST(Reader, FilesOf2GiBAndMoreGiveTheirOwnMessages) {
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
  }
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "the address-space limit binds the emulator, not the emulated program";
  }
  const std::uint64_t past2GiB = (std::uint64_t{1} << 31) + 19;
  struct Case {
    const char* header;
    std::uint64_t length;
    bool limited;
    const char* message;
  } const cases[] = {
      {"P5 65535 65535 255\n", past2GiB, true,
       sizeof(std::size_t) < 8 ? "PGM::readPGM: Could not read all samples"
                               : "PGM::readPGM: Could not create image buffer"},
      {"P5 1 1 255\n", past2GiB, true,
       "PGM::readPGM: File contain additional data after image samples"},
      // 65535 x 32769 samples, more than 2^31, mapped where the address space has room.
      {"P5 65535 32769 255\n", 19 + std::uint64_t{65535} * 32769, false, "(success)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + std::to_string(c.length) + " bytes");
    if (test_support::kOnWindows && c.limited) {
      continue;  // no address-space limit; the unlimited case still reads past 2 GiB
    }
    EXPECT_EQ(readSparseInAChild(c.header, c.length, c.limited), c.message);
  }
}

}  // namespace
