// psnr-batch's list, options, messages, statuses and pool decisions.
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "computePSNR.h"
#include "options.h"
#include "pairList.h"
#include "pairRecord.h"
#include "platform.h"
#include "testSupport.h"
#include "threadedSum.h"

#if !defined(_WIN32)
extern char** environ;
#endif

using namespace std::string_literals;
using test_support::pgmFile;
using test_support::readFile;
using test_support::runProcess;
using test_support::TempDir;

namespace {

const std::string kBatch = PSNR_BATCH_EXECUTABLE;

bool makePipe(int (&fds)[2]) {
#if defined(_WIN32)
  return _pipe(fds, 1 << 16, _O_BINARY) == 0;
#else
  return pipe(fds) == 0;
#endif
}

void closeFd(int fd) {
#if defined(_WIN32)
  _close(fd);
#else
  close(fd);
#endif
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
#if defined(_WIN32)
    const int wrote = _write(fd, data, static_cast<unsigned>(size));
#else
    const ssize_t wrote = write(fd, data, size);
#endif
    if (wrote <= 0) {
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// ---- the list

struct ListCase {
  std::string name;
  std::string input;
  bool nul;
  std::vector<std::string> fields;  // test, reference, test, reference ...
  const char* error;                // null: the list ends well
  std::uint64_t line;               // the line the error names (0: none)
};

void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<ListCase> listCases() {
  using namespace batch_messages;
  // The longest line: two of the longest paths and the TAB.
  const std::string longTest(platform::longestPath(), 't');
  const std::string longRef(platform::longestPath(), 'r');
  const std::string path(platform::longestPath(), 'p');
  return {
      {"Lines", "a\tb\nc d\te\n", false, {"a", "b", "c d", "e"}, nullptr, 0},
      {"LastLineUnterminated", "a\tb\nc\td", false, {"a", "b", "c", "d"}, nullptr, 0},
      {"Empty", "", false, {}, nullptr, 0},
      {"NoTab", "a\tb\nab\n", false, {"a", "b"}, kMalformedLine, 2},
      {"TwoTabs", "a\tb\tc\n", false, {}, kMalformedLine, 1},
      {"EmptyTest", "\tb\n", false, {}, kMalformedLine, 1},
      {"EmptyReference", "a\t\n", false, {}, kMalformedLine, 1},
      {"EmptyLinesSkipped", "\na\tb\n\n\r\nc\td\n\n\n", false, {"a", "b", "c", "d"}, nullptr, 0},
      {"EmptyLinesCountInNumbers", "a\tb\n\n\nno tab\n", false, {"a", "b"}, kMalformedLine, 4},
      {"CrLf", "a\tb\r\nc\td\r\n", false, {"a", "b", "c", "d"}, nullptr, 0},
      {"CrLfLastUnterminated", "a\tb\r", false, {"a", "b"}, nullptr, 0},
      {"CrOnlyBeforeLfTaken", "a\rx\tb\r\r\n", false, {"a\rx", "b\r"}, nullptr, 0},
      {"Bom",
       "\xEF\xBB\xBF"
       "a\tb\n",
       false,
       {"a", "b"},
       nullptr,
       0},
      {"BomAlone", "\xEF\xBB\xBF", false, {}, nullptr, 0},
      {"BomOnlyAtTheStart",
       "a\tb\n\xEF\xBB\xBF"
       "c\td\n",
       false,
       {"a", "b",
        "\xEF\xBB\xBF"
        "c",
        "d"},
       nullptr,
       0},
      {"ShortStart", "a", false, {}, kMalformedLine, 1},
      // Bytes of the mark, each alone where it would stand, are a path's.
      {"NoMarkButItsLastByte", "ab\xBF\tc\n", false, {"ab\xBF", "c"}, nullptr, 0},
      {"NoMarkButItsFirstBytes",
       "\xEF\xBB"
       "a\tc\n",
       false,
       {"\xEF\xBB"
        "a",
        "c"},
       nullptr,
       0},
      {"Utf16MarkAlone", "\xFF\xFE", false, {}, kUtf16List, 0},
      {"Utf16LittleEndian",
       "\xFF\xFE"
       "a\0\t\0b\0\n\0"s,
       false,
       {},
       kUtf16List,
       0},
      {"Utf16BigEndian", "\xFE\xFF\0a\0\t\0b\0\n"s, false, {}, kUtf16List, 0},
      {"Utf16LittleEndianNoMark", "a\0\t\0b\0\n\0"s, false, {}, kUtf16List, 0},
      {"Utf16BigEndianNoMark", "\0a\0\t\0b\0\n"s, false, {}, kUtf16List, 0},
      {"NulInALine", "a\tb\nc\0d\te\n"s, false, {"a", "b"}, kNulInLine, 2},
      {"NulLateInTheFirstLine", "ab\0\tc\n"s, false, {}, kNulInLine, 1},
      {"NulAtTheStartOfALaterLine", "a\tb\n\0c\td\n"s, false, {"a", "b"}, kNulInLine, 2},
      {"LongestLine", longTest + "\t" + longRef + "\r\n", false, {longTest, longRef}, nullptr, 0},
      {"LineTooLong",
       "a\tb\n" + longTest + "\t" + longRef + "r\n",
       false,
       {"a", "b"},
       kLineTooLong,
       2},
      {"Nul", "a\nb\0c\td\0e\0f\0"s, true, {"a\nb", "c\td", "e", "f"}, nullptr, 0},
      {"NulKeepsCrAndMark",
       "\xEF\xBB\xBF"
       "a\r\0b\r\n\0"s,
       true,
       {"\xEF\xBB\xBF"
        "a\r",
        "b\r\n"},
       nullptr,
       0},
      {"NulLastUnterminated", "a\0b"s, true, {"a", "b"}, nullptr, 0},
      {"NulOdd", "a\0b\0c\0"s, true, {"a", "b"}, kMalformedNulPair, 2},
      {"NulEmptyField", "a\0\0"s, true, {}, kMalformedNulPair, 1},
      {"NulLongestPath", path + '\0' + path + '\0', true, {path, path}, nullptr, 0},
      {"NulTestTooLong", path + "p" + '\0' + "r" + '\0', true, {}, kPathTooLong, 1},
      {"NulReferenceTooLong", "a\0b\0t\0"s + path + "p" + '\0', true, {"a", "b"}, kPathTooLong, 2},
  };
}

// What a reader gives: the fields of its pairs, and its error and line at the end.
struct Read {
  std::vector<std::string> fields;
  const char* error = nullptr;
  std::uint64_t line = 0;
};

Read readAll(PairReader& reader) {
  Read read;
  std::string test;
  std::string reference;
  PairReader::Next next;
  while ((next = reader.next(test, reference)) == PairReader::Next::pair) {
    read.fields.push_back(test);
    read.fields.push_back(reference);
  }
  if (next == PairReader::Next::failed) {
    read.error = reader.error();
    read.line = reader.line();
    EXPECT_NE(read.error, nullptr);
  }
  // Once ended, it stays ended.
  EXPECT_EQ(reader.next(test, reference), next);
  return read;
}

class PairList : public testing::TestWithParam<ListCase> {};

// From a regular file, read with positioned reads as psnr-batch reads a named list.
TEST_P(PairList, GivesPairsOrTheErrorAndItsLineFromAFile) {
  const ListCase& c = GetParam();
  TempDir dir;
  const std::string name = dir.write("list", c.input);
  std::FILE* file = platform::openForReading(name.c_str());
  ASSERT_NE(file, nullptr);
  const int fd = platform::descriptorOf(file);
  EXPECT_EQ(countPairs(fd, c.nul), c.fields.size() / 2);
  PairReader reader(fd, c.nul, true);
  const Read read = readAll(reader);
  std::fclose(file);
  EXPECT_EQ(read.fields, c.fields);
  EXPECT_EQ(read.error, c.error);
  EXPECT_EQ(read.line, c.line);
}

// From a pipe that gives a short list a byte at a time: the start of the list, a line end and a
// field are each seen across reads.
TEST_P(PairList, GivesTheSameFromAPipeInPieces) {
  const ListCase& c = GetParam();
  int fds[2];
  ASSERT_TRUE(makePipe(fds));
  std::thread writer([&] {
    // A long input in pieces of an odd size, which a line end or a field's end falls across.
    const std::size_t piece = c.input.size() < 64 ? 1 : 509;
    for (std::size_t at = 0; at < c.input.size(); at += piece) {
      if (!writeAll(fds[1], c.input.data() + at, std::min(piece, c.input.size() - at))) {
        break;
      }
      // Each byte alone in the pipe, so that each read takes one.
      std::this_thread::sleep_for(std::chrono::microseconds(piece == 1 ? 200 : 0));
    }
    closeFd(fds[1]);
  });
  PairReader reader(fds[0], c.nul);
  const Read read = readAll(reader);
  // A reader that stopped early leaves the writer a pipe to finish into: drain it.
  char sink[4096];
  while (platform::readSome(fds[0], sink, sizeof sink) > 0) {
  }
  writer.join();
  closeFd(fds[0]);
  EXPECT_EQ(read.fields, c.fields);
  EXPECT_EQ(read.error, c.error);
  EXPECT_EQ(read.line, c.line);
}

INSTANTIATE_TEST_SUITE_P(Batch, PairList, testing::ValuesIn(listCases()),
                         [](const auto& info) { return info.param.name; });

// A named list is counted and then read, each from its start with positioned reads; a reader
// from the position (standard input redirected from a file) starts where it is, and on POSIX
// counting leaves that position alone (Windows moves it: no reader from the position is counted).
TEST(PairListCount, CountsAndReadsFromTheStartOrThePosition) {
  TempDir dir;
  const std::string name = dir.write("list", "a\tb\nc\td\n");
  std::FILE* file = platform::openForReading(name.c_str());
  ASSERT_NE(file, nullptr);
  const int fd = platform::descriptorOf(file);
  char first[4];
  ASSERT_EQ(platform::readSome(fd, first, sizeof first), 4);
  EXPECT_EQ(countPairs(fd, false), 2u);
  PairReader all(fd, false, true);
  EXPECT_EQ(readAll(all).fields, (std::vector<std::string>{"a", "b", "c", "d"}));
#if !defined(_WIN32)
  PairReader rest(fd, false);
  EXPECT_EQ(readAll(rest).fields, (std::vector<std::string>{"c", "d"}));
#endif
  std::fclose(file);
}

// A list that opens but cannot be read (a directory) is an error of no line, by either reading.
TEST(PairListRead, ADirectoryCannotBeRead) {
  TempDir dir;
  for (const bool positioned : {true, false}) {
    std::FILE* file = platform::openForReading(dir.path().string().c_str());
    ASSERT_NE(file, nullptr);
    PairReader reader(platform::descriptorOf(file), false, positioned);
    const Read read = readAll(reader);
    std::fclose(file);
    EXPECT_TRUE(read.fields.empty());
    EXPECT_EQ(read.error, batch_messages::kCouldNotReadList) << positioned;
    EXPECT_EQ(read.line, 0u);
  }
}

// A read that fails after some pairs is an error of the list, of no line, in both forms: here
// the pipe's descriptor becomes a directory's between two reads.
TEST(PairListRead, AReadErrorAfterPairsBelongsToNoLine) {
#if defined(_WIN32)
  GTEST_SKIP() << "puts a directory in a descriptor's place with dup2";
#else
  TempDir dir;
  // The failed read at the start of a pair, or within one.
  const std::pair<bool, std::string> cases[] = {
      {false, "a\tb\n"}, {false, "a\tb\nc\t"}, {true, "a\0b\0"s}, {true, "a\0b\0c\0"s}};
  for (const auto& [nul, text] : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_TRUE(writeAll(fds[1], text.data(), text.size()));
    PairReader reader(fds[0], nul);
    std::string test;
    std::string reference;
    ASSERT_EQ(reader.next(test, reference), PairReader::Next::pair);
    const int folder = open(dir.path().c_str(), O_RDONLY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(dup2(folder, fds[0]), fds[0]);
    close(folder);
    EXPECT_EQ(reader.next(test, reference), PairReader::Next::failed) << nul;
    EXPECT_EQ(reader.error(), batch_messages::kCouldNotReadList) << nul;
    EXPECT_EQ(reader.line(), 0u) << nul;
    close(fds[0]);
    close(fds[1]);
  }
#endif
}

// ---- the identity of a file, which --summary is checked by

TEST(FileIdentity, TellsOneFileFromAnotherByNameOrDescriptor) {
  TempDir dir;
  const std::string a = dir.write("a", "a");
  const std::string b = dir.write("b", "a");
  platform::FileIdentity byName;
  platform::FileIdentity other;
  platform::FileIdentity open;
  ASSERT_TRUE(platform::identityOfPath(a.c_str(), byName));
  ASSERT_TRUE(platform::identityOfPath(b.c_str(), other));
  EXPECT_TRUE(byName.regular);
  EXPECT_FALSE(byName == other);
  std::FILE* file = platform::openForReading(a.c_str());
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(platform::identityOf(platform::descriptorOf(file), open));
  std::fclose(file);
  EXPECT_TRUE(open == byName);
  platform::FileIdentity folder;
  ASSERT_TRUE(platform::identityOfPath(dir.path().string().c_str(), folder));
  EXPECT_FALSE(folder.regular);
  platform::FileIdentity missing;
  EXPECT_FALSE(platform::identityOfPath((dir.path() / "missing").string().c_str(), missing));
#if !defined(_WIN32)
  // A descriptor that names no file (closed) cannot be asked; Windows' runtime would end the
  // process at one.
  const int closed = dup(platform::descriptorOf(stdout));
  ASSERT_GE(closed, 0);
  close(closed);
  EXPECT_FALSE(platform::identityOf(closed, missing));
#endif
}

// The longest name a line may hold twice: Linux's PATH_MAX, and Windows' long path in UTF-8.
TEST(ListLimits, LongestPathIsTheSystemsOwn) {
#if defined(_WIN32)
  EXPECT_EQ(platform::longestPath(), 3u * 32768);
#elif defined(__linux__)
  EXPECT_EQ(platform::longestPath(), 4096u);
#else
  EXPECT_GE(platform::longestPath(), 1024u);
#endif
}

// ---- the options

struct OptionCase {
  std::vector<std::string> args;
  const char* error;
  const char* refused;  // the argument the error names
};

BatchOptions parse(std::vector<std::string> strings, const char*& error,
                   std::vector<std::string>& storage) {
  storage = std::move(strings);
  storage.insert(storage.begin(), "psnr-batch");
  std::vector<char*> argv;
  for (std::string& s : storage) {
    argv.push_back(s.data());
  }
  BatchOptions options;
  error = parseBatchOptions(static_cast<int>(argv.size()), argv.data(), options);
  return options;
}

TEST(BatchOptions, RefuseWhatTheyDoNotKnowNamingIt) {
  using namespace batch_messages;
  const OptionCase cases[] = {
      {{"--format", "jsonl", "--jobs=3", "-0", "--fail-below", "30.5", "list"}, nullptr, nullptr},
      {{"--bogus"}, kUnknownOption, "--bogus"},
      {{"--formats", "csv"}, kUnknownOption, "--formats"},
      {{"--format=csvx"}, kBadFormat, "csvx"},
      {{"--jobsx=2"}, kUnknownOption, "--jobsx=2"},
      {{"--progres"}, kUnknownOption, "--progres"},
      {{"--versions"}, kUnknownOption, "--versions"},
      {{"-00"}, kUnknownOption, "-00"},
      {{"--jobs"}, kMissingValue, "--jobs"},
      {{"--format", "xml"}, kBadFormat, "xml"},
      {{"--jobs", "0"}, kBadJobs, "0"},
      {{"--jobs", "1"}, nullptr, nullptr},
      {{"--jobs", "1024"}, nullptr, nullptr},  // psnr-batch(1): 1 to 1024
      {{"--jobs", "1025"}, kBadJobs, "1025"},
      {{"--jobs", "-1"}, kBadJobs, "-1"},
      {{"--jobs", "4x"}, kBadJobs, "4x"},
      {{"--jobs", ""}, kBadJobs, ""},
      // 2^32 + 4 and 2^64 + 4: digits that would wrap to 4.
      {{"--jobs", "4294967300"}, kBadJobs, "4294967300"},
      {{"--jobs=18446744073709551620"}, kBadJobs, "18446744073709551620"},
      {{"--jobs", "99999999999999999999"}, kBadJobs, "99999999999999999999"},
      {{"--fail-below", "abc"}, kBadThreshold, "abc"},
      {{"--fail-below", "inf"}, kBadThreshold, "inf"},
      {{"--fail-below", "30dB"}, kBadThreshold, "30dB"},
      {{"a", "b"}, kTwoLists, "b"},
      {{"--", "-0"}, nullptr, nullptr},
      {{"--version"}, nullptr, nullptr},
  };
  for (const OptionCase& c : cases) {
    std::vector<std::string> storage;
    const char* error = nullptr;
    const BatchOptions options = parse(c.args, error, storage);
    EXPECT_EQ(error, c.error) << c.args[0];
    if (c.refused == nullptr) {
      EXPECT_EQ(options.refused, nullptr) << c.args[0];
    } else {
      ASSERT_NE(options.refused, nullptr) << c.args[0];
      EXPECT_STREQ(options.refused, c.refused);
    }
  }
  std::vector<std::string> storage;
  const char* error = nullptr;
  const BatchOptions options = parse(
      {"--format", "jsonl", "--jobs=3", "-0", "--fail-below", "30.5", "list"}, error, storage);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(options.format, RecordFormat::jsonl);
  EXPECT_EQ(options.jobs, 3u);
  EXPECT_TRUE(options.nulSeparated);
  EXPECT_TRUE(options.hasThreshold);
  EXPECT_EQ(options.failBelow, 30.5);
  EXPECT_STREQ(options.failBelowText, "30.5");
  EXPECT_STREQ(options.listFile, "list");
  EXPECT_FALSE(options.version);
  EXPECT_TRUE(parse({"--version"}, error, storage).version);
  EXPECT_FALSE(parse({"--", "-0"}, error, storage).nulSeparated);
}

// ---- the exit status: the first that applies, each against every other

TEST(BatchExitStatus, TheFirstThatAppliesOutranksTheRest) {
  for (unsigned mask = 0; mask < 32; ++mask) {
    BatchOutcome outcome;
    outcome.recordsUnwritten = (mask & 1) != 0;
    outcome.summaryUnwritten = (mask & 2) != 0;
    outcome.listError = (mask & 4) != 0 ? batch_messages::kMalformedLine : nullptr;
    if ((mask & 8) != 0) {
      outcome.summary.values.addFailed();
    }
    outcome.below = (mask & 16) != 0 ? 1 : 0;
    const int expected = (mask & 3) != 0    ? kExitCouldNotWrite
                         : (mask & 4) != 0  ? kExitUsage
                         : (mask & 8) != 0  ? kExitSomeFailed
                         : (mask & 16) != 0 ? kExitBelowThreshold
                                            : 0;
    EXPECT_EQ(exitStatus(outcome), expected) << "case " << mask;
  }
}

// ---- records

TEST(BatchRecords, ASizeMismatchGivesBothSizesAfterPsnrsMessage) {
  PairResult result;
  result.error = kSizesDiffer;
  result.culprit = Culprit::sizes;
  result.testWidth = 1920;
  result.testHeight = 1088;
  result.refWidth = 1920;
  result.refHeight = 1080;
  const std::string message =
      "Pictures do't have the same size! (test 1920x1088, reference 1920x1080)";
  std::string tsv;
  appendPairRecord(tsv, RecordFormat::tsv, "t", "r", result);
  EXPECT_EQ(tsv, "t\tr\t\t\t\tsizes\t" + message + "\n");
  std::string json;
  appendPairRecord(json, RecordFormat::jsonl, "t", "r", result);
  EXPECT_EQ(json, "{\"test\":\"t\",\"reference\":\"r\",\"failed\":\"sizes\",\"message\":\"" +
                      message + "\"}\n");
  // Another failure keeps its message alone, whatever sizes the result holds.
  result.culprit = Culprit::test;
  result.error = "PGM::readPGM: Could not open file";
  std::string other;
  appendPairRecord(other, RecordFormat::csv, "t", "r", result);
  EXPECT_EQ(other, "t,r,,,,test,PGM::readPGM: Could not open file\n");
}

// ---- the pool, in this process

// Pairs of files in a folder.
class Pool : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("o.pgm", pgmFile(4, 2, "\000\020\040\060\100\120\140\376"s));
    dir_.write("d.pgm", pgmFile(4, 2, "\001\021\041\061\101\121\141\377"s));
    dir_.write("n.pgm", pgmFile(4, 2, "\012\032\052\072\112\132\152\364"s));
    // Differences 114 and 3: 13005 over 2 samples, 65025 / 6502.5 = 10 exactly: 10 dB.
    dir_.write("ten.pgm", pgmFile(2, 1, "\162\003"s));
    dir_.write("zero.pgm", pgmFile(2, 1, "\000\000"s));
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // The path as a record holds it: a backslash (every separator on Windows) is escaped.
  std::string field(const std::string& name) const {
    std::string text;
    for (const char c : path(name)) {
      text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    }
    return text;
  }
  std::string line(const char* test, const char* reference) const {
    return path(test) + "\t" + path(reference) + "\n";
  }
  // runBatch over `text`, read from a file, its records into `records`.
  BatchOutcome run(const std::string& text, const BatchOptions& options, std::string& records) {
    const std::string listName = dir_.write("list", text);
    const std::string outName = path("out");
    std::FILE* list = platform::openForReading(listName.c_str());
    std::FILE* out = std::fopen(outName.c_str(), "wb");
    EXPECT_NE(list, nullptr);
    EXPECT_NE(out, nullptr);
    BatchOutcome outcome;
    if (list != nullptr && out != nullptr) {
      PairReader reader(platform::descriptorOf(list), options.nulSeparated, true);
      outcome = runBatch(options, reader, out, nullptr, 0);
    }
    if (list != nullptr) {
      std::fclose(list);
    }
    if (out != nullptr) {
      EXPECT_EQ(std::fclose(out), 0);
    }
    records = readFile(outName);
    return outcome;
  }
  TempDir dir_;
};

// A PSNR equal to the threshold is not below it; one a little higher puts the pair below.
TEST_F(Pool, EqualToTheThresholdIsNotBelow) {
  ASSERT_EQ(psnrOfSum(13005, 2), 10.0);
  struct Case {
    double threshold;
    std::uint64_t below;
  } const cases[] = {{10.0, 0}, {10.000001, 1}, {9.999999, 0}};
  for (const Case& c : cases) {
    BatchOptions options;
    options.hasThreshold = true;
    options.failBelow = c.threshold;
    std::string records;
    const BatchOutcome outcome = run(line("ten.pgm", "zero.pgm"), options, records);
    EXPECT_EQ(outcome.below, c.below) << c.threshold;
    EXPECT_EQ(exitStatus(outcome), c.below > 0 ? kExitBelowThreshold : 0) << c.threshold;
    EXPECT_NE(records.find("\t10.0000\t13005\t2\t"), std::string::npos) << records;
  }
}

// Every pair below is counted, the first few are named by their records in input order, and a
// failed pair is never below.
TEST_F(Pool, CountsThePairsBelowAndKeepsTheFirstFew) {
  std::string text = line("missing.pgm", "o.pgm") + line("d.pgm", "o.pgm");
  for (int i = 0; i < 5; ++i) {
    text += line(i % 2 == 0 ? "n.pgm" : "ten.pgm", i % 2 == 0 ? "o.pgm" : "zero.pgm");
  }
  BatchOptions options;
  options.hasThreshold = true;
  options.failBelow = 30;
  options.jobs = 3;
  std::string records;
  const BatchOutcome outcome = run(text, options, records);
  EXPECT_EQ(outcome.below, 5u);
  ASSERT_EQ(outcome.firstBelow.size(), kBelowNamed);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = records.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(records.substr(at, end - at + 1));
  }
  ASSERT_EQ(lines.size(), 7u);
  for (std::size_t i = 0; i < kBelowNamed; ++i) {
    EXPECT_EQ(outcome.firstBelow[i], lines[2 + i]);
  }
  EXPECT_EQ(exitStatus(outcome), kExitSomeFailed);
}

// No more jobs start than pairs wait: one pair starts one, whatever --jobs; the default (0:
// every allowed CPU) ends and starts no more than the CPUs; many pairs start no more than asked.
TEST_F(Pool, StartsNoMoreJobsThanPairsWait) {
  struct Case {
    unsigned jobs;
    int pairs;
    unsigned most;
  } const cases[] = {{8, 1, 1}, {0, 1, 1}, {1, 20, 1}, {3, 40, 3}, {0, 40, allowedCpuCount()}};
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < c.pairs; ++i) {
      text += line(i % 2 == 0 ? "d.pgm" : "n.pgm", "o.pgm");
    }
    BatchOptions options;
    options.jobs = c.jobs;
    std::string records;
    const BatchOutcome outcome = run(text, options, records);
    EXPECT_EQ(outcome.summary.values.scored(), static_cast<std::uint64_t>(c.pairs));
    EXPECT_GE(outcome.jobsStarted, 1u) << "--jobs " << c.jobs;
    EXPECT_LE(outcome.jobsStarted, c.most) << "--jobs " << c.jobs << ", " << c.pairs << " pairs";
  }
}

