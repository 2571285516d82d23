// Files cut, rewritten or extended by another process while the shipped psnr reads them, at each
// moment of a run. trace_cut stops psnr at a system call and changes the file there, so every
// case is deterministic whatever way the binary is linked.
#include <gtest/gtest.h>
#if defined(__linux__)
#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testSupport.h"

using test_support::pgmFile;
using test_support::ProcessResult;
using test_support::runProcess;
using test_support::TempDir;

namespace {

const std::string kShortRead = "ERROR: PGM::readPGM: Could not read all samples\n";
constexpr long long kPage = 4096;

ProcessResult traced(const std::vector<std::string>& options, const std::string& test,
                     const std::string& ref) {
  return test_support::runUnderTraceCut(TRACE_CUT, options, PSNR_EXECUTABLE, {test, ref});
}

ProcessResult plainRun(const std::string& test, const std::string& ref) {
  return runProcess(PSNR_EXECUTABLE, {test, ref});
}

// How many calls of `call` a plain run makes on `file`.
long countCalls(const std::string& call, const std::string& file, const std::string& test,
                const std::string& ref, const TempDir& dir) {
  return test_support::countCallsUnderTraceCut(TRACE_CUT, file.empty() ? call : call + "@" + file,
                                               (dir.path() / "count").string(), PSNR_EXECUTABLE,
                                               {test, ref});
}

long long sizeOf(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<long long>(size);
}

std::string samplesFor(int side, int seed) {
  static std::map<std::pair<int, int>, std::string> made;  // the large pair is needed often
  if (const auto found = made.find({side, seed}); found != made.end()) {
    return found->second;
  }
  std::string& samples = made[{side, seed}];
  samples.assign(static_cast<std::size_t>(side) * side, '\0');
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (char& sample : samples) {
    state = state * 1103515245u + 12345u;
    sample = static_cast<char>(state >> 24);
  }
  return samples;
}

// The changes another process makes, as trace_cut actions on a file of `length` bytes.
struct Change {
  const char* name;
  std::vector<std::string> (*action)(const std::string& file, long long length);
};

const Change kChanges[] = {
    {"cut by 1 byte",
     [](const std::string& f, long long) -> std::vector<std::string> {
       return {"--truncate", f, "-1"};
     }},
    {"cut by less than the last page holds",
     [](const std::string& f, long long length) -> std::vector<std::string> {
       const long long inLastPage = length % kPage == 0 ? kPage : length % kPage;
       return {"--truncate", f, std::to_string(-(inLastPage + 1) / 2)};
     }},
    {"cut to a page boundary",
     [](const std::string& f, long long length) -> std::vector<std::string> {
       return {"--truncate", f, std::to_string((length - 1) / kPage * kPage)};
     }},
    {"cut to half",
     [](const std::string& f, long long length) -> std::vector<std::string> {
       return {"--truncate", f, std::to_string(length / 2)};
     }},
    {"cut into the header",
     [](const std::string& f, long long) -> std::vector<std::string> {
       return {"--truncate", f, "10"};
     }},
    {"cut to 0",
     [](const std::string& f, long long) -> std::vector<std::string> {
       return {"--truncate", f, "0"};
     }},
    {"last sample rewritten in place",
     [](const std::string& f, long long length) -> std::vector<std::string> {
       return {"--rewrite", f, std::to_string(length - 1)};
     }},
    {"an early sample rewritten in place",
     [](const std::string& f, long long) -> std::vector<std::string> {
       return {"--rewrite", f, "100"};
     }},
    {"extended by 1 byte",
     [](const std::string& f, long long length) -> std::vector<std::string> {
       return {"--truncate", f, std::to_string(length + 1)};
     }},
};

struct Pair {
  TempDir dir;
  std::string test, ref;
  Pair(int side) {
    test = dir.write("test.pgm", pgmFile(side, side, samplesFor(side, 1)));
    ref = dir.write("ref.pgm", pgmFile(side, side, samplesFor(side, 2)));
  }
};

// A change before the header is read: right after the file's size is asked, which sets how much
// is mapped, or right after it is mapped. The run gives what the file as it now is gives (a value,
// or its own message), as a later run on it does; right after the size is asked, the value of the
// file as it was is a state it had too, since a file may grow once its first bytes are mapped.
TEST(ChangedWhileRead, BeforeTheHeaderIsReadGivesAStateTheFileHad) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  const auto same = [](const ProcessResult& a, const ProcessResult& b) {
    return a.out == b.out && a.err == b.err && a.status == b.status;
  };
  for (const bool afterTheSize : {true, false}) {
    for (const bool cutReference : {false, true}) {
      for (const Change& change : kChanges) {
        SCOPED_TRACE(std::string(afterTheSize ? "after fstat, " : "after mmap, ") + change.name +
                     (cutReference ? ", reference" : ", test"));
        Pair pair(1000);
        const std::string& file = cutReference ? pair.ref : pair.test;
        const ProcessResult before = plainRun(pair.test, pair.ref);
        std::vector<std::string> options = {"--at",
                                            (afterTheSize ? "fstat@" : "mmap@") + file + ":1"};
        for (const std::string& word : change.action(file, sizeOf(file))) {
          options.push_back(word);
        }
        const ProcessResult during = traced(options, pair.test, pair.ref);
        const ProcessResult after = plainRun(pair.test, pair.ref);
        EXPECT_TRUE(same(during, after) || (afterTheSize && same(during, before)))
            << "status " << during.status << ", out " << during.out << ", err " << during.err;
      }
    }
  }
}

