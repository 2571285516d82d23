#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "batch.h"
#include "computePSNR.h"
#include "options.h"
#include "pairList.h"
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

// spawn() hands this to posix_spawn, which does not search PATH, so it must hold a path and not a
// bare program name.
const std::string kBatch = PSNR_BATCH_EXECUTABLE;
const std::string kPsnr = PSNR_EXECUTABLE;

// ---- the program

// A folder of pairs and a list of them.
class BatchRun : public testing::Test {
 protected:
  void SetUp() override {
    dir_.write("o.pgm", pgmFile(4, 2, "\000\020\040\060\100\120\140\376"s));
    dir_.write("d.pgm", pgmFile(4, 2, "\001\021\041\061\101\121\141\377"s));
    dir_.write("n.pgm", pgmFile(4, 2, "\012\032\052\072\112\132\152\364"s));
    dir_.write("s.pgm", pgmFile(2, 2, "abcd"));
    dir_.write("t.pgm", "P5 2 2 255\nabcd\n");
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
  std::string list(const std::string& text) const { return dir_.write("list", text); }
  std::string pairs(std::initializer_list<std::pair<const char*, const char*>> names) const {
    std::string text;
    for (const auto& [test, reference] : names) {
      text += path(test) + "\t" + path(reference) + "\n";
    }
    return list(text);
  }
  TempDir dir_;
};

TEST_F(BatchRun, PrintsWhatPsnrPrintsForEachPairInInputOrder) {
  // A large pair first: with several jobs the small ones end first, and still come after it.
  const auto big = test_support::randomBytes(1024 * 1024, 1);
  const auto big2 = test_support::randomBytes(1024 * 1024, 2);
  dir_.write("big.pgm", pgmFile(1024, 1024, std::string(big.begin(), big.end())));
  dir_.write("big2.pgm", pgmFile(1024, 1024, std::string(big2.begin(), big2.end())));
  std::vector<std::pair<std::string, std::string>> names{{"big.pgm", "big2.pgm"}};
  for (int i = 0; i < 40; ++i) {
    names.emplace_back(i % 3 == 0 ? "d.pgm" : i % 3 == 1 ? "n.pgm" : "o.pgm", "o.pgm");
  }
  std::string text;
  std::string expected;
  for (const auto& [test, reference] : names) {
    text += path(test) + "\t" + path(reference) + "\n";
    const auto psnr = runProcess(kPsnr, {path(test), path(reference)});
    expected += field(test) + "\t" + field(reference) + "\t" + psnr.out + "\t";
  }
  const std::string listFile = list(text);
  for (const char* jobs : {"1", "4"}) {
    const auto run = runProcess(kBatch, {"--jobs", jobs, listFile});
    ASSERT_EQ(run.status, 0) << run.err;
    // Each record up to its sum: the test, the reference and the value psnr prints.
    std::istringstream lines(run.out);
    std::string got;
    for (std::string line; std::getline(lines, line);) {
      got += line.substr(0, line.find('\t', line.find('\t', line.find('\t') + 1) + 1) + 1);
    }
    EXPECT_EQ(got, expected) << "--jobs " << jobs;
  }
}

TEST_F(BatchRun, SumAndCountAreExact) {
  const auto run = runProcess(kBatch, {pairs({{"n.pgm", "o.pgm"}})});
  // Differences 10 x 7 and 10: 7 x 100 + 100 = 800 over 8 samples.
  EXPECT_EQ(run.out, field("n.pgm") + "\t" + field("o.pgm") + "\t28.1308\t800\t8\t\t\n");
}

struct StatusCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> pairs;
  std::vector<std::string> options;
  int status;
  // An empty string is found in any text, so a case that leaves it empty checks only the status
  // and the records.
  std::string errHas;  // a part of standard error
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

const StatusCase kStatusCases[] = {
    {"AllScored", {{"d.pgm", "o.pgm"}, {"o.pgm", "o.pgm"}}, {}, 0, "scored\t2\nfailed\t0\n"},
    {"SomeFailed",
     {{"missing.pgm", "o.pgm"}, {"d.pgm", "o.pgm"}, {"s.pgm", "o.pgm"}, {"d.pgm", "t.pgm"}},
     {},
     kExitSomeFailed,
     "scored\t1\nfailed\t3\n"},
    {"BelowThreshold",
     {{"d.pgm", "o.pgm"}, {"n.pgm", "o.pgm"}},
     {"--fail-below", "30"},
     kExitBelowThreshold,
     "min\t28.1308"},
    {"AboveThreshold", {{"d.pgm", "o.pgm"}, {"o.pgm", "o.pgm"}}, {"--fail-below", "30"}, 0, ""},
    {"FailedOutranksBelow",
     {{"missing.pgm", "o.pgm"}, {"n.pgm", "o.pgm"}},
     {"--fail-below", "30"},
     kExitSomeFailed,
     ""},
    {"BadOption", {}, {"--bogus"}, kExitUsage, "ERROR: unknown option"},
    {"Progress", {{"d.pgm", "o.pgm"}}, {"--progress"}, 0, "1 of 1 pair, "},
    {"SummaryJson",
     {{"d.pgm", "o.pgm"}},
     {"--format", "jsonl"},
     0,
     "{\"scored\":1,\"failed\":0,\"mean\":\"48.1308\""},
};

// Takes its parameter through WithParamInterface because BatchRun is already a testing::Test;
// TestWithParam would bring in a second one.
class BatchStatus : public BatchRun, public testing::WithParamInterface<StatusCase> {};

TEST_P(BatchStatus, TellsTheOutcome) {
  const StatusCase& c = GetParam();
  std::vector<std::string> args = c.options;
  std::string text;
  for (const auto& [test, reference] : c.pairs) {
    text += path(test) + "\t" + path(reference) + "\n";
  }
  args.push_back(list(text));
  const auto run = runProcess(kBatch, args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
  // Every pair gets its record, a failed one too.
  if (c.status != kExitUsage) {
    // Counting newlines counts records, as both formats used in the table end a record with one
    // and escape those inside a path.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), static_cast<long>(c.pairs.size()));
  }
  // No progress line unless asked for: standard error is no terminal here.
  EXPECT_EQ(run.err.find("pairs/s") != std::string::npos, c.name == "Progress"s);
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchStatus, testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchRun, FailedPairsSayWhichFile) {
  const auto run = runProcess(kBatch, {pairs({{"missing.pgm", "o.pgm"},
                                              {"o.pgm", "missing.pgm"},
                                              {"s.pgm", "o.pgm"},
                                              {"o.pgm", "t.pgm"}})});
  std::istringstream lines(run.out);
  std::vector<std::string> tails;
  for (std::string line; std::getline(lines, line);) {
    tails.push_back(line.substr(line.find("\t\t\t\t") + 4));
  }
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "test\tPGM::readPGM: Could not open file",
                       "reference\tPGM::readPGM: Could not open file",
                       "sizes\tPictures do't have the same size! (test 2x2, reference 4x2)",
                       "reference\tPGM::readPGM: File contain additional data after image samples",
                   }));
}