// The last progress line: the noun agrees with the total, or without one with the pairs done.
TEST_F(Pool, ProgressSaysPairOrPairs) {
  struct Case {
    int pairs;
    std::uint64_t total;
    const char* last;
  } const cases[] = {{1, 0, "\r1 pair, "},      {2, 0, "\r2 pairs, "},
                     {1, 1, "\r1 of 1 pair, "}, {1, 2, "\r1 of 2 pairs, "},
                     {2, 1, "\r2 of 1 pair, "}, {0, 0, "\r0 pairs, "}};
  for (const Case& c : cases) {
    std::string text;
    for (int i = 0; i < c.pairs; ++i) {
      text += line(i == 0 ? "missing.pgm" : "d.pgm", "o.pgm");
    }
    const std::string listName = dir_.write("list", text);
    std::FILE* list = platform::openForReading(listName.c_str());
    std::FILE* out = std::tmpfile();
    std::FILE* progress = std::tmpfile();
    ASSERT_TRUE(list != nullptr && out != nullptr && progress != nullptr);
    PairReader reader(platform::descriptorOf(list), false, true);
    runBatch(BatchOptions{}, reader, out, progress, c.total);
    std::rewind(progress);
    std::string shown;
    for (int ch; (ch = std::fgetc(progress)) != EOF;) {
      shown += static_cast<char>(ch);
    }
    for (std::FILE* file : {list, out, progress}) {
      std::fclose(file);
    }
    const std::size_t last = shown.rfind('\r');
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(shown.substr(last, std::strlen(c.last)), c.last) << shown;
  }
}

