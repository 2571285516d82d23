// Which way the shipped psnr takes to each file of a pair: a file whose last page the page cache
// holds is mapped and read in place; one still on disk is read with pread, piece by piece, as it
// is summed. Counted under trace_cut, for every pairing of the files' states.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <string>
#include <vector>

#include "PGM.h"
#include "testSupport.h"
#include "threadedSum.h"

using test_support::pgmFile;
using test_support::ProcessResult;
using test_support::squareSamples;
using test_support::TempDir;

namespace {

enum class State { resident, onDisk, firstHalf };

const char* nameOf(State state) {
  switch (state) {
    case State::resident:
      return "in the page cache";
    case State::onDisk:
      return "on disk";
    case State::firstHalf:
      return "its first half in the page cache";
  }
  return "";
}

// False when the file cannot be put in that state here.
bool put(const std::string& path, State state, std::size_t length) {
  if (state == State::resident) {
    test_support::readFirstBytes(path, length);
    return true;
  }
  if (!test_support::evict(path)) {
    return false;
  }
  if (state == State::firstHalf) {
    test_support::readFirstBytes(path, length / 2);
  }
  return true;
}

struct Pair {
  TempDir dir;
  std::string test, ref;
  std::size_t length;
  explicit Pair(int side, int height = 0) {
    height = height == 0 ? side : height;  // at most `side`
    const std::size_t samples = static_cast<std::size_t>(side) * height;
    test = dir.write("test.pgm", pgmFile(side, height, squareSamples(side, 1).substr(0, samples)));
    ref = dir.write("ref.pgm", pgmFile(side, height, squareSamples(side, 2).substr(0, samples)));
    length = pgmFile(side, height, "").size() + samples;
  }
  bool put(State testState, State refState) const {
    return ::put(test, testState, length) && ::put(ref, refState, length);
  }
};

// One piece, and several with a shorter last one.
constexpr int kSides[] = {64, 1000};
constexpr State kStates[] = {State::resident, State::onDisk, State::firstHalf};

TEST(ReadingPath, AFileOnDiskIsReadAndAResidentOneMappedInEveryPairing) {
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  for (const int side : kSides) {
    Pair pair(side);
    const std::string value = test_support::runProcess(PSNR_EXECUTABLE, {pair.test, pair.ref}).out;
    ASSERT_FALSE(value.empty());
    for (const State testState : kStates) {
      for (const State refState : kStates) {
        SCOPED_TRACE(std::to_string(side) + "², test " + nameOf(testState) + ", reference " +
                     nameOf(refState));
        for (const bool ofReference : {false, true}) {
          if (!pair.put(testState, refState)) {
            GTEST_SKIP() << test_support::kCannotEvict;
          }
          const std::string& file = ofReference ? pair.ref : pair.test;
          const long preads = test_support::countCallsUnderTraceCut(
              TRACE_CUT, "pread64@" + file, (pair.dir.path() / "count").string(), PSNR_EXECUTABLE,
              {pair.test, pair.ref});
          ASSERT_GE(preads, 0) << "the traced run failed";
          const State state = ofReference ? refState : testState;
          EXPECT_EQ(preads > 0, state != State::resident)
              << (ofReference ? "reference: " : "test: ") << preads << " preads";
        }
        ASSERT_TRUE(pair.put(testState, refState));
        const ProcessResult run = test_support::runProcess(PSNR_EXECUTABLE, {pair.test, pair.ref});
        EXPECT_EQ(run.out, value);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
      }
    }
  }
}

// What a file on disk is read with: few calls, each of a large piece.
TEST(ReadingPath, AFileOnDiskIsReadInLargePieces) {
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  Pair pair(2048);
  if (!pair.put(State::onDisk, State::onDisk)) {
    GTEST_SKIP() << test_support::kCannotEvict;
  }
  const long preads = test_support::countCallsUnderTraceCut(TRACE_CUT, "pread64@" + pair.test,
                                                            (pair.dir.path() / "count").string(),
                                                            PSNR_EXECUTABLE, {pair.test, pair.ref});
  // 4 MiB of samples in 128 KiB pieces, and the header's.
  EXPECT_GE(preads, 32);
  EXPECT_LE(preads, 34);
}

// Which way an aged file (in the page cache in small pieces) takes, beside a fresh one, in every
// pairing: read with pread where a 64-bit psnr sums it on at most three threads and it holds at
// least a thread's share of samples (2 MiB), mapped otherwise, and a fresh file always mapped;
// the value the same every way.
TEST(ReadingPath, AnAgedFileIsReadOnFewThreadsAndAFreshOneMapped) {
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << "this build counts no page faults, and maps every file in the page cache";
  }
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "under the sanitizers fresh files fault twice at the probes too, and are read";
  }
  struct Case {
    int side;
    unsigned cpus;
    bool agedIsRead;
    int height = 0;  // 0: as the side
  };
  const Case cases[] = {
      {4096, 1, true},
      {4096, 3, true},
      {4096, 4, false},
      {1448, 1, false},  // 2,096,704 samples: less than a thread's share
      {1449, 1, true},   // 2,099,601
      {2049, 1, true},   // 4 MiB and 4,097 samples: a last window too short to touch twice
      // Below two reading windows an aged pair is read on one thread, from them on on the
      // threads the size gives it; a fresh one is mapped on those threads either way.
      {2048, 3, true},
      {2896, 3, true},        // 8,386,816: less than two windows
      {2897, 3, true},        // 8,392,609
      {4096, 3, true, 2048},  // 8 Mi samples exactly: two windows
  };
  for (const Case& c : cases) {
    const test_support::OnCpus cpus(c.cpus);
    if (!cpus.ok()) {
      continue;  // a machine with fewer CPUs runs the cases that fit it
    }
    Pair pair(c.side, c.height);
    const std::size_t samples =
        pair.length - pgmFile(c.side, c.height ? c.height : c.side, "").size();
    const std::string value = test_support::runProcess(PSNR_EXECUTABLE, {pair.test, pair.ref}).out;
    ASSERT_FALSE(value.empty());
    for (const bool testAged : {false, true}) {
      for (const bool refAged : {false, true}) {
        SCOPED_TRACE(std::to_string(samples) + " samples on " + std::to_string(c.cpus) +
                     " CPUs, test " + (testAged ? "aged" : "fresh") + ", reference " +
                     (refAged ? "aged" : "fresh"));
        Pair made(c.side, c.height);
        if ((testAged && !test_support::age(made.test)) ||
            (refAged && !test_support::age(made.ref))) {
          GTEST_SKIP() << test_support::kCannotEvict;
        }
        for (const bool ofReference : {false, true}) {
          const std::string& file = ofReference ? made.ref : made.test;
          const long preads = test_support::countCallsUnderTraceCut(
              TRACE_CUT, "pread64@" + file, (made.dir.path() / "count").string(), PSNR_EXECUTABLE,
              {made.test, made.ref});
          // A 32-bit build reads none: its fresh files fault in small pieces too.
          const bool read =
              c.agedIsRead && sizeof(void*) >= 8 && (ofReference ? refAged : testAged);
          // Every piece of the samples, 128 KiB each, and the shorter last ones of each thread's
          // windows; but for a last window too short to touch twice (2049²), mapped.
          const long pieces =
              static_cast<long>((samples + SampleBuffer::kPiece - 1) / SampleBuffer::kPiece);
          EXPECT_GE(preads, read ? pieces - (c.side == 2049 ? 1 : 0) : 0)
              << (ofReference ? "reference" : "test");
          EXPECT_LE(preads, read ? pieces + 4 * static_cast<long>(c.cpus) : 0)
              << (ofReference ? "reference" : "test");
        }
        const bool anyRead = c.agedIsRead && sizeof(void*) >= 8 && (testAged || refAged);
        std::size_t threads = std::min<std::size_t>(c.cpus, samples / kSamplesPerThread);
        if (anyRead && samples < 2 * kReadWindow) {
          threads = 1;
        }
        const long clones = test_support::countCallsUnderTraceCut(
            TRACE_CUT, "clone", (made.dir.path() / "count").string(), PSNR_EXECUTABLE,
            {made.test, made.ref});
        EXPECT_EQ(clones, static_cast<long>(std::max<std::size_t>(threads, 1) - 1));
        const ProcessResult run = test_support::runProcess(PSNR_EXECUTABLE, {made.test, made.ref});
        EXPECT_EQ(run.out, value);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
      }
    }
  }
}