// A file cut short while psnr-batch scores the middle pair of three, small (read into memory)
// and large (mapped), in the test and the reference slot: at its first read, at its own
// mapping, or while it is mapped and the reference is mapped after it. That pair's record is
// one the file gave before or after the cut, and the pairs around it keep theirs.
TEST_F(BatchRun, AFileCutDuringTheBatchSpoilsOnlyItsOwnRecord) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  struct Case {
    const char* name;
    int side;
    bool cutReference;
    const char* call;  // the call after which the file is cut; "ref" names the reference
    const char* on;
  } const cases[] = {
      {"small test, at its read", 256, false, "read", "test"},
      {"small reference, at its read", 256, true, "read", "ref"},
      {"large test, while mapped", 2048, false, "mmap", "ref"},
      {"large reference, at its mapping", 2048, true, "mmap", "ref"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t count = std::size_t(c.side) * c.side;
    const auto a = test_support::randomBytes(count, 3);
    const auto b = test_support::randomBytes(count, 4);
    const std::string test =
        dir_.write("cut-test.pgm", pgmFile(c.side, c.side, std::string(a.begin(), a.end())));
    const std::string ref =
        dir_.write("cut-ref.pgm", pgmFile(c.side, c.side, std::string(b.begin(), b.end())));
    const std::string cut = c.cutReference ? ref : test;
    const std::string on = std::string(c.on) == "ref" ? ref : test;
    const std::string around = path("d.pgm") + "\t" + path("o.pgm") + "\n";
    const std::string listFile = list(around + test + "\t" + ref + "\n" + around);
    const std::string single = dir_.write("single", test + "\t" + ref + "\n");
    const std::string before = runProcess(kBatch, {single}).out;
    const auto run = test_support::runUnderTraceCut(
        TRACE_CUT, {"--at", std::string(c.call) + "@" + on + ":1", "--truncate", cut, "-100"},
        kBatch, {"--jobs", "1", listFile});
    const std::string after = runProcess(kBatch, {single}).out;
    ASSERT_NE(run.status, 125) << "the cut was never made";
    ASSERT_NE(before, after);
    std::istringstream lines(run.out);
    std::vector<std::string> records;
    for (std::string line; std::getline(lines, line);) {
      records.push_back(line + "\n");
    }
    ASSERT_EQ(records.size(), 3u) << run.out;
    const std::string aroundRecord = runProcess(kBatch, {list(around)}).out;
    EXPECT_EQ(records[0], aroundRecord);
    EXPECT_EQ(records[2], aroundRecord);
    EXPECT_TRUE(records[1] == before || records[1] == after)
        << records[1] << "is neither " << before << "nor " << after;
    EXPECT_EQ(run.status, records[1] == before ? 0 : kExitSomeFailed);
  }
}