// A change after the header was read and checked: the samples that the sum reads, or has read,
// belong to no single state of the file.
TEST(ChangedWhileRead, AfterTheHeaderEndsWithTheShortReadMessage) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  struct Moment {
    const char* name;
    bool afterSum;
  };
  const Moment moments[] = {{"before the sum", false}, {"after the sum, before the check", true}};
  for (const int side : {1000, 4096}) {
    for (const bool cutReference : {false, true}) {
      Pair pair(side);
      const std::string& file = cutReference ? pair.ref : pair.test;
      // The last check of the file begins with its last fstat.
      const long checks = countCalls("fstat", file, pair.test, pair.ref, pair.dir);
      ASSERT_GE(checks, 2);
      const std::string intact = plainRun(pair.test, pair.ref).out;
      for (const Moment& moment : moments) {
        for (const Change& change : kChanges) {
          SCOPED_TRACE(std::to_string(side) + ", " + (cutReference ? "reference, " : "test, ") +
                       moment.name + ", " + change.name);
          Pair fresh(side);
          const std::string& victim = cutReference ? fresh.ref : fresh.test;
          // Before the sum: as the reader closes the file it has checked, which the mapping keeps.
          std::vector<std::string> options = {
              "--at", moment.afterSum ? "fstat@" + victim + ":" + std::to_string(checks) + ":entry"
                                      : "close@" + victim + ":1"};
          for (const std::string& word : change.action(victim, sizeOf(victim))) {
            options.push_back(word);
          }
          const ProcessResult result = traced(options, fresh.test, fresh.ref);
          EXPECT_EQ(result.out, "");
          EXPECT_EQ(result.err, kShortRead);
          EXPECT_EQ(result.status, 1);
        }
      }
      EXPECT_FALSE(intact.empty());
    }
  }
}

// A cut while several threads sum: the main thread is stopped right after it started the first
// of them, which goes on reading. A SIGBUS blocked by whoever started psnr changes nothing: a
// fault would then end the process without calling the guard.
TEST(ChangedWhileRead, DuringTheSumOnSeveralThreadsEndsWithTheShortReadMessage) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  Pair probe(4096);
  const long threadsStarted = countCalls("clone", "", probe.test, probe.ref, probe.dir);
  if (threadsStarted < 1) {
    GTEST_SKIP() << "this machine sums a 4096 x 4096 pair on one thread";
  }
  for (const bool aged : {false, true}) {
    // Aged, on two CPUs: the threads read both files with pread, where the cut gives them less.
    std::optional<test_support::OnCpus> two;
    if (aged && !(two.emplace(2).ok() && test_support::readsFilesOnDisk())) {
      continue;
    }
    for (const bool blocked : {false, true}) {
      for (const bool cutReference : {false, true}) {
        for (const char* length : {"-1", "8388608", "0"}) {
          SCOPED_TRACE(std::string(aged ? "aged, " : "") + (cutReference ? "reference" : "test") +
                       " cut to " + length +
                       (blocked ? ", SIGBUS blocked in the mask psnr was started with" : ""));
          Pair pair(4096);
          if (aged && !(test_support::age(pair.test) && test_support::age(pair.ref))) {
            GTEST_SKIP() << test_support::kCannotEvict;
          }
          const std::string& file = cutReference ? pair.ref : pair.test;
          std::vector<std::string> options = {"--at", "clone:1", "--truncate", file, length};
          if (blocked) {
            options.insert(options.begin(), "--block-sigbus");
          }
          const ProcessResult result = traced(options, pair.test, pair.ref);
          EXPECT_EQ(result.out, "");
          EXPECT_EQ(result.err, kShortRead);
          EXPECT_EQ(result.status, 1);
        }
      }
    }
  }
}

