/*
 * Tests the reading, scoring and reporting of video sequences at two levels: library calls made in
 * this process, and the psnr-video program run as a child. The library tests build byte strings,
 * pass them to a reader as a file or through a pipe, and compare the message and the frame count.
 * The program tests write generated sequences to a temporary directory, run the tool directly,
 * from a shell or under a call tracer, and check its exit status, records and error text. Many
 * cases run with one job and again with several, because the two reach the samples by different
 * paths and must still agree. Tests that need tracing, a POSIX shell or /dev/full skip themselves,
 * or leave that part out, where it is lacking.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "PGMMessages.h"
#include "Sequence.h"
#include "frameRecords.h"
#include "sumSquaredDifferences.h"
#include "testSupport.h"
#include "video.h"
#include "videoMessages.h"

namespace {

namespace msg = video_messages;
using test_support::TempDir;

// Ends with the newline that closes the header line, so a case can append frames, a faulty FRAME
// line or nothing at all directly.
const std::string kHeader = "YUV4MPEG2 W4 H2 F25:1 Ip A1:1 C444\n";
constexpr std::size_t kFrame = 4 * 2 * 3;  // the 4:4:4 4 x 2 frame of kHeader

// The count covers the samples alone, not the 6 bytes of the FRAME line. Passing kFrame - 1
// therefore gives a well-formed FRAME line followed by 23 of the 24 bytes, which is how a cut
// frame is made.
std::string frame(char fill, std::size_t bytes = kFrame) {
  return "FRAME\n" + std::string(bytes, fill);
}

// One input with its expected outcome. readAll uses the bytes and nothing else; the caller
// compares the message and the frame count, so tests that check those themselves pass placeholders
// such as null and 0.
struct ReadCase {
  const char* name;
  std::string bytes;
  const char* message;   // null: read to a clean end
  std::uint64_t frames;  // read before the message or the end
};

// Opens the bytes as a file (positioned reads) or, with `fifo`, as a pipe fed by it (a stream's
// reads; the caller keeps it until the reader is closed), and reads frames until the end or a
// message.
const char* readAll(const TempDir& dir, const ReadCase& c, SequenceReader& reader,
                    const FrameShape* raw = nullptr,
                    std::optional<test_support::Fifo>* fifo = nullptr) {
  // Either branch must leave the path of something that can be opened. The plain file has the same
  // name on every call and is overwritten, which works because no test goes on reading an earlier
  // reader after a later call.
  std::string path;
  if (fifo == nullptr) {
    path = dir.write("in", c.bytes);
  } else {
    static int fifos = 0;  // each a name of its own: a caller may hold several
    // emplace destroys a pipe already held in the optional before it makes the new one, so a
    // caller that needs several alive at once must pass a different optional for each.
    fifo->emplace(dir, "in" + std::to_string(++fifos) + ".fifo");
    (*fifo)->feed(c.bytes);
    path = (*fifo)->path();
  }
  // A fault in the signature or the header can end the run here, before any frame is begun, and
  // the frame count expected with it is then 0.
  if (const char* error = reader.open(path.c_str(), raw)) {
    return error;
  }
  std::vector<std::uint8_t> samples;
  // Each turn takes one frame in two steps, beginFrame for what precedes the samples and
  // readSamples for the samples themselves. A caller has to keep that order, as the second step
  // fills a buffer sized from the shape.
  for (;;) {
    bool ended = false;
    // One return serves both outcomes: at a clean end the error is null, which is what a ReadCase
    // with a null message expects.
    if (const char* error = reader.beginFrame(ended); error != nullptr || ended) {
      return error;
    }
    // Sized after beginFrame and not before the loop, because the shape of a PGM stream is known
    // with its first image. For kHeader this is 24 bytes.
    samples.resize(static_cast<std::size_t>(reader.shape().frameBytes()));
    // A frame that fails here must not be counted: the case "frame cut short" has one whole frame
    // and 23 bytes of a second, and expects frames() to be 1.
    if (const char* error = reader.readSamples(samples.data())) {
      return error;
    }
  }
}

// Runs a table of inputs twice, as a file and as a pipe, so that both ways of reading must give
// the same message and count. A new fault needs one row, and gets both runs.
TEST(SequenceReader, GivesOneMessagePerFault) {
  // Longer than the 4096 bytes allowed to a header line or to a frame's parameters, so it passes
  // either limit wherever it is put.
  const std::string longField(5000, 'x');
  // The 13 subtracted in the two limit rows is the length of " W4 H2 C444 X", the part of the line
  // after the signature. 4096 - 13 letters fill the limit exactly, and one more passes it. Note
  // the two outcomes after a good frame: "FRA" is still the start of a FRAME line, so the sequence
  // counts as cut short, while "xyz" cannot become one and is reported as no FRAME line.
  const ReadCase cases[] = {
      {"empty", "", msg::kEmpty, 0},
      {"no signature", "GIF89a", msg::kUnknownKind, 0},
      {"one byte", "Y", msg::kUnknownKind, 0},
      {"signature cut", "YUV4MPE", msg::kUnknownKind, 0},
      {"signature glued", "YUV4MPEG2X W4 H2\n", msg::kUnknownKind, 0},
      {"header cut short", "YUV4MPEG2 W4 H2", msg::kHeaderCutShort, 0},
      {"header never ends", "YUV4MPEG2 W4 H2 X" + longField + "\n", msg::kHeaderNeverEnds, 0},
      // After the signature a header line holds 4096 bytes, a frame's parameters 4096 too.
      {"header of 4096 bytes", "YUV4MPEG2 W4 H2 C444 X" + std::string(4096 - 13, 'x') + "\n",
       nullptr, 0},
      {"header of 4097 bytes", "YUV4MPEG2 W4 H2 C444 X" + std::string(4097 - 13, 'x') + "\n",
       msg::kHeaderNeverEnds, 0},
      {"frame parameters of 4096 bytes",
       kHeader + "FRAME " + std::string(4096, 'x') + "\n" + std::string(kFrame, 'a'), nullptr, 1},
      {"frame parameters of 4097 bytes",
       kHeader + "FRAME " + std::string(4097, 'x') + "\n" + std::string(kFrame, 'a'),
       msg::kFrameHeaderNeverEnds, 0},
      {"no fields", "YUV4MPEG2\n", msg::kNoWidth, 0},
      {"no width", "YUV4MPEG2 H2\n", msg::kNoWidth, 0},
      {"no height", "YUV4MPEG2 W4\n", msg::kNoHeight, 0},
      {"width zero", "YUV4MPEG2 W0 H2\n", msg::kBadWidth, 0},
      {"width leading zero", "YUV4MPEG2 W04 H2\n", msg::kBadWidth, 0},
      {"width too large", "YUV4MPEG2 W65536 H2\n", msg::kBadWidth, 0},
      {"width empty", "YUV4MPEG2 W H2\n", msg::kBadWidth, 0},
      {"width not digits", "YUV4MPEG2 W4x H2\n", msg::kBadWidth, 0},
      {"height zero", "YUV4MPEG2 W4 H0\n", msg::kBadHeight, 0},
      {"height huge", "YUV4MPEG2 W4 H99999999999999999999999\n", msg::kBadHeight, 0},
      {"rate without colon", "YUV4MPEG2 W4 H2 F25\n", msg::kBadFrameRate, 0},
      {"rate zero", "YUV4MPEG2 W4 H2 F25:0\n", msg::kBadFrameRate, 0},
      {"rate below 2^32", "YUV4MPEG2 W4 H2 F4294967295:4294967295\n", nullptr, 0},
      {"rate of 2^32", "YUV4MPEG2 W4 H2 F4294967296:1\n", msg::kBadFrameRate, 0},
      {"rate over 2^32", "YUV4MPEG2 W4 H2 F1:4294967296\n", msg::kBadFrameRate, 0},
      {"rate 0:0", "YUV4MPEG2 W4 H2 F0:0\n", msg::kBadFrameRate, 0},
      {"aspect 0:1", "YUV4MPEG2 W4 H2 A0:1\n", msg::kBadAspect, 0},
      {"width 65535", "YUV4MPEG2 W65535 H2\n", nullptr, 0},
      {"interlacing t", "YUV4MPEG2 W4 H2 It\n", nullptr, 0},
      {"interlacing b", "YUV4MPEG2 W4 H2 Ib\n", nullptr, 0},
      {"interlacing m", "YUV4MPEG2 W4 H2 Im\n", nullptr, 0},
      {"aspect without colon", "YUV4MPEG2 W4 H2 A1\n", msg::kBadAspect, 0},
      {"interlacing unknown", "YUV4MPEG2 W4 H2 Ix\n", msg::kBadInterlacing, 0},
      {"interlacing long", "YUV4MPEG2 W4 H2 Ipp\n", msg::kBadInterlacing, 0},
      {"colourspace unknown", "YUV4MPEG2 W4 H2 C411\n", msg::kUnknownColourspace, 0},
      {"field twice", "YUV4MPEG2 W4 W4 H2\n", msg::kRepeatedField, 0},
      {"two spaces", "YUV4MPEG2 W4  H2\n", msg::kEmptyField, 0},
      {"space last", "YUV4MPEG2 W4 H2 \n", msg::kEmptyField, 0},
      {"unknown tag", "YUV4MPEG2 W4 H2 Q1\n", msg::kUnknownTag, 0},
      {"no frames", kHeader, nullptr, 0},
      {"two frames", kHeader + frame('a') + frame('b'), nullptr, 2},
      {"extensions and unknown aspect", "YUV4MPEG2 W4 H2 A0:0 XYSCSS=444 X C444\n" + frame('a'),
       nullptr, 1},
      {"frame parameters", kHeader + "FRAME Ixyz\n" + std::string(kFrame, 'a'), nullptr, 1},
      {"no FRAME", kHeader + "FRAMX\n" + std::string(kFrame, 'a'), msg::kNoFrameLine, 0},
      {"FRAME glued", kHeader + "FRAMEX" + std::string(kFrame, 'a'), msg::kNoFrameLine, 0},
      {"garbage after the last frame", kHeader + frame('a') + "xyz", msg::kNoFrameLine, 1},
      {"FRAME cut", kHeader + frame('a') + "FRA", msg::kFrameCutShort, 1},
      {"FRAME then the end", kHeader + "FRAME", msg::kFrameCutShort, 0},
      {"frame parameters cut", kHeader + "FRAME Ixy", msg::kFrameCutShort, 0},
      {"frame header never ends", kHeader + "FRAME " + longField, msg::kFrameHeaderNeverEnds, 0},
      {"frame cut short", kHeader + frame('a') + frame('b', kFrame - 1), msg::kFrameCutShort, 1},
      {"PGM stream",
       test_support::pgmFile(4, 2, "abcdefgh") + test_support::pgmFile(4, 2, "ijklmnop"), nullptr,
       2},
      {"PGM size changes",
       test_support::pgmFile(4, 2, "abcdefgh") + test_support::pgmFile(2, 4, "abcdefgh"),
       msg::kPGMSizeChanged, 1},
      {"PGM image cut", test_support::pgmFile(4, 2, "abcdefgh") + "P5 4 2 255\nabc",
       msg::kFrameCutShort, 1},
      {"PGM then another format", test_support::pgmFile(4, 2, "abcdefgh") + "P6 4 2 255\n",
       pgm_messages::kWrongMagic, 1},
      {"PGM MaxVal", "P5 4 2 65535\n", pgm_messages::kUnsupportedMaxVal, 0},
      {"PGM header cut", test_support::pgmFile(4, 2, "abcdefgh") + "P5 4",
       pgm_messages::kWidth.couldNotCompletelyRead, 1},
  };
  TempDir dir;
  for (const bool piped : {false, true}) {
    for (const ReadCase& c : cases) {
      // The name reaches the failure output alone. The suffix tells which of the two runs of a row
      // went wrong.
      const std::string name = std::string(c.name) + (piped ? " (pipe)" : "");
      // Declared before the reader so that it is destroyed after it: locals go in reverse order,
      // and the pipe has to outlast the reader that has it open.
      std::optional<test_support::Fifo> fifo;
      SequenceReader reader;
      const char* error = readAll(dir, c, reader, nullptr, piped ? &fifo : nullptr);
      // EXPECT_STREQ accepts two null pointers as equal and a null against a text as different, so
      // rows with and without a message share this one check.
      EXPECT_STREQ(error, c.message) << name;
      EXPECT_EQ(reader.frames(), c.frames) << name;
      // Closing must succeed after a fault as well as after a clean end; a reader that kept its
      // read error and reported it again on closing would fail here.
      EXPECT_EQ(reader.close(), nullptr) << name;
    }
  }
}

TEST(SequenceReader, AReadThatFailsIsNotAnEnd) {
  // A directory opens, and its reading fails (on Windows too): as the kinds are told apart, and
  // as raw frames begin.
  TempDir dir;
  // The temporary directory itself is the input, so nothing has to be written.
  const std::string path = dir.path().string();
  FrameShape shape;
  ASSERT_EQ(parseRawFormat("4x2:gray", shape), nullptr);
  // Null lets the reader find the kind from the first bytes; a shape makes it take the bytes as
  // raw frames. These are the two starting paths on which the failed read must be noticed.
  const FrameShape* const kinds[] = {nullptr, &shape};
  for (const FrameShape* raw : kinds) {
    SequenceReader reader;
    const char* error = reader.open(path.c_str(), raw);
    // The failure may surface while opening or when the first frame is begun, and the test accepts
    // either. What it rules out is a failed read that passes for an empty but valid sequence.
    if (error == nullptr) {
      // Starts as true so that the check below proves beginFrame cleared it; starting from false,
      // a function that left it untouched would pass too.
      bool ended = true;
      error = reader.beginFrame(ended);
      EXPECT_FALSE(ended);
    }
    EXPECT_STREQ(error, msg::kCouldNotRead) << (raw != nullptr ? "raw" : "told apart");
    reader.close();  // which msvcrt refuses for a directory, after its failed read
  }
}

TEST(SequenceReader, NamesTheUnknownColourspace) {
  TempDir dir;
  SequenceReader reader;
  EXPECT_STREQ(readAll(dir, {"", "YUV4MPEG2 W4 H2 C420p11\n", nullptr, 0}, reader),
               msg::kUnknownColourspace);
  // The detail is the field's value without its C tag, which lets a caller append it to the fixed
  // message.
  EXPECT_EQ(reader.detail(), "420p11");
  // At most its first 32 bytes.
  SequenceReader longer;
  const std::string name = "0123456789abcdefghijklmnopqrstuvwxyz";
  EXPECT_STREQ(readAll(dir, {"", "YUV4MPEG2 W4 H2 C" + name + "\n", nullptr, 0}, longer),
               msg::kUnknownColourspace);
  // The name has 36 characters, so the last four, "wxyz", are dropped. The bound keeps a long
  // field from an input out of the error line.
  EXPECT_EQ(longer.detail(), name.substr(0, 32));
}

// Both sides of the 5 x 3 frame are odd, so the rounding of the chroma planes shows: halves
// rounded up give 3 x 2 = 6 samples at 4:2:0, rounded down they would give 2 x 1 = 2.
TEST(SequenceReader, ReadsEveryColourspaceAtItsShape) {
  struct Case {
    const char* colourspace;
    Chroma chroma;
    unsigned bits;
    std::uint64_t frameBytes;  // of a 5 x 3 frame: chroma planes round up
  };
  // Samples of a 5 x 3 frame: Y 15, and U and V 3 x 2 at 4:2:0, 3 x 3 at 4:2:2, 5 x 3 at 4:4:4.
  constexpr std::uint64_t k420 = 15 + 2 * 6, k422 = 15 + 2 * 9, k444 = 15 * 3;
  // The empty name stands for a header with no C field at all, which is read as 8-bit 4:2:0.
  // Depths above 8 take two bytes a sample, hence the factor 2: 27 samples at 4:2:0 make 54 bytes.
  const Case cases[] = {
      {"", Chroma::c420, 8, k420},
      {"mono", Chroma::mono, 8, 15},
      {"mono9", Chroma::mono, 9, 30},
      {"mono10", Chroma::mono, 10, 30},
      {"mono12", Chroma::mono, 12, 30},
      {"mono14", Chroma::mono, 14, 30},
      {"mono16", Chroma::mono, 16, 30},
      {"420", Chroma::c420, 8, k420},
      {"420jpeg", Chroma::c420, 8, k420},
      {"420mpeg2", Chroma::c420, 8, k420},
      {"420paldv", Chroma::c420, 8, k420},
      {"422", Chroma::c422, 8, k422},
      {"444", Chroma::c444, 8, k444},
      {"420p9", Chroma::c420, 9, 2 * k420},
      {"422p9", Chroma::c422, 9, 2 * k422},
      {"444p9", Chroma::c444, 9, 2 * k444},
      {"420p10", Chroma::c420, 10, 2 * k420},
      {"422p10", Chroma::c422, 10, 2 * k422},
      {"444p10", Chroma::c444, 10, 2 * k444},
      {"420p12", Chroma::c420, 12, 2 * k420},
      {"422p12", Chroma::c422, 12, 2 * k422},
      {"444p12", Chroma::c444, 12, 2 * k444},
      {"420p14", Chroma::c420, 14, 2 * k420},
      {"422p14", Chroma::c422, 14, 2 * k422},
      {"444p14", Chroma::c444, 14, 2 * k444},
      {"420p16", Chroma::c420, 16, 2 * k420},
      {"422p16", Chroma::c422, 16, 2 * k422},
      {"444p16", Chroma::c444, 16, 2 * k444},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // For the empty name the whole field is left out, tag and space included; a bare " C" would be
    // a field with an empty value, which is a different input.
    const std::string field = *c.colourspace != '\0' ? std::string(" C") + c.colourspace : "";
    // The file holds exactly one frame of the expected size. A reader that took too small a shape
    // would meet leftover samples where a FRAME line is due, and one that took too large a shape
    // would find the frame cut short, so a wrong size fails in readAll already.
    const std::string bytes = "YUV4MPEG2 W5 H3" + field + "\n" + frame('a', c.frameBytes);
    SequenceReader reader;
    EXPECT_EQ(readAll(dir, {"", bytes, nullptr, 1}, reader), nullptr) << c.colourspace;
    EXPECT_EQ(reader.shape().chroma, c.chroma) << c.colourspace;
    EXPECT_EQ(reader.shape().bits, c.bits) << c.colourspace;
    EXPECT_EQ(reader.shape().frameBytes(), c.frameBytes) << c.colourspace;
    EXPECT_EQ(reader.frames(), 1u) << c.colourspace;
  }
}

TEST(SequenceReader, ReadsRawFramesOfTheGivenShape) {
  FrameShape shape;
  ASSERT_EQ(parseRawFormat("4x2:yuv420p10le", shape), nullptr);
  // 4 x 2 luma is 8 samples and each chroma plane 2 x 1 is 2, so 12 samples of two bytes: the 24
  // bytes a frame that the inputs below are multiples of.
  EXPECT_EQ(shape.frameBytes(), (8u + 2 * 2) * 2);
  TempDir dir;
  for (const bool piped : {false, true}) {
    // Three pipes, one for each reader in this turn, and declared ahead of the readers so that
    // they are destroyed after them.
    std::optional<test_support::Fifo> fifos[3];
    SequenceReader whole;
    // Raw input has no header or FRAME lines, so its frames are counted by size alone: 72 bytes
    // are three frames and a clean end.
    EXPECT_EQ(readAll(dir, {"", std::string(24 * 3, 'a'), nullptr, 0}, whole, &shape,
                      piped ? &fifos[0] : nullptr),
              nullptr);
    EXPECT_EQ(whole.frames(), 3u) << piped;
    SequenceReader cut;
    // 71 bytes are two frames and 23 bytes more. The remainder has to be reported as a cut frame
    // and not dropped, with the two whole ones still counted.
    EXPECT_STREQ(readAll(dir, {"", std::string(24 * 3 - 1, 'a'), nullptr, 0}, cut, &shape,
                         piped ? &fifos[1] : nullptr),
                 msg::kFrameCutShort);
    EXPECT_EQ(cut.frames(), 2u) << piped;
    SequenceReader empty;
    // With a shape given, an empty input is a sequence of no frames. The same bytes without a
    // shape are an error, kEmpty in the table of faults.
    EXPECT_EQ(readAll(dir, {"", "", nullptr, 0}, empty, &shape, piped ? &fifos[2] : nullptr),
              nullptr);
    EXPECT_EQ(empty.frames(), 0u) << piped;
  }
}

TEST(SequenceReader, GivesSixteenBitSamplesAsLittleEndianNumbers) {
  TempDir dir;
  // The sample's low byte 0x34 comes first in the file, then the high byte 0x12.
  const std::string path = dir.write("in", "YUV4MPEG2 W1 H1 Cmono16\nFRAME\n\x34\x12");
  SequenceReader reader;
  ASSERT_EQ(reader.open(path.c_str(), nullptr), nullptr);
  std::uint16_t sample = 0;
  bool ended = true;
  // The bytes go straight into a 16-bit variable, so what is checked is the number the host sees
  // afterwards, not the order of the bytes in a buffer.
  ASSERT_EQ(reader.readFrame(reinterpret_cast<std::uint8_t*>(&sample), ended), nullptr);
  EXPECT_FALSE(ended);
  EXPECT_EQ(sample, 0x1234);
}

// The extremes are taken in both orders, zeros against peaks and peaks against zeros, because a
// difference formed in an unsigned type would wrap in one order and not in the other.
TEST(SumSquaredDifferences16, IsExactAtTheExtremes) {
  // 65535^2 passes 2^31 and 2^32: the square and the sum are taken in 64 bits.
  const std::vector<std::uint16_t> zeros(1000, 0);
  const std::vector<std::uint16_t> peaks(1000, 65535);
  EXPECT_EQ(sumSquaredDifferences16(zeros.data(), peaks.data(), 1000),
            std::uint64_t{1000} * 65535 * 65535);
  EXPECT_EQ(sumSquaredDifferences16(peaks.data(), zeros.data(), 1000),
            std::uint64_t{1000} * 65535 * 65535);
  // Differences of 3, 1023 and 1 with mixed signs, so the squares are 9, 1046529 and 1.
  const std::uint16_t a[] = {1, 1023, 40000};
  const std::uint16_t b[] = {4, 0, 40001};
  EXPECT_EQ(sumSquaredDifferences16(a, b, 3), 9u + 1023u * 1023u + 1u);
  // A count of 0 gives 0 even though both pointers are valid, so a sum over no samples needs no
  // special case in its caller.
  EXPECT_EQ(sumSquaredDifferences16(a, b, 0), 0u);
}

TEST(RawFormat, TakesFfmpegsNamesAndRefusesOthers) {
  struct Case {
    const char* text;
    const char* message;
    Chroma chroma;
    unsigned bits;
  };
  // For a refused text the chroma and depth columns are fillers that nothing reads. The refusals
  // come in two kinds: a size that is missing, zero, incomplete or above 65535, and a pixel format
  // outside the accepted names, such as the big-endian one.
  const Case cases[] = {
      {"64x48:gray", nullptr, Chroma::mono, 8},
      {"64x48:gray10le", nullptr, Chroma::mono, 10},
      {"64x48:gray12le", nullptr, Chroma::mono, 12},
      {"64x48:gray16le", nullptr, Chroma::mono, 16},
      {"64x48:yuv420p", nullptr, Chroma::c420, 8},
      {"64x48:yuv422p", nullptr, Chroma::c422, 8},
      {"64x48:yuv444p", nullptr, Chroma::c444, 8},
      {"64x48:yuv420p10le", nullptr, Chroma::c420, 10},
      {"64x48:yuv422p10le", nullptr, Chroma::c422, 10},
      {"64x48:yuv444p10le", nullptr, Chroma::c444, 10},
      {"64x48:yuv420p12le", nullptr, Chroma::c420, 12},
      {"64x48:yuv422p12le", nullptr, Chroma::c422, 12},
      {"64x48:yuv444p12le", nullptr, Chroma::c444, 12},
      {"64x48:yuv420p16le", nullptr, Chroma::c420, 16},
      {"64x48:yuv422p16le", nullptr, Chroma::c422, 16},
      {"64x48:yuv444p16le", nullptr, Chroma::c444, 16},
      {"64x48:yuv420p10be", msg::kUnknownRawFormat, Chroma::c420, 8},
      {"64x48:rgb24", msg::kUnknownRawFormat, Chroma::c420, 8},
      {"64x48", msg::kBadRawSize, Chroma::c420, 8},
      {"64:yuv420p", msg::kBadRawSize, Chroma::c420, 8},
      {"0x48:yuv420p", msg::kBadRawSize, Chroma::c420, 8},
      {"64x65536:yuv420p", msg::kBadRawSize, Chroma::c420, 8},
      {"x48:yuv420p", msg::kBadRawSize, Chroma::c420, 8},
      {"64x:yuv420p", msg::kBadRawSize, Chroma::c420, 8},
  };
  for (const Case& c : cases) {
    FrameShape shape;
    EXPECT_STREQ(parseRawFormat(c.text, shape), c.message) << c.text;
    // The shape is looked at after an accepted text alone; what a refused one leaves in it is not
    // part of the contract tested here.
    if (c.message == nullptr) {
      EXPECT_EQ(shape.width, 64u) << c.text;
      EXPECT_EQ(shape.height, 48u) << c.text;
      EXPECT_EQ(shape.chroma, c.chroma) << c.text;
      EXPECT_EQ(shape.bits, c.bits) << c.text;
    }
  }
}

// Uses planes of unequal size, so that pooling by samples differs from averaging the planes'
// values. The whole frame has an SSE of 800 + 0 + 2 = 802 over 12 samples, and 10 log10(255^2 x 12
// / 802) is 29.8809, whereas the U plane's inf would swamp any average.
TEST(FrameRecords, PoolOverPlanesBySamplesAndPrintAsPsnrDoes) {
  FrameResult frame;
  frame.frame = 7;
  frame.planes = 3;
  frame.sse[0] = 800;
  frame.samples[0] = 8;
  frame.sse[1] = 0;
  frame.samples[1] = 2;
  frame.sse[2] = 2;
  frame.samples[2] = 2;
  std::string tsv;
  // The Y value follows from 255^2 x 8 / 800 = 650.25, which is 28.1308 dB. The U plane has no
  // difference and prints inf, since the ratio would divide by zero.
  appendFrameRecord(tsv, RecordFormat::tsv, frame, 255);
  EXPECT_EQ(tsv, "7\t28.1308\t800\t8\tinf\t0\t2\t48.1308\t2\t2\t29.8809\t802\t12\n");
  std::string json;
  // In JSON the PSNR values are strings while the sums are numbers: JSON has no literal for
  // infinity, so "inf" has to be quoted, and quoting the finite values too keeps the type of a key
  // the same from frame to frame.
  appendFrameRecord(json, RecordFormat::jsonl, frame, 1023);
  EXPECT_EQ(json,
            "{\"frame\":7,\"y_psnr\":\"40.1975\",\"y_sse\":800,\"y_samples\":8,\"u_psnr\":\"inf\","
            "\"u_sse\":0,\"u_samples\":2,\"v_psnr\":\"60.1975\",\"v_sse\":2,\"v_samples\":2,"
            "\"psnr\":\"41.9476\",\"sse\":802,\"samples\":12}\n");
  // The columns follow the number of planes, so a gray sequence has no u or v columns. The TSV
  // records have no header line, and the function gives an empty text for them instead of failing.
  EXPECT_EQ(frameRecordHeader(RecordFormat::csv, 1),
            "frame,y_psnr,y_sse,y_samples,psnr,sse,samples\n");
  EXPECT_EQ(frameRecordHeader(RecordFormat::tsv, 3), "");
}

TEST(FrameRecords, PeakScalesEveryValue) {
  // 10 log10(peak^2 N / SSE) for several peaks, the same digits as the exact formula.
  for (const std::uint32_t peak : {1u, 255u, 1020u, 1023u, 4095u, 65535u}) {
    FrameResult frame;
    frame.planes = 1;
    frame.sse[0] = 12345;
    frame.samples[0] = 1000;
    // The cast comes first so that the product is taken in double: 65535^2 x 1000 is far above
    // 2^32 and would wrap in 32-bit arithmetic.
    EXPECT_NEAR(framePSNR(frame, 0, peak), 10 * std::log10(double(peak) * peak * 1000 / 12345),
                1e-9)
        << peak;
  }
}

TEST(FrameRecords, SummaryPoolsExactlyAndNamesTheExtremes) {
  VideoSummary summary;
  summary.peak = 255;
  summary.planes = 1;
  // At 8 samples and a peak of 255 the three frames score 28.1308, 48.1308 and inf, one of each
  // kind the summary has to handle: the lowest, a finite one and an identical one.
  for (const auto& [number, sse] : {std::pair{1, 800}, std::pair{2, 8}, std::pair{3, 0}}) {
    FrameResult frame;
    frame.frame = static_cast<std::uint64_t>(number);
    frame.planes = 1;
    frame.sse[0] = static_cast<std::uint64_t>(sse);
    frame.samples[0] = 8;
    summary.add(frame);
  }
  // The mean takes the finite frames alone, (28.1308 + 48.1308) / 2 = 38.1308, while the pooled
  // value takes the identical frame's samples as well: 10 log10(255^2 x 24 / 808) = 32.8588. Each
  // extreme is followed by the number of its frame.
  EXPECT_EQ(videoSummaryText(RecordFormat::tsv, summary),
            "frames\t3\n"
            "y_mean\t38.1308\ny_pooled\t32.8588\ny_min\t28.1308\t1\ny_max\tinf\t3\n"
            "y_sse\t808\ny_samples\t24\n"
            "mean\t38.1308\npooled\t32.8588\nmin\t28.1308\t1\nmax\tinf\t3\n"
            "sse\t808\nsamples\t24\n");
  // Identical frames at 4:2:0 and a peak of 1023: no mean, each plane's extremes at frame 1,
  // the U plane's ties at frame 1 too.
  VideoSummary same;
  same.peak = 1023;
  same.planes = 3;
  // The fields left unset here, such as sse[0] and sse[2], count on FrameResult starting at zero;
  // the expected y_sse and v_sse of 0 depend on it.
  for (const std::uint64_t number : {1u, 2u}) {
    FrameResult frame;
    frame.frame = number;
    frame.planes = 3;
    frame.samples[0] = 4;
    frame.samples[1] = frame.samples[2] = 1;
    frame.sse[1] = number == 1 ? 0 : 1;  // U: inf, then 60.1975 at 1023
    same.add(frame);
  }
  // Y and V have no finite frame, so their mean lines are left out. U has one, frame 2, which is
  // its mean of 60.1975, and pools to 10 log10(1023^2 x 2 / 1) = 63.2078. Over all planes frame 2
  // has an SSE of 1 in 6 samples, 67.9790, and both frames together 1 in 12, 70.9893.
  EXPECT_EQ(videoSummaryText(RecordFormat::csv, same),
            "frames,2\n"
            "y_pooled,inf\ny_min,inf,1\ny_max,inf,1\ny_sse,0\ny_samples,8\n"
            "u_mean,60.1975\nu_pooled,63.2078\nu_min,60.1975,2\nu_max,inf,1\nu_sse,1\n"
            "u_samples,2\n"
            "v_pooled,inf\nv_min,inf,1\nv_max,inf,1\nv_sse,0\nv_samples,2\n"
            "mean,67.9790\npooled,70.9893\nmin,67.9790,2\nmax,inf,1\nsse,1\nsamples,12\n");
  // With no frames there is nothing to average or to take an extreme of. The text formats drop
  // those lines, while JSON keeps its keys and gives them null, so a consumer finds the same
  // overall keys in either case.
  const VideoSummary none;
  EXPECT_EQ(videoSummaryText(RecordFormat::tsv, none), "frames\t0\nsse\t0\nsamples\t0\n");
  EXPECT_EQ(videoSummaryText(RecordFormat::jsonl, none),
            "{\"frames\":0,\"mean\":null,\"pooled\":null,\"min\":null,\"max\":null,\"sse\":0,"
            "\"samples\":0}\n");
}

TEST(VideoExitStatus, EachStatusOutranksTheOnesAfterIt) {
  // Every error with every other outcome that may stand beside it: the error's status wins, a
  // frame count difference outranks the gate.
  struct Error {
    const char* error;
    int status;
  };
  // The statuses fall into three groups: 1 for output that could not be written, 2 for a request
  // the sequences cannot meet, 3 for faults of the sequences themselves, a failed close included.
  const Error errors[] = {{nullptr, 0},
                          {video_run_messages::kCouldNotWriteRecords, 1},
                          {video_run_messages::kCouldNotWriteSummary, 1},
                          {video_run_messages::kNoSuchPlane, 2},
                          {video_run_messages::kShapesDiffer, 3},
                          {msg::kFrameCutShort, 3},
                          {msg::kCouldNotClose, 3}};
  for (const Error& e : errors) {
    for (const bool countsDiffer : {false, true}) {
      for (const bool below : {false, true}) {
        VideoOutcome outcome;
        outcome.error = e.error;
        outcome.countsDiffer = countsDiffer;
        outcome.belowThreshold = below;
        // Written as a chain so that it states the precedence: an error first, then differing
        // frame counts (4), then the gate (5), then success. With no error, countsDiffer and below
        // both true give 4.
        const int expected = e.status != 0 ? e.status : countsDiffer ? 4 : below ? 5 : 0;
        EXPECT_EQ(videoExitStatus(outcome), expected)
            << (e.error != nullptr ? e.error : "none") << " " << countsDiffer << below;
      }
    }
  }
}

// ---- The program

std::string y4m(const std::string& colourspace, int frames, unsigned seed, int width = 6,
                int height = 4) {
  // The shape is used for one thing, the byte count of an 8-bit 4:2:0 frame, from which the size
  // for 10 bits follows by doubling. At the default 6 x 4 it is 24 + 2 x 6 = 36 bytes.
  FrameShape shape;
  {
    std::string raw = std::to_string(width) + "x" + std::to_string(height) + ":yuv420p";
    parseRawFormat(raw, shape);
  }
  std::string out = "YUV4MPEG2 W";
  out += std::to_string(width);
  out += " H";
  out += std::to_string(height);
  out += " F25:1 C";
  out += colourspace;
  out += '\n';
  std::size_t bytes = 0;
  if (colourspace == "mono") {
    bytes = static_cast<std::size_t>(width * height);
  } else if (colourspace == "444") {
    bytes = static_cast<std::size_t>(width * height * 3);
  } else if (colourspace == "420p10") {
    bytes = static_cast<std::size_t>(shape.frameBytes() * 2);
  } else {
    // Any name not handled above gets the size of 8-bit 4:2:0, so a caller that wants another
    // colourspace must add a branch first; otherwise the header and the frames would disagree.
    bytes = static_cast<std::size_t>(shape.frameBytes());
  }
  for (int f = 0; f < frames; ++f) {
    // The content depends on the seed, the frame number and the size alone. Two sequences made
    // with the same seed and shape therefore share their leading frames, which lets b3 and b5
    // below differ in length and nothing else.
    const std::vector<std::uint8_t> samples =
        test_support::randomBytes(bytes, seed * 100 + static_cast<unsigned>(f));
    out += "FRAME\n";
    // The odd bytes are the high ones, as samples are little-endian. Masked with 3 they leave at
    // most 3 x 256 + 255 = 1023, the largest 10-bit sample.
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // 10-bit samples: the high byte of each kept below 4.
      out += static_cast<char>(colourspace == "420p10" && i % 2 == 1 ? samples[i] & 3 : samples[i]);
    }
  }
  return out;
}

test_support::ProcessResult runVideo(const std::vector<std::string>& args) {
  return test_support::runProcess(PSNR_VIDEO_EXECUTABLE, args);
}

// Counts newlines and not pieces of text, so a record written without its closing newline is not
// counted.
std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(PsnrVideo, StatusesAndTheirOrder) {
  TempDir dir;
  const std::string a3 = dir.write("a3.y4m", y4m("420", 3, 1));
  const std::string b3 = dir.write("b3.y4m", y4m("420", 3, 2));
  const std::string b5 = dir.write("b5.y4m", y4m("420", 5, 2));
  const std::string c444 = dir.write("c444.y4m", y4m("444", 3, 2));
  const std::string wide = dir.write("wide.y4m", y4m("420", 3, 2, 8, 4));
  const std::string deep = dir.write("deep.y4m", y4m("420p10", 3, 2));
  const std::string mono = dir.write("mono.y4m", y4m("mono", 3, 2));
  // The header takes 27 bytes and a frame 6 + 36 = 42, so two frames end at byte 111. The cut at
  // 120 leaves the third one its FRAME line and 3 samples.
  const std::string cut = dir.write("cut.y4m", y4m("420", 3, 2).substr(0, 120));
  // PGM streams: their shape is known with their first image.
  const std::string pgm64 = dir.write("64.pgm", test_support::pgmFile(6, 4, std::string(24, 'a')));
  // 4 x 6 has the same 24 samples as 6 x 4, so a comparison of frame sizes in bytes would take the
  // two as equal; width and height have to be compared.
  const std::string pgm46 = dir.write("46.pgm", test_support::pgmFile(4, 6, std::string(24, 'a')));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::size_t records;
    std::string error;  // the start of standard error
  };
  // A row gives the arguments, the status, the number of records and the start of standard error.
  // Records already written stay when a later frame fails: a cut in frame 3 still gives 2. A Y4M
  // mono sequence and a PGM stream have the same shape and may be compared, so that row ends in
  // differing counts (3 against 1) and not in a difference of shape.
  const Case cases[] = {
      {{a3, a3}, 0, 3, "frames\t3"},
      {{a3, b3}, 0, 3, "frames\t3"},
      {{"--fail-below", "0", a3, b3}, 0, 3, "frames"},
      {{"--fail-below", "y:99", a3, b3},
       5,
       3,
       "ERROR: below --fail-below y:99: 3 frames (the first: frame 1), and the pooled value"},
      {{"--fail-below", "u:99", a3, a3}, 0, 3, "frames"},
      {{a3, b5},
       4,
       3,
       "ERROR: the sequences have different frame counts: test 3, reference 5 (the first 3 "
       "scored)"},
      {{b5, a3},
       4,
       3,
       "ERROR: the sequences have different frame counts: test 5, reference 3 (the first 3 "
       "scored)"},
      {{"--fail-below", "99", a3, b5}, 4, 3, "ERROR: the sequences have different frame counts"},
      {{a3, c444},
       3,
       0,
       "ERROR: the sequences differ in size, colourspace or depth: test 6x4 420 8-bit, reference "
       "6x4 444 8-bit"},
      {{a3, wide},
       3,
       0,
       "ERROR: the sequences differ in size, colourspace or depth: test 6x4 420 8-bit, reference "
       "8x4 420 8-bit"},
      {{deep, a3},
       3,
       0,
       "ERROR: the sequences differ in size, colourspace or depth: test 6x4 420 10-bit, reference "
       "6x4 420 8-bit"},
      {{pgm64, pgm46},
       3,
       0,
       "ERROR: the sequences differ in size, colourspace or depth: test 6x4 mono 8-bit, reference "
       "4x6 mono 8-bit\n"},
      {{pgm64, a3},
       3,
       0,
       "ERROR: the sequences differ in size, colourspace or depth: test 6x4 mono 8-bit, reference "
       "6x4 420 8-bit\n"},
      {{mono, pgm64},
       4,
       1,
       "ERROR: the sequences have different frame counts: test 3, reference 1"},
      {{a3, cut}, 3, 2, "ERROR: reference, frame 3: video: the last frame is cut short"},
      {{cut, b5}, 3, 2, "ERROR: test, frame 3: video: the last frame is cut short"},
      {{a3, dir.path().string() + "/missing"},
       3,
       0,
       "ERROR: reference: video: Could not open file"},
      {{"--fail-below", "u:1", mono, mono}, 2, 0, "ERROR: --fail-below names a plane"},
      {{"--peak", "0", a3, b3}, 2, 0, "ERROR: --peak takes"},
      {{"--peak", "65536", a3, b3}, 2, 0, "ERROR: --peak takes"},
      {{"--peak", "65535", a3, b3}, 0, 3, "frames\t3"},
      {{"--jobs", "1025", a3, b3}, 2, 0, "ERROR: --jobs takes"},
      {{"--fail-below", "y:", a3, b3}, 2, 0, "ERROR: --fail-below takes"},
      {{"--fail-below", "inf", a3, b3}, 2, 0, "ERROR: --fail-below takes"},
      {{"--fail-below", "all:nan", a3, b3}, 2, 0, "ERROR: --fail-below takes"},
      {{"--jobs", "0", a3, b3}, 2, 0, "ERROR: --jobs takes"},
      {{"--format", "xml", a3, b3}, 2, 0, "ERROR: --format takes"},
      {{"--fail-below", "w:3", a3, b3}, 2, 0, "ERROR: --fail-below takes"},
      {{"--raw", "6x4:rgb24", a3, b3}, 2, 0, "ERROR: --raw: unknown pixel format"},
      {{"--bogus", a3, b3}, 2, 0, "ERROR: unknown option"},
      {{"--summary"}, 2, 0, "ERROR: an option lacks its value"},
      {{a3}, 2, 0, "ERROR: psnr-video takes two sequences"},
      {{a3, b3, b3}, 2, 0, "ERROR: psnr-video takes two sequences"},
      {{"-", "-"}, 2, 0, "ERROR: at most one of the sequences may be standard input"},
  };
  // One job reads each frame into memory; several leave the samples in the files for the jobs.
  for (const char* jobs : {"1", "4"}) {
    for (const Case& c : cases) {
      // The case's own arguments follow the job count, so the rows about --jobs give that option
      // twice, and the second value has to be refused even though the first was good.
      std::vector<std::string> args = {"--jobs", jobs};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const test_support::ProcessResult result = runVideo(args);
      std::string all;
      for (const std::string& arg : args) {
        all += arg + " ";
      }
      EXPECT_EQ(result.status, c.status) << all << result.err;
      EXPECT_EQ(lines(result.out), c.records) << all;
      // Only the start is compared, because standard error also carries the summary when no
      // --summary is given: a run that succeeds begins it with the frame count.
      EXPECT_EQ(result.err.substr(0, c.error.size()), c.error) << all;
    }
  }
}

// A sequence of 2 x 2 frames, each given as its samples (Y, then U and V unless mono).
std::string tiny(const char* colourspace, const std::vector<std::string>& frames) {
  // The samples are copied as they are, without a check of their number. A caller must give 4
  // bytes a frame for mono and 6 for 4:2:0, that is 4 for Y and one each for U and V.
  std::string out = std::string("YUV4MPEG2 W2 H2 C") + colourspace + "\n";
  for (const std::string& samples : frames) {
    out += "FRAME\n" + samples;
  }
  return out;
}

// The inputs are built so that a frame's value is known exactly, which allows a threshold equal to
// it. They also keep the two parts of the gate apart: frames below the threshold, and the pooled
// value below it.
TEST(PsnrVideo, TheGateTakesItsPlaneAndLetsAnEqualValuePass) {
  // A sample 51 off among 4 is 20 dB exactly (255^2 x 4 / 51^2 = 100); 51 off among 1 (a 4:2:0
  // chroma plane) is 13.9794, and among all 6 samples 21.7609.
  const std::string zero(4, '\0');
  const std::string off = std::string("3") + std::string(3, '\0');  // '3' is 51
  TempDir dir;
  const std::string t3 = dir.write("t3.y4m", tiny("mono", {zero, zero, zero}));
  const std::string r3 = dir.write("r3.y4m", tiny("mono", {off, zero, off}));  // 20, inf, 20
  const std::string t4 = dir.write("t4.y4m", tiny("mono", {zero, zero, zero, zero}));
  const std::string r4 = dir.write("r4.y4m", tiny("mono", {zero, off, zero, off}));  // inf, 20
  const std::string t1 = dir.write("t1.y4m", tiny("mono", {zero}));
  const std::string r1 = dir.write("r1.y4m", tiny("mono", {off}));  // 20: pooled 20 too
  const std::string tc = dir.write("tc.y4m", tiny("420", {std::string(6, '\0')}));
  // Six samples: four zeros for Y, 51 for U and 0 for V. Y and V are identical to the test's, so a
  // gate on either passes at any finite threshold while one on U can fail.
  const std::string rc = dir.write("rc.y4m", tiny("420", {zero + "3" + '\0'}));  // U 13.9794
  struct Case {
    std::string threshold;
    std::string test;
    std::string reference;
    int status;
    std::string error;  // the gate's line, empty when it passes
  };
  // In r3 two frames of three differ, so the pooled value is 10 log10(255^2 x 12 / 5202) =
  // 21.7609. At 20.0001 two frames fail but the pooled value does not, and the message leaves it
  // out; at 22 it fails too and is named. In r4 two of four differ and pool to 23.0103, between
  // the 21 and the 24 tried. A threshold without a plane is reported as "all:".
  const Case cases[] = {
      {"20", t3, r3, 0, ""},
      {"y:20", t3, r3, 0, ""},
      {"20", t1, r1, 0, ""},
      {"20.0001", t1, r1, 5, "all:20.0001: 1 frames (the first: frame 1), and the pooled value"},
      {"20.0001", t3, r3, 5, "all:20.0001: 2 frames (the first: frame 1)"},
      {"22", t3, r3, 5, "all:22: 2 frames (the first: frame 1), and the pooled value"},
      {"21", t4, r4, 5, "all:21: 2 frames (the first: frame 2)"},
      {"y:24", t4, r4, 5, "y:24: 2 frames (the first: frame 2), and the pooled value"},
      {"y:30", tc, rc, 0, ""},
      {"v:30", tc, rc, 0, ""},
      {"u:13.97", tc, rc, 0, ""},
      {"u:30", tc, rc, 5, "u:30: 1 frames (the first: frame 1), and the pooled value"},
      {"all:21.76", tc, rc, 0, ""},
      {"all:21.77", tc, rc, 5, "all:21.77: 1 frames (the first: frame 1), and the pooled value"},
      {"21.77", tc, rc, 5, "all:21.77: 1 frames (the first: frame 1), and the pooled value"},
  };
  // One job scores each frame as it is read; three score frames left in their files.
  for (const char* jobs : {"1", "3"}) {
    for (const Case& c : cases) {
      const std::string name = c.threshold + " " + c.reference + " " + jobs;
      // Sending the summary to a file leaves standard error to the gate's line alone, which is why
      // the whole text can be compared below, and compared with nothing when the gate passes.
      const test_support::ProcessResult run =
          runVideo({"--jobs", jobs, "--summary", (dir.path() / "summary").string(), "--fail-below",
                    c.threshold, c.test, c.reference});
      EXPECT_EQ(run.status, c.status) << name << run.err;
      EXPECT_EQ(run.err, c.error.empty() ? "" : "ERROR: below --fail-below " + c.error + "\n")
          << name;
    }
  }
}

// The same frames as each format holds them: Y4M, raw planar, and (for gray) a PGM stream.
struct Encoded {
  std::string y4m, raw, pgm;
};

// The PGM text is built for every colourspace, but it is a true image of the frame just when that
// is a single 8-bit plane. The caller uses it for mono alone.
Encoded encoded(const char* colourspace, int width, int height,
                const std::vector<std::vector<std::uint8_t>>& frames) {
  Encoded out;
  out.y4m = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " C" +
            colourspace + "\n";
  for (const std::vector<std::uint8_t>& samples : frames) {
    const std::string bytes(samples.begin(), samples.end());
    out.y4m += "FRAME\n" + bytes;
    out.raw += bytes;
    out.pgm += test_support::pgmFile(width, height, bytes);
  }
  return out;
}

TEST(PsnrVideo, EachFormatOnEachPathGivesTheSameRecords) {
  // Random samples hold every awkward byte (CR, LF, NUL, 'F', 'P'), at 16 bits in the high byte
  // too; each frame's sum of squared differences is checked against the test's own.
  struct Format {
    const char* colourspace;
    const char* raw;
    unsigned bytesPerSample;
    std::size_t samples;  // of a 6 x 4 frame
  };
  // One format for each case that matters to the reader: a single plane, planes of different
  // sizes, and two bytes a sample. The sample counts are 24, 36 and 72, so a frame of the last
  // takes 144 bytes.
  const Format formats[] = {{"mono", "6x4:gray", 1, 24},
                            {"420", "6x4:yuv420p", 1, 24 + 2 * 6},
                            {"444p16", "6x4:yuv444p16le", 2, 3 * 24}};
  TempDir dir;
  for (const Format& format : formats) {
    std::vector<std::vector<std::uint8_t>> test, reference;
    std::vector<std::uint64_t> sse;
    // Computes the expected sum for each frame independently of the library, over all planes
    // together. The seeds 10f + 1 and 10f + 2 differ for every frame and side, so frames taken in
    // the wrong order would show.
    for (unsigned f = 0; f < 3; ++f) {
      const std::size_t bytes = format.samples * format.bytesPerSample;
      test.push_back(test_support::randomBytes(bytes, 10 * f + 1));
      reference.push_back(test_support::randomBytes(bytes, 10 * f + 2));
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < bytes; i += format.bytesPerSample) {
        // Joins a 16-bit sample from its low byte and its high byte; the shift binds tighter than
        // the or. The result is signed and 64 bits wide, so the difference below may be negative
        // and its square still fits.
        const auto sample = [&](const std::vector<std::uint8_t>& v) {
          return format.bytesPerSample == 1 ? std::int64_t{v[i]}
                                            : std::int64_t{v[i]} | v[i + 1] << 8;
        };
        const std::int64_t d = sample(test.back()) - sample(reference.back());
        sum += static_cast<std::uint64_t>(d * d);
      }
      sse.push_back(sum);
    }
    const Encoded t = encoded(format.colourspace, 6, 4, test);
    const Encoded r = encoded(format.colourspace, 6, 4, reference);
    const std::string ty4m = dir.write("t.y4m", t.y4m), ry4m = dir.write("r.y4m", r.y4m);
    const std::string traw = dir.write("t.yuv", t.raw), rraw = dir.write("r.yuv", r.raw);
    const std::string tpgm = dir.write("t.pgm", t.pgm), rpgm = dir.write("r.pgm", r.pgm);
    const test_support::ProcessResult expected = runVideo({"--jobs", "1", ty4m, ry4m});
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_EQ(lines(expected.out), 3u);
    // A record ends with the whole frame's value, SSE and sample count. The SSE is thus the text
    // between the last two tabs, whatever the number of planes before it. The line count asserted
    // just above guarantees that each newline looked for exists.
    for (std::size_t f = 0, at = 0; f < 3; ++f) {
      const std::size_t end = expected.out.find('\n', at);
      const std::string record = expected.out.substr(at, end - at);
      const std::size_t last = record.rfind('\t');
      const std::size_t before = record.rfind('\t', last - 1);
      EXPECT_EQ(record.substr(before + 1, last - before - 1), std::to_string(sse[f]))
          << format.colourspace << " frame " << f + 1;
      at = end + 1;
    }
    struct Input {
      std::string name;
      std::vector<std::string> options;
      std::string test, reference, testBytes;  // testBytes: fed through a pipe when not empty
    };
    // An empty test path marks an input that goes through a pipe. The reference stays a file in
    // these rows, so the several-job runs also meet a pipe on one side and a file on the other.
    std::vector<Input> inputs = {
        {"y4m", {}, ty4m, ry4m, ""},
        {"y4m piped", {}, "", ry4m, t.y4m},
        {"raw", {"--raw", format.raw}, traw, rraw, ""},
        {"raw piped", {"--raw", format.raw}, "", rraw, t.raw},
    };
    // PGM holds a single gray plane, so these rows join for mono alone. The last one mixes the
    // formats, which is allowed as the shapes agree.
    if (std::string(format.colourspace) == "mono") {
      inputs.push_back({"pgm", {}, tpgm, rpgm, ""});
      inputs.push_back({"pgm piped", {}, "", rpgm, t.pgm});
      inputs.push_back({"pgm and y4m", {}, tpgm, ry4m, ""});
    }
    for (const Input& input : inputs) {
      // One job scores each frame as it is read; three score frames left in their files, or
      // (beside a pipe) read into buffers.
      for (const char* jobs : {"1", "3"}) {
        // A new pipe for each run, since its bytes are gone once read. It lives until the end of
        // this turn and so outlasts the program that reads it.
        std::optional<test_support::Fifo> fifo;
        std::string testPath = input.test;
        if (testPath.empty()) {
          fifo.emplace(dir, "t.fifo");
          fifo->feed(input.testBytes);
          testPath = fifo->path();
        }
        std::vector<std::string> args = {"--jobs", jobs};
        args.insert(args.end(), input.options.begin(), input.options.end());
        args.insert(args.end(), {testPath, input.reference});
        const test_support::ProcessResult run = runVideo(args);
        const std::string name = std::string(format.colourspace) + " " + input.name + " " + jobs;
        EXPECT_EQ(run.status, 0) << name << run.err;
        // The expected records come from the one-job Y4M run whose sums were checked above, so
        // equality here carries that check over to every other format and path.
        EXPECT_EQ(run.out, expected.out) << name;
        EXPECT_EQ(run.err, expected.err) << name;
      }
    }
  }
}

TEST(PsnrVideo, TheLongerSequenceIsReadToItsEndAndItsFaultsNamed) {
  // The reference has 5 frames to the test's 3: counted to its end, unless it is cut in frame 4
  // (the one past the common frames) or 5 (while the rest is counted), or ends in garbage.
  TempDir dir;
  const std::string a3 = dir.write("a3.y4m", y4m("420", 3, 1));
  const std::string five = y4m("420", 5, 2);
  // The bytes of one frame with its FRAME line, 42 here, found by taking the header off and
  // dividing by the five frames.
  const std::size_t frame = (five.size() - five.find('\n') - 1) / 5;
  const std::string b5 = dir.write("b5.y4m", five);
  // Taking off the whole fifth frame and 10 bytes more leaves the fourth with 32 of its 42 bytes.
  // cut5 loses just the 10 bytes, and so fails one frame later.
  const std::string cut4 = dir.write("cut4.y4m", five.substr(0, five.size() - frame - 10));
  const std::string cut5 = dir.write("cut5.y4m", five.substr(0, five.size() - 10));
  // Five whole frames, then bytes that are not a FRAME line: the fault is named at frame 6, the
  // one that would begin there.
  const std::string junk = dir.write("junk.y4m", five + "FRAMX\n");
  struct Case {
    std::string test, reference;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {a3, b5, 4,
       "ERROR: the sequences have different frame counts: test 3, reference 5 (the first 3 "
       "scored)"},
      {cut4, a3, 3, std::string("ERROR: test, frame 4: ") + msg::kFrameCutShort},
      {a3, cut4, 3, std::string("ERROR: reference, frame 4: ") + msg::kFrameCutShort},
      {a3, cut5, 3, std::string("ERROR: reference, frame 5: ") + msg::kFrameCutShort},
      {cut5, a3, 3, std::string("ERROR: test, frame 5: ") + msg::kFrameCutShort},
      {a3, junk, 3, std::string("ERROR: reference, frame 6: ") + msg::kNoFrameLine},
  };
  for (const char* jobs : {"1", "3"}) {
    for (const Case& c : cases) {
      const test_support::ProcessResult run = runVideo({"--jobs", jobs, c.test, c.reference});
      const std::string name = c.test + " " + c.reference + " " + jobs;
      EXPECT_EQ(run.status, c.status) << name << run.err;
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error) << name;
      // In every row the three common frames are scored and written, even where the longer
      // sequence turns out to be faulty afterwards.
      EXPECT_EQ(lines(run.out), 3u) << name;
    }
  }
}

TEST(PsnrVideo, APgmStreamHasOnePlane) {
  TempDir dir;
  const std::string pgm = dir.write("a.pgm", test_support::pgmFile(6, 4, std::string(24, 'a')));
  const test_support::ProcessResult csv = runVideo({"--format", "csv", pgm, pgm});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out, "frame,y_psnr,y_sse,y_samples,psnr,sse,samples\n1,inf,0,24,inf,0,24\n");
  // A gray stream has no chroma, so a gate on U or V is refused with status 2 instead of passing
  // unnoticed. The option is well formed; what makes it wrong is the shape of the sequences.
  for (const char* plane : {"u:1", "v:1"}) {
    const test_support::ProcessResult gate = runVideo({"--fail-below", plane, pgm, pgm});
    EXPECT_EQ(gate.status, 2) << plane;
    EXPECT_EQ(gate.err.substr(0, gate.err.find('\n')),
              std::string("ERROR: ") + video_run_messages::kNoSuchPlane)
        << plane;
  }
  EXPECT_EQ(runVideo({"--fail-below", "y:1", pgm, pgm}).status, 0);
}

TEST(PsnrVideo, AnUnknownColourspaceIsNamedInItsMessage) {
  TempDir dir;
  const std::string a3 = dir.write("a3.y4m", y4m("420", 3, 1));
  // A header with no frames is enough, as the colourspace is refused while the header is read.
  const std::string odd = dir.write("odd.y4m", "YUV4MPEG2 W6 H4 C411\n");
  const test_support::ProcessResult run = runVideo({a3, odd});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
            std::string("ERROR: reference: ") + msg::kUnknownColourspace + ": 411");
  // Other messages name nothing more.
  const std::string bad = dir.write("bad.y4m", "YUV4MPEG2 W0 H4 C411\n");
  const test_support::ProcessResult width = runVideo({bad, a3});
  EXPECT_EQ(width.err.substr(0, width.err.find('\n')),
            std::string("ERROR: test: ") + msg::kBadWidth);
}

TEST(PsnrVideo, HelpVersionAndTheEndOfOptions) {
  TempDir dir;
  const std::string a3 = dir.write("a3.y4m", y4m("420", 3, 1));
  const std::string usage = "psnr-video [OPTIONS] TEST REF\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;    // the start of standard output
    std::string error;  // the start of standard error
  };
  // Help is given even when a sequence is missing. After "--" anything is a path, so "--jobs" and
  // "-h" become files that cannot be opened, and the status is 3 and not the 2 of a bad option.
  // The 36 samples of the full record are 24 + 6 + 6 of a 6 x 4 frame.
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h", a3}, 0, usage, ""},
      {{"--version"}, 0, "psnr-video " PSNR_VERSION "\n", ""},
      {{"--", a3, a3}, 0, "1\tinf\t0\t24\tinf\t0\t6\tinf\t0\t6\tinf\t0\t36\n", "frames\t3\n"},
      {{a3, "--", a3}, 0, "1\tinf", "frames\t3\n"},
      {{"--", "--jobs", a3}, 3, "", "ERROR: test: video: Could not open file\n"},
      {{"--", a3, "-h"}, 3, "", "ERROR: reference: video: Could not open file\n"},
  };
  for (const Case& c : cases) {
    const test_support::ProcessResult run = runVideo(c.args);
    const std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(run.status, c.status) << name << run.err;
    EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << name;
    EXPECT_EQ(run.err.substr(0, c.error.size()), c.error) << name;
    // An empty expected text matches the start of anything, so the check above proves nothing for
    // these rows; this one requires standard error to be empty.
    if (c.error.empty()) {
      EXPECT_EQ(run.err, "") << name;
    }
  }
  if (!test_support::kOnWindows) {
    for (const char* option : {"--help", "--version"}) {
      // The arguments after the command string become $0 and $1 in the shell, which spares any
      // quoting of the path. exec replaces the shell, so the status is the program's own.
      const test_support::ProcessResult full = test_support::runProcess(
          "/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", PSNR_VIDEO_EXECUTABLE, option});
      EXPECT_EQ(full.status, 1) << option;
    }
  }
}

TEST(PsnrVideo, AWriteFailureOutranksEveryOtherStatus) {
  if (test_support::kOnWindows) {
    GTEST_SKIP() << "/dev/full is Linux's";
  }
  TempDir dir;
  const std::string a3 = dir.write("a3.y4m", y4m("420", 3, 1));
  const std::string b5 = dir.write("b5.y4m", y4m("420", 5, 2));
  // Records into a full device; the summary into one, after frame counts that differ or a gate.
  const std::string tool = PSNR_VIDEO_EXECUTABLE;
  // The first two commands compare 3 frames with 5, which would end in status 4 if the output
  // could be written. Writes to /dev/full fail for lack of space, and that has to win.
  for (const std::string& command :
       {"'" + tool + "' '" + a3 + "' '" + b5 + "' > /dev/full 2> /dev/null",
        "'" + tool + "' --summary /dev/full '" + a3 + "' '" + b5 + "' > /dev/null 2>&1",
        "'" + tool + "' --summary /dev/full --fail-below 99 '" + a3 + "' '" + a3 +
            "' > /dev/null 2>&1"}) {
    const test_support::ProcessResult result = test_support::runProcess("/bin/sh", {"-c", command});
    EXPECT_EQ(result.status, 1) << command;
  }
}

TEST(PsnrVideo, GivesTheSameBytesOnAnyNumberOfJobs) {
  // One job reads frames whole; several read them in pieces of both files, at 8 and 16 bits.
  TempDir dir;
  for (const char* colourspace : {"420", "420p10", "mono"}) {
    const std::string a = dir.write("a.y4m", y4m(colourspace, 40, 3, 64, 48));
    const std::string b = dir.write("b.y4m", y4m(colourspace, 40, 4, 64, 48));
    const test_support::ProcessResult one = runVideo({"--jobs", "1", "--format", "jsonl", a, b});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(lines(one.out), 40u);
    // Counts below, near and above what 40 small frames may need, so records finished out of order
    // have to be put back in the order of the frames.
    for (const char* jobs : {"2", "3", "16"}) {
      const test_support::ProcessResult many =
          runVideo({"--jobs", jobs, "--format", "jsonl", a, b});
      EXPECT_EQ(many.out, one.out) << colourspace << " " << jobs;
      // Standard error is compared as well because the summary goes there; it must not depend on
      // the order in which the jobs finish.
      EXPECT_EQ(many.err, one.err) << colourspace << " " << jobs;
    }
  }
}

// A frame whose value equals --fail-below is not below it; the next double up is. Frame 1 differs
// by one sample of 10 (its value the gate's), frame 2 not at all, so the pooled value is above.
TEST(PsnrVideo, AFrameEqualToTheThresholdIsNotBelowIt) {
  TempDir dir;
  const std::string header = "YUV4MPEG2 W4 H2 F25:1 Cmono\n";
  const std::string zeros(8, '\0');
  const std::string a = dir.write("a.y4m", header + "FRAME\n" + zeros + "FRAME\n" + zeros);
  // One sample of 10 against 0 gives an SSE of 100 over 8 samples, about 37.16 dB. Over both
  // frames it is 100 in 16, about 40.17, so the pooled value stays clear of the threshold. The
  // byte 0x0a is also a newline, which a reader must take as a sample here.
  const std::string b =
      dir.write("b.y4m", header + "FRAME\n" + "\x0a" + zeros.substr(1) + "FRAME\n" + zeros);
  FrameResult frame;
  frame.planes = 1;
  frame.sse[0] = 100;
  frame.samples[0] = 8;
  // Taken from the library's own function and not from a formula written here, since the test is
  // about the very last bit of the value.
  const double value = framePSNR(frame, 0, 255);
  for (const char* plane : {"", "y:"}) {
    char equal[64];
    char above[64];
    // 17 significant digits are enough to give back the same double when the text is parsed, so
    // the program compares with exactly this value.
    std::snprintf(equal, sizeof equal, "%s%.17g", plane, value);
    // The smallest double above the value. If the gate allowed any tolerance, or compared rounded
    // values, this run would pass and the test would fail.
    std::snprintf(above, sizeof above, "%s%.17g", plane, std::nextafter(value, 1000.0));
    EXPECT_EQ(runVideo({"--fail-below", equal, a, b}).status, 0) << equal;
    const test_support::ProcessResult below = runVideo({"--fail-below", above, a, b});
    EXPECT_EQ(below.status, 5) << above;
    // The newline right after the frame list matters: it shows that the pooled value is not named
    // among what lies below the threshold.
    EXPECT_NE(below.err.find(": 1 frames (the first: frame 1)\n"), std::string::npos) << below.err;
  }
}

// Frames whose planes are split over threads (a 4 MiB 8-bit and an 8 MiB 10-bit luma plane, two
// frames in flight on 16 jobs) give the bytes of one job.
TEST(PsnrVideo, AFrameSplitOverThreadsGivesTheBytesOfOneJob) {
  TempDir dir;
  for (const char* colourspace : {"420", "420p10"}) {
    const std::string a = dir.write("a.y4m", y4m(colourspace, 2, 5, 2048, 2048));
    const std::string b = dir.write("b.y4m", y4m(colourspace, 2, 6, 2048, 2048));
    const test_support::ProcessResult one = runVideo({"--jobs", "1", a, b});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(lines(one.out), 2u);
    // With two frames and 16 jobs there are more jobs than frames, which leaves some free to take
    // shares of a plane.
    const test_support::ProcessResult many = runVideo({"--jobs", "16", a, b});
    EXPECT_EQ(many.out, one.out) << colourspace;
    EXPECT_EQ(many.err, one.err) << colourspace;
  }
}

// Threads start as frames wait, up to --jobs, none on one job; a frame's 4 MiB luma plane alone
// in flight takes a second thread for its sum, and on one job none.
TEST(PsnrVideo, StartsThreadsAsFramesWaitAndSplitsALargeFrameAlone) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  TempDir dir;
  const std::string counts = (dir.path() / "counts").string();
  const std::string a1 = dir.write("a1.y4m", y4m("420", 1, 1, 64, 48));
  const std::string b1 = dir.write("b1.y4m", y4m("420", 1, 2, 64, 48));
  const std::string a40 = dir.write("a40.y4m", y4m("420", 40, 1, 64, 48));
  const std::string b40 = dir.write("b40.y4m", y4m("420", 40, 2, 64, 48));
  const std::string large = dir.write("al.y4m", y4m("420", 1, 3, 2048, 2048));
  const std::string largeRef = dir.write("bl.y4m", y4m("420", 1, 4, 2048, 2048));
  // The bounds are on the number of clone calls, that is, of threads started. One small frame
  // starts one thread even with 16 jobs allowed. With 40 frames and 3 jobs the number depends on
  // timing, so a range from 1 to 3 is accepted.
  struct Case {
    const char* jobs;
    std::string test;
    std::string reference;
    long least;
    long most;
  } const cases[] = {
      {"1", a40, b40, 0, 0},        {"16", a1, b1, 1, 1},          {"3", a40, b40, 1, 3},
      {"1", large, largeRef, 0, 0}, {"16", large, largeRef, 2, 2},  // one job, and the luma plane's
                                                                    // second share
  };
  for (const Case& c : cases) {
    const long clones = test_support::countCallsUnderTraceCut(
        TRACE_CUT, "clone", counts, PSNR_VIDEO_EXECUTABLE, {"--jobs", c.jobs, c.test, c.reference});
    EXPECT_GE(clones, c.least) << c.jobs << " jobs, " << c.test;
    EXPECT_LE(clones, c.most) << c.jobs << " jobs, " << c.test;
  }
}

TEST(PsnrVideo, EachRecordIsWrittenOutBeforeTheNextFrameArrives) {
  if (test_support::kOnWindows) {
    GTEST_SKIP() << test_support::kNeedsPosix;
  }
  // The test's first frame, then its rest only once the first record stands in the output file
  // (waited for at most 10 s, then sent anyway and marked late).
  TempDir dir;
  const std::string a3 = y4m("420", 3, 1);
  // The position of the second FRAME line. What lies before it is the header and the first frame,
  // complete, so a reader has all it needs to score that frame before the rest arrives.
  const std::size_t second = a3.find("FRAME", a3.find("FRAME") + 1);
  const std::string first = dir.write("first", a3.substr(0, second));
  const std::string rest = dir.write("rest", a3.substr(second));
  const std::string reference = dir.write("b3.y4m", y4m("420", 3, 2));
  const std::string out = (dir.path() / "out").string();
  const std::string late = (dir.path() / "late").string();
  for (const char* jobs : {"1", "3"}) {
    // The shell removes both files first, because the second turn uses the same names and a record
    // left over from the first would end the wait at once. It then polls for a non-empty output up
    // to 1000 times, 0.01 s apart, and sends the rest either way.
    const std::string command =
        "rm -f '" + out + "' '" + late + "'; { cat '" + first + "'; i=0; while [ ! -s '" + out +
        "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; [ -s '" + out + "' ] || : > '" +
        late + "'; cat '" + rest + "'; } | '" + PSNR_VIDEO_EXECUTABLE + "' --jobs " + jobs +
        " - '" + reference + "' > '" + out + "'";
    const test_support::ProcessResult run = test_support::runProcess("/bin/sh", {"-c", command});
    EXPECT_EQ(run.status, 0) << jobs << run.err;
    // The marker exists if the output was still empty after the whole wait. A program that held
    // its records back until the end thus fails this check and does not leave the test hanging.
    EXPECT_FALSE(std::filesystem::exists(late)) << jobs << ": the first record waited for the end";
    std::ifstream in(out);
    const std::string records((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(lines(records), 3u) << jobs;
  }
}

TEST(PsnrVideo, EndlessOrCutPipesEndWithTheirMessage) {
  if (test_support::kOnWindows) {
    GTEST_SKIP() << test_support::kNeedsPosix;
  }
  TempDir dir;
  const std::string a3 = dir.write("a3.y4m", y4m("420", 3, 1));
  const std::string tool = PSNR_VIDEO_EXECUTABLE;
  struct Case {
    std::string command;
    std::string error;
    std::size_t records;
  };
  // The input cut at 120 bytes is the same cut as in the status test, two frames and a part of the
  // third, but through a pipe, whose length cannot be asked for in advance. The others have no end
  // at all, so the program must stop at its limits for a header line, for a frame's parameters and
  // for the signature.
  const Case cases[] = {
      {"head -c 120 '" + a3 + "' | '" + tool + "' - '" + a3 + "'",
       "ERROR: test, frame 3: video: the last frame is cut short", 2},
      {"(printf 'YUV4MPEG2 W6 H4 X'; cat /dev/zero) | '" + tool + "' '" + a3 + "' -",
       std::string("ERROR: reference: ") + msg::kHeaderNeverEnds, 0},
      {"(printf 'YUV4MPEG2 W6 H4 C420\\nFRAME '; cat /dev/zero) | '" + tool + "' - '" + a3 + "'",
       std::string("ERROR: test, frame 1: ") + msg::kFrameHeaderNeverEnds, 0},
      {"'" + tool + "' /dev/zero '" + a3 + "'", std::string("ERROR: test: ") + msg::kUnknownKind,
       0},
  };
  for (const Case& c : cases) {
    const test_support::ProcessResult result =
        test_support::runProcess("/bin/sh", {"-c", c.command});
    // The status of a shell pipeline is that of its last command, which is the program in these
    // rows, so what the feeding side returns does not matter.
    EXPECT_EQ(result.status, 3) << c.command;
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.error) << c.command;
    EXPECT_EQ(lines(result.out), c.records) << c.command;
  }
}

TEST(PsnrVideo, AFileCutWhileItsFramesAreReadEndsAtTheFirstShortFrame) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  TempDir dir;
  const std::string a = dir.write("a.y4m", y4m("420", 5, 3, 64, 48));
  // Kept in memory besides the file, because every run below cuts the file and the next one needs
  // it whole.
  const std::string b = y4m("420", 5, 4, 64, 48);
  const std::string whole = runVideo({a, dir.write("b.y4m", b)}).out;
  // Cut 100 bytes off the reference at its second and its sixth read: the frames before the
  // last are written as they were, and the last is cut short, read by the calling thread (one
  // job) or by a job from the file (several).
  for (const char* jobs : {"1", "4"}) {
    for (const char* at : {"2", "6"}) {
      // Restores the full reference before each run. A 64 x 48 frame has 4608 bytes, so taking 100
      // off the end damages the fifth frame and leaves the first four as they were.
      const std::string ref = dir.write("b.y4m", b);
      const test_support::ProcessResult run = test_support::runUnderTraceCut(
          TRACE_CUT, {"--at", std::string("pread64@") + ref + ":" + at, "--truncate", ref, "-100"},
          PSNR_VIDEO_EXECUTABLE, {"--jobs", jobs, a, ref});
      // Without this a run in which the chosen read never came would be judged as if the file had
      // been cut, and would fail with a misleading message.
      ASSERT_NE(run.status, 125) << "the cut was never made";
      EXPECT_EQ(run.status, 3) << jobs << " " << at << run.err;
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')),
                "ERROR: reference, frame 5: video: the last frame is cut short")
          << jobs << " " << at;
      EXPECT_EQ(lines(run.out), 4u) << jobs << " " << at;
      // Compared with the start of the uncut run's records: the four written before the fault must
      // be the same bytes, not merely the same in number.
      EXPECT_EQ(run.out, whole.substr(0, run.out.size())) << jobs << " " << at;
    }
  }
}

TEST(PsnrVideo, AReadOrCloseThatFailsEndsWithItsMessage) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  TempDir dir;
  const std::string a = dir.write("a.y4m", y4m("420", 3, 3, 64, 48));
  const std::string b = dir.write("b.y4m", y4m("420", 3, 4, 64, 48));
  const std::string whole = runVideo({a, b}).out;
  struct Case {
    const char* jobs;
    std::vector<std::string> triggers;
    std::string error;
    std::size_t records;
  };
  // Builds the tracer's arguments, one trigger for each occurrence of the call that is to fail.
  // Two numbers, as in {4, 5}, make both calls fail in the same run.
  const auto failing = [](const std::string& call, std::initializer_list<int> at) {
    std::vector<std::string> triggers;
    for (const int n : at) {
      triggers.insert(triggers.end(), {"--at", call + ":" + std::to_string(n), "--fail", "5"});
    }
    return triggers;
  };
  // The reference's reads: its signature (1, 2), its header with the first FRAME line (3), then
  // on one job frame 1's samples (4); on several, frame 2's FRAME line and frame 1's samples by
  // a job (4 and 5, in either order): frame 1 fails either way.
  const Case cases[] = {
      {"1", failing("pread64@" + b, {1}), "ERROR: reference: video: Could not read the file", 0},
      {"1", failing("pread64@" + b, {3}), "ERROR: reference: video: Could not read the file", 0},
      {"1", failing("pread64@" + b, {4}),
       "ERROR: reference, frame 1: video: Could not read the file", 0},
      {"4", failing("pread64@" + b, {4, 5}),
       "ERROR: reference, frame 1: video: Could not read the file", 0},
      {"1", failing("close@" + b, {1}), "ERROR: reference: video: Could not close file", 3},
      {"4", failing("close@" + a, {1}), "ERROR: test: video: Could not close file", 3},
  };
  // Failed reads stop the run before any record, while a failed close is noticed after the frames
  // were scored: its rows expect all 3 records and status 3 nevertheless.
  for (const Case& c : cases) {
    // The first trigger's call and occurrence; the element before it is the --at option.
    const std::string name = std::string(c.jobs) + " " + c.triggers[1];
    const test_support::ProcessResult run = test_support::runUnderTraceCut(
        TRACE_CUT, c.triggers, PSNR_VIDEO_EXECUTABLE, {"--jobs", c.jobs, a, b});
    ASSERT_NE(run.status, 125) << name << ": the call was never made";
    EXPECT_EQ(run.status, 3) << name << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.error) << name;
    EXPECT_EQ(lines(run.out), c.records) << name;
    EXPECT_EQ(run.out, whole.substr(0, run.out.size())) << name;
  }
}

TEST(PsnrVideo, ASummaryWhoseCloseFailsIsUnwritten) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  TempDir dir;
  const std::string a = dir.write("a.y4m", y4m("mono", 2, 5));
  const std::string summary = dir.write("summary.tsv", "");  // trace_cut names an existing file
  const test_support::ProcessResult run =
      test_support::runUnderTraceCut(TRACE_CUT, {"--at", "close@" + summary + ":1", "--fail", "5"},
                                     PSNR_VIDEO_EXECUTABLE, {"--summary", summary, a, a});
  ASSERT_NE(run.status, 125) << "the close was never made";
  EXPECT_EQ(run.status, 1) << run.err;
  // The whole of standard error is this one line. The summary was meant for its file and must not
  // be printed here as a substitute.
  EXPECT_EQ(run.err, std::string("ERROR: ") + video_run_messages::kCouldNotWriteSummary + "\n");
  // The records are complete even so: the failure lies in the summary, which is closed after them.
  EXPECT_EQ(lines(run.out), 2u);
}

TEST(PsnrVideo, SummaryGoesToItsFileInTheRecordsFormat) {
  TempDir dir;
  const std::string a = dir.write("a.y4m", y4m("mono", 2, 5));
  const std::string b = dir.write("b.y4m", y4m("mono", 2, 6));
  const std::string summary = (dir.path() / "summary.csv").string();
  const test_support::ProcessResult result =
      runVideo({"--format", "csv", "--summary", summary, a, b});
  EXPECT_EQ(result.status, 0);
  // Empty because the summary has gone to its file, and no other message is due in a run that
  // succeeds.
  EXPECT_EQ(result.err, "");
  std::ifstream in(summary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.substr(0, 9), "frames,2\n");
  // 48 is 2 frames of 24 samples. With a single plane the plane's count and the overall count are
  // equal, so both lines are looked for, each with the newline before it to keep "samples" from
  // matching inside "y_samples".
  EXPECT_NE(text.find("\ny_samples,48\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nsamples,48\n"), std::string::npos) << text;
  // 46 is the length of the header line with its newline. --format applies to the records and to
  // the summary file alike.
  EXPECT_EQ(result.out.substr(0, 46), "frame,y_psnr,y_sse,y_samples,psnr,sse,samples\n");
}

TEST(PsnrVideo, PeakDefaultsToTheDepthsLargestSample) {
  TempDir dir;
  const std::string a = dir.write("a.y4m", y4m("420p10", 1, 7));
  const std::string b = dir.write("b.y4m", y4m("420p10", 1, 8));
  const test_support::ProcessResult byDepth = runVideo({"--format", "jsonl", a, b});
  const test_support::ProcessResult given = runVideo({"--format", "jsonl", "--peak", "1023", a, b});
  const test_support::ProcessResult mpeg = runVideo({"--format", "jsonl", "--peak", "1020", a, b});
  EXPECT_EQ(byDepth.status, 0) << byDepth.err;
  EXPECT_EQ(byDepth.out, given.out);
  EXPECT_NE(byDepth.out, mpeg.out);
  // The MPEG convention lies 20 log10(1023/1020) = 0.0255 dB lower, on every plane.
  const auto value = [](const std::string& record, const std::string& key) {
    const std::size_t at = record.find("\"" + key + "\":\"") + key.size() + 4;
    return std::stod(record.substr(at));
  };
  for (const char* key : {"y_psnr", "u_psnr", "v_psnr", "psnr"}) {
    // Each printed value is rounded to four decimals and may be off by 0.00005, so their
    // difference may be off by 0.0001; the tolerance of 0.0002 leaves room for that and still
    // tells 0.0255 from 0.
    EXPECT_NEAR(value(byDepth.out, key) - value(mpeg.out, key), 20 * std::log10(1023.0 / 1020),
                2e-4)
        << key;
  }
}

TEST(PsnrVideo, RefusesAHugeDeclaredFrameBeforeAllocatingIt) {
  TempDir dir;
  // The header declares 65535 x 65535 x 3 samples of two bytes, about 25.8 GB a frame, while three
  // bytes follow. As the file's size is known, the frame can be called short before any memory is
  // asked for.
  const std::string huge = dir.write("huge.y4m", "YUV4MPEG2 W65535 H65535 C444p16\nFRAME\nabc");
  const test_support::ProcessResult result = runVideo({huge, huge});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.err.substr(0, result.err.find('\n')),
            "ERROR: test, frame 1: video: the last frame is cut short");
  if (test_support::kOnWindows) {
    return;  // the pipe below needs a POSIX shell
  }
  // From pipes nothing tells the frame is short: a 32-bit build refuses it, a 64-bit one reads
  // it if it can have the memory.
  const std::string fifo = (dir.path() / "fifo").string();
  // One side comes through a named pipe filled in the background, the other through standard
  // input, so neither has a size to check the declared frame against.
  const std::string command = "mkfifo '" + fifo + "' && { cat '" + huge + "' > '" + fifo +
                              "' & cat '" + huge + "' | '" + PSNR_VIDEO_EXECUTABLE + "' - '" +
                              fifo + "'; }";
  const test_support::ProcessResult piped = test_support::runProcess("/bin/sh", {"-c", command});
  const std::string first = piped.err.substr(0, piped.err.find('\n'));
  EXPECT_EQ(piped.status, 3);
  // Such a frame is beyond what a 32-bit size can express, so the refusal is certain there. On 64
  // bits either outcome is right, depending on whether the system grants the memory: the data then
  // ends early, or the allocation fails.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(first, std::string("ERROR: test, frame 1: ") + msg::kFrameTooLarge);
  } else {
    EXPECT_TRUE(first == std::string("ERROR: test, frame 1: ") + msg::kFrameCutShort ||
                first == std::string("ERROR: ") + msg::kCouldNotAllocate)
        << first;
  }
}

}  // namespace

namespace {

// A 1280 x 720 sequence long enough (over 4 MiB) to be mapped; `padHeader` adds a 3-byte field
// to the header, which puts every frame's samples at an even offset.
std::string mappable(const char* colourspace, unsigned seed, bool padHeader) {
  // A 1280 x 720 frame takes 1382400 bytes at 8-bit 4:2:0 and twice that at 10 bits. Four frames
  // of the one or two of the other both make about 5.5 MB, above the 4 MiB from which files are
  // mapped.
  std::string out = y4m(colourspace, std::string(colourspace) == "420" ? 4 : 2, seed, 1280, 720);
  if (padHeader) {
    out.insert(out.find('\n'), " XA");
  }
  return out;
}

TEST(PsnrVideo, SumsFilesInThePageCacheWhereTheyLie) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  TempDir dir;
  const std::string counts = (dir.path() / "counts").string();
  // Each file is mapped once; summed in place, a frame costs a read or two for its FRAME line.
  // 16-bit samples at an odd offset are read in pieces instead. Every value is the stream's.
  struct Case {
    const char* colourspace;
    bool padHeader;
    bool inPlace;
  };
  const Case cases[] = {{"420", false, true}, {"420p10", false, false}, {"420p10", true, true}};
  for (const Case& c : cases) {
    const std::string a = dir.write("a.y4m", mappable(c.colourspace, 3, c.padHeader));
    const std::string b = dir.write("b.y4m", mappable(c.colourspace, 4, c.padHeader));
    const long frames = std::string(c.colourspace) == "420" ? 4 : 2;
    // The expected records come from a run whose test sequence arrives through a pipe, so they do
    // not depend on both files being summed in place.
    const test_support::ProcessResult streamed = test_support::runProcess(
        "/bin/sh", {"-c", "cat '" + a + "' | '" + PSNR_VIDEO_EXECUTABLE + "' - '" + b + "'"});
    ASSERT_EQ(streamed.status, 0) << streamed.err;
    ASSERT_EQ(lines(streamed.out), static_cast<std::size_t>(frames));
    for (const char* jobs : {"1", "3"}) {
      const std::string name = std::string(c.colourspace) + (c.padHeader ? " even " : " ") + jobs;
      const test_support::ProcessResult run = runVideo({"--jobs", jobs, a, b});
      EXPECT_EQ(run.status, 0) << name << run.err;
      EXPECT_EQ(run.out, streamed.out) << name;
      // Counts mappings of the reference file alone. One is expected even where the samples turn
      // out to be misaligned and are read in pieces.
      EXPECT_EQ(test_support::countCallsUnderTraceCut(
                    TRACE_CUT, "mmap@" + b, counts, PSNR_VIDEO_EXECUTABLE, {"--jobs", jobs, a, b}),
                1)
          << name;
      const long reads = test_support::countCallsUnderTraceCut(
          TRACE_CUT, "pread64@" + b, counts, PSNR_VIDEO_EXECUTABLE, {"--jobs", jobs, a, b});
      if (c.inPlace) {
        // For four frames at most 12 reads: two for each frame and four for the start of the file.
        EXPECT_LE(reads, 2 * frames + 4) << name;
      } else {
        // A 10-bit frame of 2764800 bytes needs 22 pieces of 128 KiB, so more than 10 a frame
        // shows that the samples were read and not taken from the mapping.
        EXPECT_GT(reads, 10 * frames) << name;
      }
    }
  }
}

TEST(PsnrVideo, LeavesFilesUnder4MiBUnmappedAndReadsTheirFramesInPieces) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  TempDir dir;
  const std::string counts = (dir.path() / "counts").string();
  // Three frames of 450 KiB on several jobs: four pieces of 128 KiB each, beside the reads of the
  // FRAME lines.
  const std::string a = dir.write("a.y4m", y4m("420", 3, 3, 640, 480));
  const std::string b = dir.write("b.y4m", y4m("420", 3, 4, 640, 480));
  const std::vector<std::string> args = {"--jobs", "3", a, b};
  EXPECT_EQ(test_support::countCallsUnderTraceCut(TRACE_CUT, "mmap@" + b, counts,
                                                  PSNR_VIDEO_EXECUTABLE, args),
            0);
  const long reads = test_support::countCallsUnderTraceCut(TRACE_CUT, "pread64@" + b, counts,
                                                           PSNR_VIDEO_EXECUTABLE, args);
  // A frame has 460800 bytes, three and a half pieces, hence four reads. The lower bound is those
  // 12 alone; the upper one leaves three more for each frame and four for the start, 25 in all.
  EXPECT_GT(reads, 3 * 4);
  EXPECT_LE(reads, 3 * 7 + 4);
  // A file of exactly 4 MiB is mapped (on several jobs), one a byte shorter is not: four
  // 1024 x 1023 gray frames behind a header padded to the size.
  for (const std::size_t size : {std::size_t{4} << 20, (std::size_t{4} << 20) - 1}) {
    const std::string frames = y4m("mono", 4, 5, 1024, 1023);
    std::string padded = frames;
    // The 2 is the length of " X", the tag that holds the padding. For 4 MiB the pad is 4036
    // letters, which keeps the header line at 24 + 2 + 4036 = 4062 bytes after the signature,
    // within its limit of 4096.
    const std::size_t pad = size - frames.size() - 2;
    padded.insert(padded.find('\n'), " X" + std::string(pad, 'x'));
    ASSERT_EQ(padded.size(), size);
    const std::string c = dir.write("c.y4m", padded);
    const std::vector<std::string> same = {"--jobs", "3", c, c};
    // The same file is given as test and as reference, so when it is large enough each sequence
    // maps it and the count is 2.
    EXPECT_EQ(test_support::countCallsUnderTraceCut(TRACE_CUT, "mmap@" + c, counts,
                                                    PSNR_VIDEO_EXECUTABLE, same),
              size == SampleBuffer::kMappedFrom ? 2 : 0)
        << size;
  }
}

TEST(PsnrVideo, AMappedFileCutOrRewrittenGivesOnlyValuesOfItsStates) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  TempDir dir;
  const std::string a = dir.write("a.y4m", mappable("420", 3, false));
  const std::string b = mappable("420", 4, false);
  const std::string bPath = dir.write("b.y4m", b);
  const std::string aCopy = dir.write("a2.y4m", mappable("420", 3, false));
  // The records for the two states the reference can have: its own bytes, and the test's, where
  // all the frames are identical. Records of a run during which the file changes are judged
  // against these.
  const std::string before = runVideo({a, bPath}).out;
  const std::string after = runVideo({a, aCopy}).out;
  ASSERT_EQ(lines(before), 4u);
  // Gives the line at an index counted from 0, with its newline. The text must have that many
  // lines, which the line counts asserted before its uses make sure of.
  const auto lineOf = [](const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      start = text.find('\n', start) + 1;
    }
    return text.substr(start, text.find('\n', start) + 1 - start);
  };
  // The reference cut in the middle of frame 3, or given the test's bytes, at each of its first
  // stamps: while a frame is summed in place too (its pages past the cut read as zeros).
  const std::size_t frameBytes = (b.size() - b.find('\n') - 1) / 4;
  const std::string cutTo = std::to_string(b.find('\n') + 1 + 2 * frameBytes + frameBytes / 2);
  for (const char* jobs : {"1", "3"}) {
    for (int at = 1; at <= 14; ++at) {
      for (const bool cut : {true, false}) {
        // Written anew for each run, as the run before has cut or overwritten it.
        const std::string ref = dir.write("b.y4m", b);
        const std::string name = std::string(jobs) + " " + std::to_string(at) + (cut ? " cut" : "");
        const test_support::ProcessResult run = test_support::runUnderTraceCut(
            TRACE_CUT,
            {"--at", "fstat@" + ref + ":" + std::to_string(at), cut ? "--truncate" : "--overwrite",
             ref, cut ? cutTo : aCopy},
            PSNR_VIDEO_EXECUTABLE, {"--jobs", jobs, a, ref});
        // Leaves the inner loop alone: the overwriting run at this stamp is skipped, since that
        // stamp is not reached, and the outer loop goes on to the next number.
        if (run.status == 125) {
          break;  // the run makes fewer stamps
        }
        const std::size_t records = lines(run.out);
        if (cut) {
          // Whatever the moment of the cut, the records that were written must be those of the
          // uncut reference. Zeros read past the cut would change a frame's sum and show here.
          EXPECT_EQ(run.out, before.substr(0, run.out.size())) << name;
          // Cut short where it is read, or after its last whole frame was read: fewer frames.
          const std::string first = run.err.substr(0, run.err.find('\n'));
          // Three endings are right, depending on how far the run had come. Status 3 means the cut
          // was met inside a frame, the one after the last record. Status 0 means all four frames
          // had been read. Status 4 means frame 3 had been read whole and the file then ended
          // before frame 4.
          if (run.status == 3) {
            EXPECT_EQ(first, "ERROR: reference, frame " + std::to_string(records + 1) +
                                 ": video: the last frame is cut short")
                << name;
          } else if (run.status == 0) {
            EXPECT_EQ(records, 4u) << name;
          } else {
            EXPECT_EQ(run.status, 4) << name << first;
            EXPECT_EQ(first,
                      "ERROR: the sequences have different frame counts: test 4, "
                      "reference 3 (the first 3 scored)")
                << name;
          }
        } else {
          // Overwriting keeps the size, so the run has to succeed with all four records; just
          // their values may depend on the moment.
          EXPECT_EQ(run.status, 0) << name << run.err;
          ASSERT_EQ(records, 4u) << name;
          for (std::size_t i = 1; i <= records; ++i) {
            const std::string record = lineOf(run.out, i - 1);
            // Each frame must belong wholly to one state. A sum taken partly from the old bytes
            // and partly from the new would match neither line.
            EXPECT_TRUE(record == lineOf(before, i - 1) || record == lineOf(after, i - 1))
                << name << " frame " << i << ": " << record;
          }
        }
      }
    }
  }
}

}  // namespace

namespace {

TEST(PsnrVideo, ReadsAFileStillOnDiskInsteadOfMappingIt) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  TempDir dir;
  const std::string counts = (dir.path() / "counts").string();
  const std::string a = dir.write("a.y4m", mappable("420", 3, false));
  const std::string b = dir.write("b.y4m", mappable("420", 4, false));
  // Taken before the file is evicted, while both have just been written, so that the same records
  // can be asked for after the slower path.
  const std::string resident = runVideo({"--jobs", "3", a, b}).out;
  ASSERT_EQ(lines(resident), 4u);
  // Only the reference is put out of the cache, as the reads counted below are its own. Where the
  // system keeps the pages there is nothing to test.
  if (!test_support::evict(b)) {
    GTEST_SKIP() << test_support::kCannotEvict;
  }
  // Read in pieces of 128 KiB, as without the mapping: more than ten per frame of 1.3 MiB, where
  // summed in place a frame costs a read or two for its FRAME line.
  const long reads = test_support::countCallsUnderTraceCut(
      TRACE_CUT, "pread64@" + b, counts, PSNR_VIDEO_EXECUTABLE, {"--jobs", "3", a, b});
  // A frame of 1382400 bytes takes 11 pieces of 128 KiB, so four frames need at least 44 reads,
  // above the bound of 40. Summed in place they would need about 12 at most.
  EXPECT_GT(reads, 10 * 4);
  EXPECT_EQ(runVideo({"--jobs", "3", a, b}).out, resident);
}

}  // namespace