// The calls of `call` that a run of psnr-batch over `listFile` makes, counted under trace_cut.
long callsOf(const std::string& call, const std::vector<std::string>& args, const TempDir& dir) {
  return test_support::countCallsUnderTraceCut(TRACE_CUT, call, (dir.path() / "calls").string(),
                                               kBatch, args);
}

// A job starts only when a pair waits for one: a list of one small pair, whose sum needs no
// threads of its own, starts one thread whatever --jobs says. And a job's last pair, here a
// mapped one, is left to the exit: it costs no munmap more than a pair read into memory.
TEST_F(BatchRun, StartsJobsAsPairsWaitAndLeavesTheLastRecordsToTheExit) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  const std::string small = dir_.write("small-list", path("d.pgm") + "\t" + path("o.pgm") + "\n");
  for (const char* jobs : {"1", "8"}) {
    EXPECT_EQ(callsOf("clone", {"--jobs", jobs, small}, dir_), 1) << "--jobs " << jobs;
  }
  if (test_support::kUnderAddressSanitizer) {
    return;  // its allocator maps and unmaps memory of its own, as many times as it likes
  }
  const std::size_t side = 2048;  // 4 MiB of samples and a header: mapped
  const auto samples = test_support::randomBytes(side * side, 5);
  dir_.write("mapped.pgm", pgmFile(side, side, std::string(samples.begin(), samples.end())));
  const std::string mapped =
      dir_.write("mapped-list", path("mapped.pgm") + "\t" + path("mapped.pgm") + "\n");
#if !defined(_WIN32)
  // One heap for every thread: a job's own heap would be trimmed with munmap as it ends.
  setenv("MALLOC_ARENA_MAX", "1", 1);
#endif
  const long smallCalls = callsOf("munmap", {"--jobs", "1", small}, dir_);
  const long mappedCalls = callsOf("munmap", {"--jobs", "1", mapped}, dir_);
#if !defined(_WIN32)
  unsetenv("MALLOC_ARENA_MAX");