// The module's pool: every pair scored in its place, on no more threads than pairs or jobs.
TEST_F(Pool, ScorePairsStartsNoMoreThreadsThanPairs) {
  struct Case {
    unsigned jobs;
    std::size_t pairs;
    unsigned most;  // threads beside the caller
  } const cases[] = {{8, 0, 0}, {8, 1, 0}, {1, 5, 0}, {3, 2, 1}, {3, 9, 2}, {0, 1, 0}};
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 0; i < c.pairs; ++i) {
      pairs.emplace_back(path(i % 2 == 0 ? "d.pgm" : "missing.pgm"), path("o.pgm"));
    }
    std::vector<PairResult> results(pairs.size());
    const unsigned started = scorePairs(pairs, results, c.jobs).threadsStarted;
    EXPECT_LE(started, c.most) << c.jobs << " jobs, " << c.pairs << " pairs";
    for (std::size_t i = 0; i < c.pairs; ++i) {
      EXPECT_EQ(results[i].error == nullptr, i % 2 == 0) << i;
    }
  }
}

#if !defined(_WIN32)
// Waits at most a generous minute for a line on `fd`; the line, or "" at the end or the deadline.
std::string lineFrom(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) {
      continue;
    }
    if (read(fd, &c, 1) != 1) {
      return "";
    }
    text += c;
    if (c == '\n') {
      return text;
    }
  }
  return "";
}
#endif