#if !defined(_WIN32)
// Puts bytes [begin, end) of the file, and only those, in small pieces in the page cache: evicted
// (whole folios, so both ends on 2 MiB boundaries or the file's end) until mincore finds none of
// them, then read back a page at a time without read-ahead. False where that does not take.
bool ageRange(const std::string& path, std::size_t begin, std::size_t end) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const long page = sysconf(_SC_PAGESIZE);
  void* view = mmap(nullptr, end - begin, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(begin));
  std::vector<unsigned char> pages((end - begin + page - 1) / page);
  bool gone = false;
  for (int attempt = 0; attempt < 200 && view != MAP_FAILED && !gone; ++attempt) {
    fsync(fd);
    posix_fadvise(fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin),
                  POSIX_FADV_DONTNEED);
    gone = mincore(view, end - begin, pages.data()) == 0 &&
           std::none_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
  }
  if (view != MAP_FAILED) {
    munmap(view, end - begin);
  }
  bool read = gone && posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM) == 0;
  std::vector<char> buffer(static_cast<std::size_t>(page));
  for (std::size_t at = begin; read && at < end; at += buffer.size()) {
    read = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) > 0;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_NORMAL);
  close(fd);
  return read;
}
#endif

// A pair too small for a window of its own per thread is asked in its middle only: an image aged
// from there to its end is read, one aged before there mapped, however the rest sits; in either
// slot.
TEST(ReadingPath, ASmallPairIsAskedInItsMiddle) {
#if defined(_WIN32)
  GTEST_SKIP() << "ages part of a file with posix_fadvise: POSIX only";
#else
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << "this build counts no page faults, and maps every file in the page cache";
  }
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "under the sanitizers fresh files fault twice at the probes too, and are read";
  }
  constexpr int kSide = 2048;  // 4 Mi samples, the middle at 2 MiB of the file and 17 bytes
  constexpr std::size_t kHalf = std::size_t{2} << 20;
  for (const bool ofReference : {false, true}) {
    for (const bool agedAfterTheMiddle : {true, false}) {
      SCOPED_TRACE(std::string(ofReference ? "reference" : "test") +
                   (agedAfterTheMiddle ? " aged from 2 MiB on" : " aged before 2 MiB"));
      Pair pair(kSide);
      const std::string& file = ofReference ? pair.ref : pair.test;
      const bool aged =
          agedAfterTheMiddle ? ageRange(file, kHalf, pair.length) : ageRange(file, 0, kHalf);
      if (!aged) {
        GTEST_SKIP() << "part of a file cannot be put in small pieces here";
      }
      const long preads = test_support::countCallsUnderTraceCut(
          TRACE_CUT, "pread64@" + file, (pair.dir.path() / "count").string(), PSNR_EXECUTABLE,
          {pair.test, pair.ref});
      const long pieces = static_cast<long>(
          (std::size_t{kSide} * kSide + SampleBuffer::kPiece - 1) / SampleBuffer::kPiece);
      // A 32-bit build reads none: its fresh files fault in small pieces too.
      EXPECT_EQ(preads, agedAfterTheMiddle && sizeof(void*) >= 8 ? pieces : 0);
    }
  }