#endif
  ASSERT_GE(smallCalls, 0);
  EXPECT_EQ(mappedCalls, smallCalls);
}

TEST_F(BatchRun, MalformedLineIsAUsageErrorNamingIt) {
  const std::string good = path("d.pgm") + "\t" + path("o.pgm") + "\n";
  const auto run = runProcess(kBatch, {list(good + good + "no tab here\n" + good)});
  EXPECT_EQ(run.status, kExitUsage);
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
  EXPECT_NE(run.err.find("ERROR: line 3: malformed line"), std::string::npos) << run.err;
}

TEST_F(BatchRun, UnreadableListIsAUsageErrorNamingTheFileAndWhy) {
  const auto run = runProcess(kBatch, {path("no-list")});
  EXPECT_EQ(run.status, kExitUsage);
  // The reason in the system's words: strerror's, or Windows' own text.
  const std::string start = "ERROR: could not open the list: " + path("no-list") + ": ";
  EXPECT_EQ(run.err.substr(0, start.size()), start);
  EXPECT_GT(run.err.size(), start.size() + 2) << run.err;
#if !defined(_WIN32)
  EXPECT_EQ(run.err, start + "No such file or directory\n");
#else
  // The system's ".\r\n" taken off: one line, ending as strerror's text does.
  const std::string why = run.err.substr(start.size());
  EXPECT_EQ(why.find_first_of("\r\n"), why.size() - 1) << why;
  EXPECT_NE(why[why.size() - 2], '.') << why;
#endif
}

TEST_F(BatchRun, ReadsStandardInputAndNulSeparatedLists) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a shell";
#else
  const std::string nul = path("d.pgm") + '\0' + path("o.pgm") + '\0';
  const std::string listFile = list(nul);
  const auto run = runProcess("/bin/sh", {"-c", "exec \"$0\" -0 < \"$1\"", kBatch, listFile});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, path("d.pgm") + "\t" + path("o.pgm") + "\t48.1308\t8\t8\t\t\n");
#endif
}

TEST_F(BatchRun, ARecordThatCannotBeWrittenEndsWithStatus1) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a shell and /dev/full";
#else
  if (access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  const std::string listFile = pairs({{"d.pgm", "o.pgm"}});
  const auto run =
      runProcess("/bin/sh", {"-c", "exec \"$0\" \"$1\" > /dev/full", kBatch, listFile});
  EXPECT_EQ(run.status, kExitCouldNotWrite);
  EXPECT_NE(run.err.find("ERROR: Could not write the result"), std::string::npos) << run.err;
  const auto summary = runProcess(kBatch, {"--summary", "/dev/full", listFile});
  EXPECT_EQ(summary.status, kExitCouldNotWrite);
  EXPECT_NE(summary.err.find("ERROR: Could not write the summary"), std::string::npos);
#endif
}

// The last flush is checked too: a csv header alone (nothing scored, or a malformed first line)
// to a full device is a record not written, which outranks the malformed line.
TEST_F(BatchRun, TheLastFlushIsChecked) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs a shell and /dev/full";
#else
  if (access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/full";
  }
  struct Case {
    const char* format;
    std::string list;
    int status;
  };
  const Case cases[] = {
      {"csv", "", kExitCouldNotWrite},
      {"tsv", "", 0},
      {"jsonl", "", 0},
      {"csv", "no tab\n", kExitCouldNotWrite},
      {"tsv", "no tab\n", kExitUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " of \"" + c.list + "\"");
    const auto run = runProcess("/bin/sh", {"-c", "exec \"$0\" --format \"$1\" \"$2\" > /dev/full",
                                            kBatch, c.format, list(c.list)});
    EXPECT_EQ(run.status, c.status) << run.err;
    const bool toldSo = run.err.find("ERROR: Could not write the result\n") != std::string::npos;
    EXPECT_EQ(toldSo, c.status == kExitCouldNotWrite) << run.err;
  }
#endif
}