// Records stream from a pipe: a pair sent while the writer keeps the pipe open gets its record
// before the next pair is sent. Each pair waits alone, so one job scores them all whatever
// --jobs says; the progress line counts a failed pair as done, and shows more than its last
// line in a run that lasts longer than its 0.2 s.
TEST_F(Pool, RecordsStreamFromAPipeAsEachPairArrives) {
#if defined(_WIN32)
  GTEST_SKIP() << "waits for records with poll";
#else
  int list[2];
  int records[2];
  ASSERT_EQ(pipe(list), 0);
  ASSERT_EQ(pipe(records), 0);
  const std::string sent[] = {line("d.pgm", "o.pgm"), line("missing.pgm", "o.pgm"),
                              line("n.pgm", "o.pgm")};
  std::vector<std::string> got;
  std::thread feeder([&] {
    for (const std::string& pair : sent) {
      if (!writeAll(list[1], pair.data(), pair.size())) {
        break;
      }
      got.push_back(lineFrom(records[0]));
      if (got.back().empty()) {
        break;  // no record while the list stays open: give up, and let the run end
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    close(list[1]);
  });
  std::FILE* out = fdopen(records[1], "wb");
  ASSERT_NE(out, nullptr);
  std::FILE* progress = std::tmpfile();
  ASSERT_NE(progress, nullptr);
  BatchOptions options;
  options.jobs = 8;
  PairReader reader(list[0], false);
  const BatchOutcome outcome = runBatch(options, reader, out, progress, 0);
  std::fclose(out);
  feeder.join();
  close(list[0]);
  close(records[0]);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].substr(0, sent[0].size() - 1), sent[0].substr(0, sent[0].size() - 1));
  EXPECT_NE(got[1].find("\ttest\tPGM::readPGM: Could not open file\n"), std::string::npos);
  EXPECT_EQ(outcome.summary.values.scored() + outcome.summary.values.failed(), 3u);
  EXPECT_EQ(outcome.jobsStarted, 1u);
  std::rewind(progress);
  std::string shown;
  for (int c; (c = std::fgetc(progress)) != EOF;) {
    shown += static_cast<char>(c);
  }
  std::fclose(progress);
  EXPECT_GE(std::count(shown.begin(), shown.end(), '\r'), 3) << shown;
  EXPECT_NE(shown.find("\r2 pairs, "), std::string::npos) << shown;
  const std::string last = "\r3 pairs, ";
  ASSERT_GE(shown.size(), last.size());
  EXPECT_EQ(shown.substr(shown.rfind('\r'), last.size()), last) << shown;
  EXPECT_EQ(shown.back(), '\n');
#endif
}