#endif
}

}  // namespace

// A read of a file on disk that fails (EIO, as a failing disk gives), in either slot: at a piece
// of its samples the run ends with the samples message, never with a value; at its header the
// stream path reads the file as it then is, as for any header that cannot be read in place. A
// read interrupted by a signal (EINTR) is made again, wherever it comes.
TEST(ReadingPath, AFailedReadEndsTheRunWithAMessage) {
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  for (const char* reason : {"5", "4"}) {
    for (const bool ofReference : {false, true}) {
      for (const int call : {1, 2, 5}) {
        SCOPED_TRACE(std::string(ofReference ? "reference" : "test") + ", pread " +
                     std::to_string(call) + ", errno " + reason);
        Pair pair(1000);
        const ProcessResult plain =
            test_support::runProcess(PSNR_EXECUTABLE, {pair.test, pair.ref});
        if (!pair.put(State::onDisk, State::onDisk)) {
          GTEST_SKIP() << test_support::kCannotEvict;
        }
        const std::string& file = ofReference ? pair.ref : pair.test;
        const ProcessResult run = test_support::runUnderTraceCut(
            TRACE_CUT, {"--at", "pread64@" + file + ":" + std::to_string(call), "--fail", reason},
            PSNR_EXECUTABLE, {pair.test, pair.ref});
        if (call == 1 || std::string(reason) == "4") {
          EXPECT_EQ(run.out, plain.out);
          EXPECT_EQ(run.status, 0);
          continue;
        }
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "ERROR: PGM::readPGM: Could not read all samples\n");
        EXPECT_EQ(run.status, 1);
      }
    }
  }
}
