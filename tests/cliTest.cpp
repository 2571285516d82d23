#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commandLine.h"
#include "sumSquaredDifferences.h"
#include "testSupport.h"

using namespace std::string_literals;
using test_support::pgmFile;
using test_support::runProcess;
using test_support::TempDir;

namespace {

const std::string kUsage =
    "PSNR (TestFile) (RefFile)\n\n"
    "\tTestFile - test image in PGM format\n"
    "\tRefFile  - reference image in PPM format\n\n";

struct CliCase {
  const char* name;
  std::vector<std::string> files;  // arguments, as names in the fixture folder
  std::string out;
  std::string err;
  int status;
};

void PrintTo(const CliCase& c, std::ostream* os) {
  *os << c.name;
}

// "fifo" is a FIFO with no writer: opening it would block, so a run that opens it times out.
const CliCase kCliCases[] = {
    {"NoArguments", {}, kUsage, "", 0},
    {"OneArgument", {"a.pgm"}, kUsage, "ERROR: Wrong number of arguments!\n", 0},
    {"ThreeArguments",
     {"a.pgm", "b.pgm", "b.pgm"},
     kUsage,
     "ERROR: Wrong number of arguments!\n",
     0},
    {"MissingTestFileNeverOpensReference",
     {"absent.pgm", "fifo"},
     "",
     "ERROR: PGM::readPGM: Could not open file\n",
     1},
    {"BadTestFileNeverOpensReference",
     {"p6.pgm", "fifo"},
     "",
     "ERROR: PGM::readPGM: Wrong magic number\n",
     1},
    {"ReferenceWithTrailingBytes",
     {"a.pgm", "trailing.pgm"},
     "",
     "ERROR: PGM::readPGM: File contain additional data after image samples\n",
     1},
    {"SizesDiffer", {"a.pgm", "tall.pgm"}, kUsage, "ERROR: Pictures do't have the same size!\n", 0},
    {"SameWidthOtherHeight",
     {"a.pgm", "taller.pgm"},
     kUsage,
     "ERROR: Pictures do't have the same size!\n",
     0},
    {"SameHeightOtherWidth",
     {"wider.pgm", "a.pgm"},
     kUsage,
     "ERROR: Pictures do't have the same size!\n",
     0},
    {"DifferByOne", {"b.pgm", "a.pgm"}, "48.1308", "", 0},
    {"SameFileTwice", {"a.pgm", "a.pgm"}, "inf", "", 0},
};

class CommandLine : public testing::TestWithParam<CliCase> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    dir_->write("a.pgm", pgmFile(4, 2, "\x00\x10\x20\x30\x40\x50\x60\xfe"s));
    dir_->write("b.pgm", pgmFile(4, 2, "\x01\x11\x21\x31\x41\x51\x61\xff"));
    dir_->write("tall.pgm", pgmFile(2, 4, "abcdefgh"));
    dir_->write("taller.pgm", pgmFile(4, 3, "abcdefghijkl"));
    dir_->write("wider.pgm", pgmFile(5, 2, "abcdefghij"));
    dir_->write("trailing.pgm", pgmFile(4, 2, "abcdefgh\n"));
    dir_->write("p6.pgm", "P6 1 1 255\n\x01");
    fifo_ = std::make_unique<test_support::Fifo>(*dir_, "fifo");
  }
  static void TearDownTestSuite() {
    fifo_.reset();
    dir_.reset();
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<test_support::Fifo> fifo_;
};

std::unique_ptr<TempDir> CommandLine::dir_;
std::unique_ptr<test_support::Fifo> CommandLine::fifo_;

TEST_P(CommandLine, PrintsAndExitsExactly) {
  const CliCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& name : c.files) {
    args.push_back(name == "fifo" ? fifo_->path() : (dir_->path() / name).string());
  }
  const auto result = runProcess(PSNR_EXECUTABLE, args, std::chrono::seconds(10));
  ASSERT_FALSE(result.timedOut) << "psnr did not end (did it open the FIFO?)";
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, CommandLine, testing::ValuesIn(kCliCases),
                         [](const testing::TestParamInfo<CliCase>& info) {
                           return std::string(info.param.name);
                         });

// Every way a real file arrives, past each size threshold: regular files are mapped, FIFOs are
// streamed into heap blocks or, from 4 MiB, huge-page buffers, and the 16 MiB pair's sum is split
// over threads (from 4 MiB).
TEST(LargePairs, SameValueOnEveryPath) {
  for (const auto& [width, height] : {std::pair{512, 512}, std::pair{4096, 4096}}) {
    const std::size_t count = std::size_t(width) * height;
    std::string ref(count, '\0'), test(count, '\0');
    for (std::size_t i = 0; i < count; ++i) {
      ref[i] = static_cast<char>(i * 7);
      test[i] = static_cast<char>((i * 7) ^ (i % 5));
    }
    const auto* r = reinterpret_cast<const std::uint8_t*>(ref.data());
    const auto* t = reinterpret_cast<const std::uint8_t*>(test.data());
    const double mse = static_cast<double>(sumSquaredDifferencesScalar(r, t, count)) / count;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.4lf", 10.0 * std::log10(65025.0 / mse));

    TempDir dir;
    const std::string testBytes = pgmFile(width, height, test);
    const std::string refBytes = pgmFile(width, height, ref);
    const std::string testFile = dir.write("test.pgm", testBytes);
    const std::string refFile = dir.write("ref.pgm", refBytes);

    struct Way {
      const char* name;
      bool testThroughFifo;
      bool refThroughFifo;
    };
    for (const Way& way : {Way{"files", false, false}, Way{"fifos", true, true},
                           Way{"file and fifo", false, true}}) {
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + ", " + way.name);
      test_support::Fifo testFifo(dir, "test.fifo"), refFifo(dir, "ref.fifo");
      if (way.testThroughFifo) {
        testFifo.feed(testBytes);
      }
      if (way.refThroughFifo) {
        refFifo.feed(refBytes);
      }
      const auto result =
          runProcess(PSNR_EXECUTABLE, {way.testThroughFifo ? testFifo.path() : testFile,
                                       way.refThroughFifo ? refFifo.path() : refFile});
      EXPECT_EQ(result.out, expected);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    }
  }
}