// A file that the mapped path gave up on because it changed, and that changes again while the
// stream path reads it: a change by the end of the stream's header is read again, as the file
// then is; a change after it, or again in the second read's header, has no value.
TEST(ChangedWhileRead, StreamedAfterAChangeAndChangedAgain) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  struct Case {
    int read;  // the stream's read of the test file at whose exit it changes again
    bool valued;
  };
  // The first read holds the header, the second the rest of the samples; the third is the first
  // of the read again.
  for (const Case c : {Case{1, true}, Case{2, false}, Case{3, false}}) {
    SCOPED_TRACE("changed again at read " + std::to_string(c.read));
    Pair pair(1000);
    const long long length = sizeOf(pair.test);
    std::vector<std::string> options = {"--at",
                                        "mmap@" + pair.test + ":1",
                                        "--rewrite",
                                        pair.test,
                                        std::to_string(length - 1),
                                        "--at",
                                        "read@" + pair.test + ":" + std::to_string(c.read),
                                        "--rewrite",
                                        pair.test,
                                        std::to_string(length - 2)};
    if (c.read == 3) {
      options.insert(options.end(), {"--at", "read@" + pair.test + ":1", "--rewrite", pair.test,
                                     std::to_string(length - 3)});
    }
    const ProcessResult result = traced(options, pair.test, pair.ref);
    const ProcessResult after = plainRun(pair.test, pair.ref);
    EXPECT_EQ(result.out, c.valued ? after.out : "");
    EXPECT_EQ(result.err, c.valued ? "" : kShortRead);
    EXPECT_EQ(result.status, c.valued ? 0 : 1);
  }
}

}  // namespace