TEST_F(BatchRun, SummaryFileTakesTheSummary) {
  const std::string file = path("summary.json");
  const auto run =
      runProcess(kBatch, {"--format", "jsonl", "--summary", file, pairs({{"d.pgm", "o.pgm"}})});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFile(file),
            "{\"scored\":1,\"failed\":0,\"mean\":\"48.1308\",\"pooled\":\"48.1308\",\"min\":{"
            "\"psnr\":\"48.1308\",\"test\":\"" +
                field("d.pgm") + "\",\"reference\":\"" + field("o.pgm") +
                "\"},\"max\":{\"psnr\":\"48.1308\",\"test\":\"" + field("d.pgm") +
                "\",\"reference\":\"" + field("o.pgm") + "\"},\"sse\":8,\"samples\":8}\n");
}

// Where no job thread can start (here an address-space limit with no room for a thread's
// stack), the thread that reads the list scores each pair itself, and every record is written.
// A job's stack is smaller than a thread's default (8 MiB): with room for 6 MiB more, where
// std::thread cannot start, a job still does.
TEST(BatchPool, ScoresOnTheReadingThreadWhenNoJobCanStart) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs fork and setrlimit";
#else
  if (test_support::kUnderEmulation || test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "the address-space limit binds the emulator or the sanitizer's shadow";
  }
  TempDir dir;
  const std::string a = dir.write("a.pgm", pgmFile(4, 2, "\000\020\040\060\100\120\140\376"s));
  const std::string b = dir.write("b.pgm", pgmFile(4, 2, "\001\021\041\061\101\121\141\377"s));
  const std::string listFile =
      dir.write("list", a + "\t" + b + "\n" + b + "\t" + a + "\n" + a + "\t" + a + "\n");
  unsigned started = 0;
  const auto scoreInto = [&](const std::string& outFile, unsigned jobs) -> const char* {
    std::FILE* list = std::fopen(listFile.c_str(), "rb");
    std::FILE* out = std::fopen(outFile.c_str(), "wb");
    if (list == nullptr || out == nullptr) {
      return "cannot open the list or the output";
    }
    BatchOptions options;
    options.jobs = jobs;
    PairReader reader(fileno(list), false);
    const BatchOutcome outcome = runBatch(options, reader, out, nullptr, 0);
    std::fclose(list);
    started = outcome.jobsStarted;
    if (std::fclose(out) != 0 || outcome.listError != nullptr || outcome.recordsUnwritten) {
      return "the batch failed";
    }
    return outcome.summary.values.scored() == 3 ? nullptr : "not every pair was scored";
  };
  const std::string expected = (dir.path() / "expected").string();
  ASSERT_EQ(scoreInto(expected, 1), nullptr);
  const struct {
    long roomKiB;
    bool jobStarts;
  } cases[] = {{2048, false}, {6144, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.roomKiB) + " KiB of address space left");
    const std::string got = (dir.path() / ("got" + std::to_string(c.roomKiB))).string();
    const std::string result = test_support::messageFromChild([&]() -> const char* {
      // Threads that hold every stack the C library keeps from threads that ended, so that a new
      // thread needs a new one: of the default size, and small ones, which take the cached
      // stacks of up to four times their size (a job's among them).
      std::mutex mutex;
      std::condition_variable wake;
      bool done = false;
      const auto hold = [&] {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return done; });
      };
      std::vector<std::thread> holders;
      platform::Thread small[16];
      std::size_t smallStarted = 0;
      for (int i = 0; i < 16; ++i) {
        holders.emplace_back(hold);
      }
      while (smallStarted < std::size(small) &&
             platform::startThread(
                 small[smallStarted], [](void* f) { (*static_cast<decltype(hold)*>(f))(); },
                 const_cast<void*>(static_cast<const void*>(&hold)), std::size_t{1} << 20)) {
        ++smallStarted;
      }
      const auto release = [&](const char* message) {
        {
          const std::lock_guard lock(mutex);
          done = true;
        }
        wake.notify_all();
        for (std::thread& holder : holders) {
          holder.join();
        }
        for (std::size_t i = 0; i < smallStarted; ++i) {
          platform::joinThread(small[i]);
        }
        return message;
      };
      long vmKiB = 0;
      std::ifstream status("/proc/self/status");
      for (std::string field; status >> field;) {
        if (field == "VmSize:") {
          status >> vmKiB;
        }
      }
      // What is mapped now and a little more: a thread's default stack cannot be had.
      const rlimit limit{static_cast<rlim_t>(vmKiB + c.roomKiB) * 1024,
                         static_cast<rlim_t>(vmKiB + c.roomKiB) * 1024};
      if (vmKiB == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        return release("cannot limit the address space");
      }
      try {
        std::thread([] {}).join();
        return release("a thread still started");
      } catch (const std::system_error&) {
      }
      if (const char* error = scoreInto(got, 4)) {
        return release(error);
      }
      return release((started > 0) == c.jobStarts ? nullptr
                     : c.jobStarts                ? "no job started"
                                                  : "a job started");
    });
    EXPECT_EQ(result, "(success)");
    EXPECT_EQ(readFile(got), readFile(expected));
  }