// ---- the program

class BatchProgram : public Pool {};

TEST_F(BatchProgram, VersionAndUnknownOptionsNamed) {
  const auto version = runProcess(kBatch, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "psnr-batch " PSNR_VERSION "\n");
  EXPECT_EQ(version.err, "");
  const auto unknown = runProcess(kBatch, {"--formats", "csv"});
  EXPECT_EQ(unknown.status, kExitUsage);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "ERROR: unknown option (see psnr-batch --help): --formats\n");
  const auto jobs = runProcess(kBatch, {"--jobs=4294967300"});
  EXPECT_EQ(jobs.err, "ERROR: --jobs takes a whole number from 1 to 1024: 4294967300\n");
}

TEST_F(BatchProgram, FailBelowSaysHowManyAndNamesTheFirst) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    text += line("ten.pgm", "zero.pgm");
  }
  const std::string record =
      field("ten.pgm") + "\t" + field("zero.pgm") + "\t10.0000\t13005\t2\t\t\n";
  const auto four = runProcess(kBatch, {"--fail-below", "10.5", dir_.write("four", text)});
  EXPECT_EQ(four.status, kExitBelowThreshold);
  const std::string named =
      "ERROR: 4 pairs below --fail-below 10.5, the first 3:\n" + record + record + record;
  ASSERT_GE(four.err.size(), named.size());
  EXPECT_EQ(four.err.substr(four.err.size() - named.size()), named) << four.err;
  const auto one = runProcess(kBatch, {"--fail-below", "10.5", "--summary", path("summary"),
                                       dir_.write("one", line("ten.pgm", "zero.pgm"))});
  EXPECT_EQ(one.err, "ERROR: 1 pair below --fail-below 10.5:\n" + record);
  const auto none = runProcess(kBatch, {"--fail-below", "10", "--summary", path("summary"),
                                        dir_.write("one", line("ten.pgm", "zero.pgm"))});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "");
}