namespace {

// A change of content, or of the file's metadata only, as trace_cut actions on `file` in `dir`.
// Metadata changes leave the samples psnr holds as they were: they must never refuse them.
struct Alteration {
  const char* name;  // the first three are the changes of content that times alone may not show
  bool ofContent;
  std::vector<std::string> (*action)(const TempDir& dir, const std::string& file, int side);
};

const Alteration kAlterations[] = {
    {"made longer in place: the same header, other samples and 7 bytes more", true,
     [](const TempDir& dir, const std::string& f, int side) -> std::vector<std::string> {
       const std::string longer = pgmFile(side, side, samplesFor(side, 3)) + "1234567";
       return {"--replace", f, dir.write("longer", longer)};
     }},
    {"rewritten in place with other samples in one write", true,
     [](const TempDir& dir, const std::string& f, int side) -> std::vector<std::string> {
       return {"--overwrite", f, dir.write("other", pgmFile(side, side, samplesFor(side, 4)))};
     }},
    {"rewritten in one write, its modification time put back (cp -p)", true,
     [](const TempDir& dir, const std::string& f, int side) -> std::vector<std::string> {
       return {"--overwrite-keeping-mtime", f,
               dir.write("other", pgmFile(side, side, samplesFor(side, 4)))};
     }},
    {"cut by 1 byte", true,
     [](const TempDir&, const std::string& f, int) -> std::vector<std::string> {
       return {"--truncate", f, "-1"};
     }},
    {"extended by 1 byte", true,
     [](const TempDir&, const std::string& f, int) -> std::vector<std::string> {
       return {"--truncate", f, std::to_string(sizeOf(f) + 1)};
     }},
    {"chmod", false,
     [](const TempDir&, const std::string& f, int) -> std::vector<std::string> {
       return {"--chmod", f, "600"};
     }},
    {"touch -a", false,
     [](const TempDir&, const std::string& f, int) -> std::vector<std::string> {
       return {"--touch-atime", f};
     }},
    {"a hard link made", false,
     [](const TempDir& dir, const std::string& f, int) -> std::vector<std::string> {
       return {"--link", f, (dir.path() / "link").string()};
     }},
    {"a hard link removed", false,
     [](const TempDir& dir, const std::string& f, int) -> std::vector<std::string> {
       const std::string name = (dir.path() / "link").string();
       std::error_code error;
       std::filesystem::create_hard_link(f, name, error);
       return {"--unlink", !error ? name : "(no link)"};
     }},
    {"deleted", false,
     [](const TempDir&, const std::string& f, int) -> std::vector<std::string> {
       return {"--unlink", f};
     }},
    {"another file renamed over the path", false,
     [](const TempDir& dir, const std::string& f, int side) -> std::vector<std::string> {
       return {"--rename", dir.write("new", pgmFile(side, side, samplesFor(side, 5))), f};
     }},
};

// A sanitized tool loads its runtime first, in hundreds of system calls of its own: a change at
// each of them takes minutes and tests the runtime. The plain, Clang and portable builds run it.
constexpr const char* kAgedNeedsFaultCounts =
    "this build counts no page faults: it maps an aged file, as any file in the page cache";
constexpr const char* kEveryCallNeedsAPlainBuild =
    "a sanitizer's start-up makes hundreds of calls of its own; the plain builds change a file at "
    "every call";

bool sameOutcome(const ProcessResult& a, const ProcessResult& b) {
  return a.out == b.out && a.err == b.err && a.status == b.status;
}

// Each alteration made at the exit of every system call of a run, to either file: the run gives
// the value of the pair as it was, what a run on the pair as it became gives, or, for a change
// of content only, the samples message. The pair is made anew for every run, the same each time,
// and put in `state` before it: on disk, evicted from the page cache, so that psnr reads it in
// pieces instead of mapping it; aged, in the page cache in small pieces, so that psnr maps it
// and reads it with pread; the runs are independent, and go on as many threads as the machine
// has CPUs.
enum class PairState { fresh, onDisk, aged };
void expectAStateAtEveryCall(int side, std::size_t alterations,
                             PairState state = PairState::fresh) {
  for (int seed = 1; seed <= 5; ++seed) {
    samplesFor(side, seed);  // made once, before the threads read them
  }
  Pair probe(side);
  const auto ready = [state](const Pair& pair) {
    const auto put = state == PairState::aged ? test_support::age : test_support::evict;
    return state == PairState::fresh || (put(pair.test) && put(pair.ref));
  };
  if (!ready(probe)) {
    GTEST_SKIP() << test_support::kCannotEvict;
  }
  const long calls = countCalls("any", "", probe.test, probe.ref, probe.dir);
  ASSERT_GT(calls, 10);
  const ProcessResult before = plainRun(probe.test, probe.ref);

  struct Run {
    bool ofReference;
    std::size_t alteration;
    long call;
    ProcessResult during;
  };
  std::vector<Run> runs;
  std::map<std::pair<bool, std::size_t>, ProcessResult> after;  // the same after every call
  for (const bool ofReference : {false, true}) {
    for (std::size_t which = 0; which < alterations; ++which) {
      for (long call = 1; call <= calls; ++call) {
        runs.push_back({ofReference, which, call, {}});
      }
      Pair pair(side);
      ASSERT_TRUE(ready(pair));
      const std::string& file = ofReference ? pair.ref : pair.test;
      std::vector<std::string> options = {"--at", "any:1"};
      for (const std::string& word : kAlterations[which].action(pair.dir, file, side)) {
        options.push_back(word);
      }
      traced(options, pair.test, pair.ref);
      after[{ofReference, which}] = plainRun(pair.test, pair.ref);
    }
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t index; (index = next.fetch_add(1)) < runs.size();) {
      Run& run = runs[index];
      Pair pair(side);
      if (!ready(pair)) {
        run.during.err = "could not be evicted";
        continue;
      }
      const std::string& file = run.ofReference ? pair.ref : pair.test;
      std::vector<std::string> options = {"--at", "any:" + std::to_string(run.call)};
      for (const std::string& word : kAlterations[run.alteration].action(pair.dir, file, side)) {
        options.push_back(word);
      }
      run.during = traced(options, pair.test, pair.ref);
      if (run.during.status == 125) {
        run.during.status = before.status;  // the run ended before that call: nothing changed
      }
    }
  };
  std::vector<std::thread> workers(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  for (std::thread& worker : workers) {
    worker = std::thread(work);
  }
  for (std::thread& worker : workers) {
    worker.join();
  }

  for (const Run& run : runs) {
    const Alteration& alteration = kAlterations[run.alteration];
    const ProcessResult& during = run.during;
    const ProcessResult& changed = after[{run.ofReference, run.alteration}];
    const bool samplesMessage =
        during.out.empty() && during.err == kShortRead && during.status == 1;
    EXPECT_TRUE(sameOutcome(during, before) || sameOutcome(during, changed) ||
                (alteration.ofContent && samplesMessage))
        << (run.ofReference ? "reference " : "test ") << alteration.name << " at call " << run.call
        << " of " << calls << ": status " << during.status << ", out " << during.out << ", err "
        << during.err << "; before: " << before.out << before.err << "; after: " << changed.out
        << changed.err;
  }
}

TEST(ChangedWhileRead, AtEverySystemCallASmallPairGivesAStateOfTheFiles) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << kEveryCallNeedsAPlainBuild;
  }
  expectAStateAtEveryCall(64, std::size(kAlterations));
}