#if !defined(_WIN32)
struct Ending {
  std::string err;
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;
};

// psnr with standard output the write end of a pipe whose reader has already gone.
Ending runIntoPipeWithoutReader(const std::vector<std::string>& args, bool ignoreSigpipe) {
  TempDir capture;
  const std::string errFile = (capture.path() / "err").string();
  const pid_t pid = fork();
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0 || close(fds[0]) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
      _exit(99);
    }
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, STDERR_FILENO);
    signal(SIGPIPE, ignoreSigpipe ? SIG_IGN : SIG_DFL);  // exec keeps "ignored"
    std::vector<char*> argv{const_cast<char*>(PSNR_EXECUTABLE)};
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(PSNR_EXECUTABLE, argv.data());
    _exit(98);
  }
  const int wstatus = test_support::waitBounded(pid);
  Ending ending;
  if (WIFEXITED(wstatus)) {
    ending.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    ending.signal = WTERMSIG(wstatus);
  }
  std::ifstream stream(errFile, std::ios::binary);
  ending.err.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  return ending;
}

#endif

// A value that cannot be written is a failed run: a script reading status 0 must have it.
TEST(UnwritableResult, EndsWithStatusOne) {
#if defined(_WIN32)
  // Windows has no SIGPIPE: a write into a pipe with no reader fails, and the run says so.
  TempDir dir;
  const std::string a = dir.write("a.pgm", pgmFile(2, 1, "ab"));
  const std::string b = dir.write("b.pgm", pgmFile(2, 1, "ac"));
  const auto value = test_support::runIntoClosedPipe(PSNR_EXECUTABLE, {a, b});
  EXPECT_EQ(value.err, "ERROR: Could not write the result\n");
  EXPECT_EQ(value.status, 1);
  const auto usage = test_support::runIntoClosedPipe(PSNR_EXECUTABLE, {});
  EXPECT_EQ(usage.err, "");
  EXPECT_EQ(usage.status, 0);
  const auto mismatch = test_support::runIntoClosedPipe(
      PSNR_EXECUTABLE, {a, dir.write("tall.pgm", pgmFile(1, 2, "ab"))});
  EXPECT_EQ(mismatch.err, "ERROR: Pictures do't have the same size!\n");
  EXPECT_EQ(mismatch.status, 0);
#else
  TempDir dir;
  const std::string a = dir.write("a.pgm", pgmFile(2, 1, "ab"));
  const std::string b = dir.write("b.pgm", pgmFile(2, 1, "ac"));
  const std::string kLine = "ERROR: Could not write the result\n";
  for (const char* redirect : {">&-", "> /dev/full"}) {
    SCOPED_TRACE(redirect);
    const auto result = runProcess(
        "/bin/sh",
        {"-c", std::string("exec \"$0\" \"$1\" \"$2\" ") + redirect, PSNR_EXECUTABLE, a, b});
    EXPECT_EQ(result.err, kLine);
    EXPECT_EQ(result.status, 1);
  }

  const Ending ignored = runIntoPipeWithoutReader({a, b}, true);
  EXPECT_EQ(ignored.err, kLine);
  EXPECT_EQ(ignored.status, 1);

  // As for any Unix tool, a vanished reader ends the run by SIGPIPE where that is not ignored.
  const Ending byDefault = runIntoPipeWithoutReader({a, b}, false);
  EXPECT_EQ(byDefault.signal, SIGPIPE);
  EXPECT_EQ(byDefault.err, "");

  // The usage text keeps status 0 whether or not it could be written: the status is the contract.
  const auto usage = runProcess("/bin/sh", {"-c", "exec \"$0\" > /dev/full", PSNR_EXECUTABLE});
  EXPECT_EQ(usage.err, "");
  EXPECT_EQ(usage.status, 0);
  const auto mismatch =
      runProcess("/bin/sh", {"-c", "exec \"$0\" \"$1\" \"$2\" > /dev/full", PSNR_EXECUTABLE, a,
                             dir.write("tall.pgm", pgmFile(1, 2, "ab"))});
  EXPECT_EQ(mismatch.err, "ERROR: Pictures do't have the same size!\n");
  EXPECT_EQ(mismatch.status, 0);
#endif
}

// A program can be started with an empty argv. Linux (since 5.18) passes {""} instead, so only a
// direct call shows argc 0: a wrong number of arguments, with argv[0] never read.
TEST(CommandLineCall, EmptyArgvIsAWrongNumberOfArguments) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs fork";
#else
  TempDir dir;
  const std::string outFile = (dir.path() / "out").string();
  const std::string errFile = (dir.path() / "err").string();
  std::fflush(nullptr);  // what the parent has buffered is not the child's to write
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
      _exit(99);
    }
    char* argv[] = {nullptr};
    const char* error = runCommandLine(0, argv);  // as main would report it
    if (error != nullptr) {
      std::fprintf(stderr, "ERROR: %s\n", error);
    }
    std::fflush(nullptr);
    _exit(error != nullptr ? 1 : 0);
  }
  const int wstatus = test_support::waitBounded(pid);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(test_support::readFile(outFile), kUsage);
  EXPECT_EQ(test_support::readFile(errFile), "ERROR: Wrong number of arguments!\n");
#endif
}

}  // namespace