#endif
}

// ---- jobs and memory, seen from outside

#if !defined(_WIN32)
pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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

// The write end of the FIFO if a process has it open for reading, else -1: opened without
// blocking, which fails while there is no reader. Kept open, since closing it ends the reader's
// file.
int writerIfRead(const std::string& fifo) {
  // The caller owns the descriptor and has to close it.
  return open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
}

// As many test files are opened at once as there are jobs: FIFOs, each held open until fed.
void expectJobs(const TempDir& dir, const std::vector<std::string>& options, unsigned jobs) {
  std::string text;
  std::vector<std::string> fifos;
  for (unsigned i = 0; i < jobs + 1; ++i) {
    fifos.push_back((dir.path() / ("fifo" + std::to_string(i))).string());
    ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    text += fifos.back() + "\t" + (dir.path() / "o.pgm").string() + "\n";
  }
  std::vector<std::string> args{kBatch};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir.write("fifo-list", text));
  const pid_t pid = spawn(args, (dir.path() / "fifo-out").string());
  ASSERT_GT(pid, 0);
  // Waits for the jobs to open their FIFOs; the last one must wait for a free job.
  std::vector<int> writers(jobs + 1, -1);
  unsigned open = 0;
  for (int tries = 0; tries < 12000 && open < jobs; ++tries) {
    for (unsigned i = 0; i < jobs; ++i) {
      if (writers[i] < 0 && (writers[i] = writerIfRead(fifos[i])) >= 0) {
        ++open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(open, jobs);
  writers[jobs] = writerIfRead(fifos[jobs]);
  EXPECT_LT(writers[jobs], 0) << "a pair more than the jobs was opened";
  // Feeds every FIFO as a job opens it; a run that never opens one is killed, not waited for.
  const std::string image = pgmFile(4, 2, "\000\020\040\060\100\120\140\376"s);
  unsigned fed = 0;
  for (int tries = 0; tries < 12000 && fed < jobs + 1; ++tries) {
    for (unsigned i = 0; i <= jobs; ++i) {
      if (writers[i] == -2 || (writers[i] < 0 && (writers[i] = writerIfRead(fifos[i])) < 0)) {
        continue;
      }
      // A few bytes into an empty pipe: the write never blocks.
      EXPECT_EQ(write(writers[i], image.data(), image.size()), static_cast<ssize_t>(image.size()));
      close(writers[i]);
      writers[i] = -2;
      ++fed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (fed < jobs + 1) {
    kill(pid, SIGKILL);
  }
  const int status = test_support::waitBounded(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string out = readFile((dir.path() / "fifo-out").string());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(jobs + 1));
}

#endif

TEST_F(BatchRun, JobsRunThatManyPairsAtOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs FIFOs opened without blocking";
#else
  expectJobs(dir_, {"--jobs", "3"}, 3);
#endif
}

TEST_F(BatchRun, JobsDefaultToTheCpusThisProcessMayUse) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs FIFOs opened without blocking";
#else
  const unsigned cpus = allowedCpuCount();
  if (cpus > 64) {
    GTEST_SKIP() << cpus << " CPUs: too many FIFOs for this test";
  }
  expectJobs(dir_, {}, cpus);
#endif
}

#if !defined(_WIN32)
// The peak resident size (VmHWM) of a run over `lines` copies of one pair, in KiB, read while
// the run waits on a FIFO that ends the list: every pair before it has been taken by then. The
// child's own figure: a spawned child's rusage also counts the parent's memory before the exec.
long peakKiB(const TempDir& dir, const std::string& line, unsigned lines) {
  const std::string fifo = (dir.path() / ("last" + std::to_string(lines))).string();
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    return -1;
  }
  const std::string listFile = (dir.path() / "long-list").string();
  {
    std::ofstream out(listFile, std::ios::binary);
    for (unsigned i = 0; i < lines; ++i) {
      out << line;
    }
    out << fifo << "\t" << (dir.path() / "o.pgm").string() << "\n";
  }
  const pid_t pid = spawn({kBatch, "--jobs", "2", listFile}, "/dev/null");
  if (pid <= 0) {
    return -1;
  }
  int writer = -1;
  for (int tries = 0; tries < 60000 && (writer = writerIfRead(fifo)) < 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  long peak = -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; status >> field;) {
    if (field == "VmHWM:") {
      status >> peak;
    }
  }
  if (writer >= 0) {
    const std::string image = pgmFile(4, 2, "\000\020\040\060\100\120\140\376"s);
    EXPECT_EQ(write(writer, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(writer);
  } else {
    kill(pid, SIGKILL);
  }
  const int exitStatus = test_support::waitBounded(pid);
  return WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0 ? peak : -1;
}

#endif

TEST_F(BatchRun, MemoryStaysBoundedWhateverTheListsLength) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs FIFOs and /proc";
#else
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "the peak is the emulator's, whose translated code grows with the run";
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory, growing with the list";
  }
  const std::string line = path("d.pgm") + "\t" + path("o.pgm") + "\n";
  const long shortList = peakKiB(dir_, line, 5000);
  const long longList = peakKiB(dir_, line, 50000);
  ASSERT_GT(shortList, 0);
  ASSERT_GT(longList, 0);
  // Ten times the lines: a few MiB of list text and records, none of it kept.
  EXPECT_LT(longList, shortList + 2048) << "peak KiB: " << shortList << " and " << longList;
#endif
}

// One job reuses its buffers from pair to pair: 50 pairs of 1 MiB images fault in about one
// pair's 512 pages, where freeing every block after its pair faulted in ten times as many.
TEST_F(BatchRun, OneJobFaultsInItsBuffersOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << "counts minor faults with getrusage";
#else
  const std::vector<std::uint8_t> bytes = test_support::randomBytes(1 << 20, 9);
  const std::string image(bytes.begin(), bytes.end());
  dir_.write("a.pgm", pgmFile(1024, 1024, image));
  dir_.write("b.pgm", pgmFile(1024, 1024, std::string(image.rbegin(), image.rend())));
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text += path("a.pgm") + "\t" + path("b.pgm") + "\n";
  }
  std::FILE* listFile = std::fopen(list(text).c_str(), "rb");
  std::FILE* out = std::fopen((dir_.path() / "records").string().c_str(), "wb");
  ASSERT_NE(listFile, nullptr);
  ASSERT_NE(out, nullptr);
  const auto faults = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  BatchOptions options;
  options.jobs = 1;
  PairReader reader(fileno(listFile), false);
  const long before = faults();
  const BatchOutcome outcome = runBatch(options, reader, out, nullptr, 0);
  const long taken = faults() - before;
  std::fclose(listFile);
  std::fclose(out);
  EXPECT_EQ(outcome.summary.values.scored(), 50u);
  EXPECT_LT(taken, 4 * 512) << "minor faults";
#endif
}

}  // namespace