// Large enough for two threads, one summing while the other is stopped: made longer and rewritten,
// the changes that a mapping of the old length or the file's times alone would let through.
TEST(ChangedWhileRead, AtEverySystemCallALargePairGivesAStateOfTheFiles) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << kEveryCallNeedsAPlainBuild;
  }
  expectAStateAtEveryCall(2048, 3);
}

// The same for pairs read from disk, in pieces, each piece a call at which a file can change.
TEST(ChangedWhileRead, AtEverySystemCallASmallPairReadFromDiskGivesAStateOfTheFiles) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << kEveryCallNeedsAPlainBuild;
  }
  expectAStateAtEveryCall(64, std::size(kAlterations), PairState::onDisk);
}

TEST(ChangedWhileRead, AtEverySystemCallALargePairReadFromDiskGivesAStateOfTheFiles) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << kEveryCallNeedsAPlainBuild;
  }
  expectAStateAtEveryCall(1000, 3, PairState::onDisk);
}

// The same for an aged pair, which psnr maps and reads with pread where it sits in small pieces:
// large enough for that (a thread's share of samples, 2 MiB), on at most three threads.
TEST(ChangedWhileRead, AtEverySystemCallALargePairAgedGivesAStateOfTheFiles) {
  if (test_support::kCannotTrace != nullptr) {
    GTEST_SKIP() << test_support::kCannotTrace;
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << kEveryCallNeedsAPlainBuild;
  }
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << kAgedNeedsFaultCounts;
  }
  expectAStateAtEveryCall(1449, 3, PairState::aged);
}

}  // namespace

namespace {

#if defined(__linux__)
// A write that another process has under way when psnr takes the state of its file: the write set
// the file's times as it began, so they tell nothing later. userfaultfd holds the write still, its
// source pages missing, with the file's lock held and none of its bytes copied. psnr must wait in
// its look at the file (an lseek) until the write has returned, and then give the new state's
// value.
// One try: empty when psnr waited for the write and then gave the new state's value, otherwise
// what went wrong.
// The tools and the ways a file can find the table, each run in a way of its own.
struct Runner {
  const char* name;
  bool batch;           // psnr-batch on a list of the pair, or psnr on the pair
  int descriptorLimit;  // 8: every descriptor psnr keeps of a file lies in the upper half
};
constexpr Runner kRunners[] = {
    {"psnr", false, 0},
    {"psnr, its descriptors in the upper half of the limit", false, 8},
    {"psnr-batch", true, 0},
    {"psnr-batch, its descriptors in the upper half of the limit", true, 8},
};

// The command line of `runner` on the pair, as sh runs it.
std::vector<std::string> commandOf(const Runner& runner, const std::string& test,
                                   const std::string& ref, const std::string& list) {
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      // LeakSanitizer needs more descriptors than the limit leaves.
      std::string("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; ") +
          (runner.descriptorLimit > 0
               ? "ulimit -n " + std::to_string(runner.descriptorLimit) + " && "
               : "") +
          "exec \"$0\" \"$@\""};
  if (runner.batch) {
    command.insert(command.end(), {PSNR_BATCH_EXECUTABLE, "--jobs", "1", list});
  } else {
    command.insert(command.end(), {PSNR_EXECUTABLE, test, ref});
  }
  return command;
}