// A list whose name is not ASCII is opened, asked for its kind and counted by that name: the
// progress line has its total (on Windows too, where the name is UTF-16 to the system).
TEST_F(BatchProgram, AListNamedInAnyScriptIsCounted) {
  // Written through the seam, which names files in UTF-8 on every system.
  const std::string name = path("\xe5\x88\x97\xe8\xa1\xa8 \xc3\xa9.txt");
  const std::string text = line("d.pgm", "o.pgm");
  std::FILE* list = platform::openForWriting(name.c_str());
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), list), text.size());
  ASSERT_EQ(std::fclose(list), 0);
  const auto run = runProcess(kBatch, {"--progress", name});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("\r1 of 1 pair, "), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

#if !defined(_WIN32)
// Runs psnr-batch with standard input from `in` (a file name) and standard output to `out`.
test_support::ProcessResult runShell(const std::string& script,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", script, kBatch};
  all.insert(all.end(), args.begin(), args.end());
  return runProcess("/bin/sh", all);
}
#endif

// A summary file that is the regular file standard output writes to, or the list, is refused
// before anything is written; the same name on a device, which no opening empties, is not.
TEST_F(BatchProgram, RefusesASummaryThatIsTheRecordsOrTheList) {
#if defined(_WIN32)
  GTEST_SKIP() << "redirects with a POSIX shell";
#else
  const std::string text = line("d.pgm", "o.pgm");
  const std::string listName = dir_.write("list", text);
  const std::string out = path("out.tsv");
  ASSERT_EQ(symlink(listName.c_str(), path("list-link").c_str()), 0);
  ASSERT_EQ(link(listName.c_str(), path("list-hard").c_str()), 0);
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    const char* error;
  } const cases[] = {
      {"records",
       "exec \"$0\" --summary \"$1\" \"$2\" > \"$1\"",
       {out, listName},
       batch_messages::kSummaryIsOutput},
      {"appended records",
       "exec \"$0\" --summary \"$1\" \"$2\" >> \"$1\"",
       {out, listName},
       batch_messages::kSummaryIsOutput},
      {"list",
       "exec \"$0\" --summary \"$1\" \"$2\" > /dev/null",
       {listName, listName},
       batch_messages::kSummaryIsList},
      {"list by a link",
       "exec \"$0\" --summary \"$1\" \"$2\" > /dev/null",
       {path("list-link"), listName},
       batch_messages::kSummaryIsList},
      {"list by a hard link",
       "exec \"$0\" --summary \"$1\" \"$2\" > /dev/null",
       {path("list-hard"), listName},
       batch_messages::kSummaryIsList},
      {"list on standard input",
       "exec \"$0\" --summary \"$1\" < \"$2\" > /dev/null",
       {listName, listName},
       batch_messages::kSummaryIsList},
      {"a device", "exec \"$0\" --summary /dev/null \"$1\" > /dev/null", {listName}, nullptr},
      {"another file",
       "exec \"$0\" --summary \"$1\" \"$2\" > \"$3\"",
       {path("summary.tsv"), listName, out},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = runShell(c.script, c.args);
    if (c.error == nullptr) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_EQ(run.status, kExitUsage);
    EXPECT_EQ(run.err, "ERROR: "s + c.error + ": " + c.args[0] + "\n");
    EXPECT_EQ(readFile(listName), text);
    EXPECT_EQ(readFile(out), "");
  }
  EXPECT_EQ(readFile(path("summary.tsv")).substr(0, 9), "scored\t1\n");
#endif
}