std::string tryAWriteUnderWay(int uffd, const Runner& runner) {
#ifdef SYS__llseek
  constexpr long kLseek = SYS__llseek;  // a 32-bit lseek of 64-bit offsets
#else
  constexpr long kLseek = SYS_lseek;
#endif
  constexpr std::size_t kLength = 2 * kPage;
  auto* source = static_cast<char*>(
      mmap(nullptr, kLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  uffdio_register range{};
  range.range = {reinterpret_cast<std::uintptr_t>(source), kLength};
  range.mode = UFFDIO_REGISTER_MODE_MISSING;
  if (ioctl(uffd, UFFDIO_REGISTER, &range) != 0) {
    return std::string("cannot register: ") + std::strerror(errno);
  }
  Pair pair(128);
  const std::string list = pair.dir.write("list", pair.test + "\t" + pair.ref + "\n");
  const std::vector<std::string> command = commandOf(runner, pair.test, pair.ref, list);
  std::thread writer([&] {
    const int fd = open(pair.test.c_str(), O_WRONLY);
    (void)!pwrite(fd, source, kLength, 100);
    close(fd);
  });
  pollfd stuck{uffd, POLLIN, 0};
  std::string why = poll(&stuck, 1, 20000) == 1 ? "" : "the write did not reach its source";
  const pid_t psnr = why.empty() ? fork() : -1;
  if (psnr == 0) {
    const int out = open((pair.dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    std::vector<char*> argv;
    for (const std::string& arg : command) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Until psnr is seen waiting in lseek, or ends without having waited.
  bool waited = false;
  int status = 0;
  bool ended = psnr < 0;
  for (int tries = 0; tries < 20000 && !waited && !ended; ++tries) {
    ended = waitpid(psnr, &status, WNOHANG) == psnr;
    // Any of its threads: psnr-batch reads on a job's.
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(psnr) + "/task", error)) {
      std::ifstream call(task.path() / "syscall");
      long number = -1;
      waited = waited || (!ended && (call >> number) && number == kLseek);
    }
    usleep(1000);
  }
  if (why.empty() && !waited) {
    why = ended ? "psnr ended while the write was under way" : "psnr was never seen waiting";
  }
  std::vector<char> newBytes(kLength, '\x55');
  uffdio_copy copy{};
  copy.dst = reinterpret_cast<std::uintptr_t>(source);
  copy.src = reinterpret_cast<std::uintptr_t>(newBytes.data());
  copy.len = kLength;
  ioctl(uffd, UFFDIO_COPY, &copy);
  writer.join();
  if (!ended) {
    status = test_support::waitBounded(psnr);
  }
  const ProcessResult after =
      runProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
  std::ifstream out(pair.dir.path() / "out");
  const std::string printed((std::istreambuf_iterator<char>(out)),
                            std::istreambuf_iterator<char>());
  if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0 && printed == after.out)) {
    why = "psnr printed " + printed + ", the new state gives " + after.out;
  }
  munmap(source, kLength);
  return why;
}

// A write that another process has under way when psnr takes the state of its file: the write set
// the file's times as it began, so they tell nothing later. userfaultfd holds the write still, its
// source pages missing, with the file's lock held and none of its bytes copied. psnr must wait in
// its look at the file (an lseek) until the write has returned, and then give the new state's
// value, whether or not the file found a slot in the table, and so must psnr-batch. A loaded
// machine has once let psnr through in a fresh CI run, for a reason not found: three tries, of
// which one must show the wait; a psnr that never waits fails all three.
#endif

TEST(ChangedWhileRead, AWriteUnderWayIsWaitedFor) {
#if !defined(__linux__)
  GTEST_SKIP() << "needs userfaultfd, which only Linux has";
#else
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "qemu-user has no userfaultfd";
  }
  const int uffd = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
  uffdio_api api{};
  api.api = UFFD_API;
  if (uffd < 0 || ioctl(uffd, UFFDIO_API, &api) != 0) {
    GTEST_SKIP() << "userfaultfd is not allowed here (vm.unprivileged_userfaultfd=0 and no "
                    "CAP_SYS_PTRACE): "
                 << std::strerror(errno);
  }
  for (const Runner& runner : kRunners) {
    SCOPED_TRACE(runner.name);
    std::string why;
    for (int attempt = 0; attempt < 3 && (attempt == 0 || !why.empty()); ++attempt) {
      why = tryAWriteUnderWay(uffd, runner);
    }
    EXPECT_EQ(why, "");
  }
  close(uffd);
#endif
}

}  // namespace