// A summary file whose close fails (here with EIO, the close of a file on NFS) is not written:
// status 1 and the message, though every write before it went through.
TEST_F(BatchProgram, ASummaryWhoseCloseFailsIsUnwritten) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  const std::string summary = dir_.write("summary.tsv", "");  // trace_cut names an existing file
  const auto run = test_support::runUnderTraceCut(
      TRACE_CUT, {"--at", "close@" + summary + ":1", "--fail", "5"}, kBatch,
      {"--summary", summary, dir_.write("list", line("d.pgm", "o.pgm"))});
  ASSERT_NE(run.status, 125) << "the close was never made";
  EXPECT_EQ(run.status, kExitCouldNotWrite) << run.err;
  EXPECT_EQ(run.err, "ERROR: Could not write the summary\n");
  EXPECT_EQ(readFile(summary).substr(0, 9), "scored\t1\n");
}

// A read of the list that a signal interrupts (EINTR) is made again, from standard input as from
// a named file; here the one that finds its end, so that what the list holds is read all the
// same. A run that took the end for another interruption would never end.
TEST_F(BatchProgram, AnInterruptedReadOfTheListIsMadeAgain) {
#if defined(_WIN32)
  GTEST_SKIP() << "redirects with a POSIX shell";
#else
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  const std::string list = dir_.write("list", line("d.pgm", "o.pgm") + line("o.pgm", "d.pgm"));
  const auto plain = runProcess(kBatch, {list});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string counts = dir_.write("counts", "");
  for (const bool fromStdin : {true, false}) {
    SCOPED_TRACE(fromStdin ? "standard input" : "a named list");
    const std::string call = (fromStdin ? "read@" : "pread64@") + list;
    const std::string program = fromStdin ? "/bin/sh" : kBatch;
    const std::vector<std::string> args =
        fromStdin ? std::vector<std::string>{"-c", "exec \"$0\" < \"$1\"", kBatch, list}
                  : std::vector<std::string>{list};
    // The last read is the one that finds the end, however many the list took before it.
    const long reads =
        test_support::countCallsUnderTraceCut(TRACE_CUT, call, counts, program, args);
    ASSERT_GE(reads, 2);
    const auto run = test_support::runUnderTraceCut(
        TRACE_CUT, {"--at", call + ":" + std::to_string(reads), "--fail", "4"}, program, args,
        std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(run.err, plain.err);
  }
#endif
}

// Each status against the others it may outrank, as the program meets them.
TEST_F(BatchProgram, StatusesInTheirDocumentedOrder) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a POSIX shell and /dev/full";
#else
  if (access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  const std::string good = line("d.pgm", "o.pgm");
  const std::string low = line("n.pgm", "o.pgm");
  const std::string failed = line("missing.pgm", "o.pgm");
  const std::string malformed = "no tab\n";
  const std::string writeSummary = "Could not write the summary";
  const std::string writeRecords = "Could not write the result";
  const std::string lineError = "ERROR: line 2: malformed line";
  struct Case {
    const char* name;
    std::string list;
    std::string options;
    std::string redirect;
    int status;
    std::vector<std::string> errHas;
  } const cases[] = {
      {"malformed and summary unwritable",
       good + malformed,
       "--summary /dev/full",
       "",
       1,
       {lineError, writeSummary}},
      {"malformed and records unwritable", good + malformed, "", "> /dev/full", 1, {writeRecords}},
      {"csv header alone unwritable", "", "--format csv", "> /dev/full", 1, {writeRecords}},
      {"failed and summary unwritable", failed, "--summary /dev/full", "", 1, {writeSummary}},
      {"below and summary unwritable",
       low,
       "--fail-below 30 --summary /dev/full",
       "",
       1,
       {writeSummary, "ERROR: 1 pair below"}},
      {"malformed and failed", failed + malformed, "", "", 2, {lineError}},
      {"malformed and below",
       low + malformed,
       "--fail-below 30",
       "",
       2,
       {lineError, "ERROR: 1 pair below"}},
      {"failed and below", failed + low, "--fail-below 30", "", 3, {"ERROR: 1 pair below"}},
      {"bad option and summary unwritable",
       good,
       "--bogus --summary /dev/full",
       "",
       2,
       {"unknown option"}},
      {"last empty line and below", low + "\n", "--fail-below 30", "", 4, {"ERROR: 1 pair below"}},
      {"help and output unwritable", good, "--help", "> /dev/full", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string listName = dir_.write("status-list", c.list);
    const auto run =
        runShell("exec \"$0\" " + c.options + " \"$1\" > /dev/null " + c.redirect, {listName});
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const std::string& part : c.errHas) {
      EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    }
  }
#endif
}

// A list that is no regular file is read once, for its pairs: with --progress its total is not
// counted first, which would take the pairs from a FIFO.
TEST_F(BatchProgram, AListThatIsNoRegularFileIsReadOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a FIFO";
#else
  const std::string fifo = path("fifo-list");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = line("d.pgm", "o.pgm") + line("n.pgm", "o.pgm");
  std::thread writer([&] {
    // Opened for as long as psnr-batch takes to open it; a run that never does is killed below.
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      writeAll(fd, text.data(), text.size());
      close(fd);
    }
  });
  const auto run = runProcess(kBatch, {"--progress", fifo});
  // A run that never opened the FIFO leaves the writer waiting: a reader of its own frees it.
  const int unblock = run.timedOut ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
  writer.join();
  if (unblock >= 0) {
    close(unblock);
  }
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
  EXPECT_NE(run.err.find("\r2 pairs, "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(" of "), std::string::npos) << run.err;
  // A regular file is counted first: its total is shown.
  const auto counted = runProcess(kBatch, {"--progress", dir_.write("list", text)});
  EXPECT_NE(counted.err.find("\r2 of 2 pairs, "), std::string::npos) << counted.err;
#endif
}

#if !defined(_WIN32)
pid_t spawnWith(const std::vector<std::string>& args, int in, const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> strings = args;
  std::vector<char*> argv;
  for (std::string& s : strings) {
    argv.push_back(s.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}
#endif

// A terminal on standard input: said once, on standard error, where the pairs are read from.
TEST_F(BatchProgram, SaysOnceThatPairsComeFromATerminal) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a pseudo-terminal";
#else
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    GTEST_SKIP() << "no pseudo-terminal";
  }
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const std::string err = path("err");
  const pid_t pid = spawnWith({kBatch}, terminal, err);
  close(terminal);
  ASSERT_GT(pid, 0);
  // A pair, then the terminal's end of input (Ctrl-D at the start of a line).
  const std::string typed = line("d.pgm", "o.pgm") + "\x04";
  EXPECT_TRUE(writeAll(master, typed.data(), typed.size()));
  const int status = test_support::waitBounded(pid, std::chrono::seconds(60));
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string said = readFile(err);
  const std::string note =
      "psnr-batch: reading pairs from standard input, a line TEST<TAB>REF each, until its end\n";
  EXPECT_EQ(said.substr(0, note.size()), note) << said;
  EXPECT_EQ(said.find(note, 1), std::string::npos) << said;
  // Not said when standard input is no terminal.
  const auto piped = runProcess(kBatch, {});
  EXPECT_EQ(piped.err.find("reading pairs"), std::string::npos);
#endif
}

// An endless input ends at once with status 2, a line of NULs or of text longer than any pair
// can be; and so does a line of 1 MB, without holding it.
TEST_F(BatchProgram, AnEndlessOrHugeLineEndsAtOnceAsMalformed) {
#if defined(_WIN32)
  GTEST_SKIP() << "reads /dev/zero";
#else
  const std::string tooLong = "ERROR: line 1: "s + batch_messages::kLineTooLong + "\n";
  const int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  const pid_t pid = spawnWith({kBatch}, zero, path("err"));
  close(zero);
  ASSERT_GT(pid, 0);
  const int status = test_support::waitBounded(pid, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitUsage);
  EXPECT_EQ(readFile(path("err")).substr(0, tooLong.size()), tooLong);
  const auto nul = runShell("exec \"$0\" -0 < /dev/zero", {});
  EXPECT_EQ(nul.status, kExitUsage);
  EXPECT_EQ(nul.err.substr(0, 15), "ERROR: line 1: ");
  const auto huge = runProcess(kBatch, {dir_.write("huge", std::string(1 << 20, 'a') + "\tb\n")});
  EXPECT_EQ(huge.status, kExitUsage);
  EXPECT_EQ(huge.err.substr(0, tooLong.size()), tooLong);
#endif
}

// Under an address-space limit too small for the run, psnr-batch ends with a status of its table
// and a message, never by a signal (an allocation failure escaping as std::bad_alloc).
TEST_F(BatchProgram, AnAllocationFailureIsNeverACrash) {
#if defined(_WIN32)
  GTEST_SKIP() << "limits the address space with prlimit";
#else
  if (test_support::kUnderEmulation || test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address-space limit binds the emulator or the sanitizer's shadow";
  }
  if (runProcess("/bin/sh", {"-c", "command -v prlimit"}).status != 0) {
    GTEST_SKIP() << "no prlimit (Debian: util-linux)";
  }
  // Pairs of 1 MiB, read into memory; 1024 jobs, whose window and stacks do not all fit.
  const auto a = test_support::randomBytes(1 << 20, 7);
  const auto b = test_support::randomBytes(1 << 20, 8);
  dir_.write("a.pgm", pgmFile(1024, 1024, std::string(a.begin(), a.end())));
  dir_.write("b.pgm", pgmFile(1024, 1024, std::string(b.begin(), b.end())));
  std::string text;
  for (int i = 0; i < 20; ++i) {
    text += line("a.pgm", "b.pgm");
  }
  const std::string listName = dir_.write("list", text);
  int statusesSeen = 0;
  for (int kib = 1024; kib <= 8192; kib += 256) {
    const std::string limited = "prlimit --as=" + std::to_string(kib << 10) + " \"$0\" ";
    if (runProcess("/bin/sh", {"-c", limited + "--version", kBatch}).status != 0) {
      continue;  // too small for the program to start at all
    }
    const auto run =
        runProcess("/bin/sh", {"-c", limited + "--jobs 1024 \"$1\"", kBatch, listName});
    SCOPED_TRACE(std::to_string(kib) + " KiB: " + run.err);
    EXPECT_GE(run.status, 0);
    EXPECT_LE(run.status, kExitBelowThreshold);
    if (run.status == kExitCouldNotWrite || run.status == kExitUsage) {
      EXPECT_NE(run.err.find("ERROR: "), std::string::npos);
    } else {
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 20);  // a record per pair
    }
    statusesSeen |= 1 << std::clamp(run.status, 0, 8);
  }
  // The limits run from too small for the list's window up to enough for every pair.
  EXPECT_NE(statusesSeen & 1, 0) << "no limit let every pair be scored";
  EXPECT_NE(statusesSeen & ~1, 0) << "every limit let every pair be scored";
#endif
}

}  // namespace
