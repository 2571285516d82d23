// Reading under descriptor and slot pressure, in the shipped psnr and psnr-batch: every reading
// path waits for a write under way, with or without a slot of the table of files; an open that
// finds no descriptor left is made again, never blamed on the file; a small file that changed
// before its header was read is read again, as it became. Run under trace_cut or a held limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testSupport.h"

using test_support::pgmFile;
using test_support::ProcessResult;
using test_support::runProcess;
using test_support::squareSamples;
using test_support::TempDir;

namespace {

struct Pair {
  TempDir dir;
  std::string test, ref, list;
  explicit Pair(int side) {
    test = dir.write("test.pgm", pgmFile(side, side, squareSamples(side, 1)));
    ref = dir.write("ref.pgm", pgmFile(side, side, squareSamples(side, 2)));
    list = dir.write("list", test + "\t" + ref + "\n");
  }
  std::string count() const { return (dir.path() / "count").string(); }
};

enum class Program { psnr, batch };

const char* nameOf(Program program) {
  return program == Program::psnr ? "psnr" : "psnr-batch";
}

std::string executable(Program program) {
  return program == Program::psnr ? PSNR_EXECUTABLE : PSNR_BATCH_EXECUTABLE;
}

std::vector<std::string> arguments(Program program, const Pair& pair) {
  return program == Program::psnr ? std::vector<std::string>{pair.test, pair.ref}
                                  : std::vector<std::string>{"--jobs", "1", pair.list};
}

// `command` run by sh with its descriptors limited to `limit` (none when 0).
ProcessResult runLimited(int limit, const std::vector<std::string>& command) {
  std::vector<std::string> args = {
      "-c",
      // LeakSanitizer cannot work under ptrace, nor with so few descriptors.
      std::string("export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; ") +
          (limit > 0 ? "ulimit -n " + std::to_string(limit) + " && " : "") + "exec \"$@\"",
      "sh"};
  args.insert(args.end(), command.begin(), command.end());
  return runProcess("/bin/sh", args, std::chrono::seconds(60));
}

bool canTrace() {
  return test_support::kCannotTrace == nullptr && !test_support::kOnWindows;
}

// How a file can find the table: a slot for it, its duplicate refused (as when the table is
// full), or its descriptor in the upper half of the limit.
enum class Slot { free, duplicateRefused, upperHalf };

const char* nameOf(Slot slot) {
  switch (slot) {
    case Slot::free:
      return "a slot free";
    case Slot::duplicateRefused:
      return "the duplicate refused";
    case Slot::upperHalf:
      return "the descriptor in the upper half of the limit";
  }
  return "";
}

}  // namespace

// The wait for a write under way is lseek(SEEK_DATA) on the file: made for every file read, in
// every program, whatever slot the file finds (psnr tries the mapping first, then the stream).
TEST(Descriptors, EveryReadingPathWaitsForAWriteUnderWay) {
  if (!canTrace()) {
    GTEST_SKIP() << (test_support::kCannotTrace != nullptr ? test_support::kCannotTrace
                                                           : test_support::kNeedsPosix);
  }
  for (const Program program : {Program::psnr, Program::batch}) {
    for (const Slot slot : {Slot::free, Slot::duplicateRefused, Slot::upperHalf}) {
      for (const bool ofReference : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(program)) + ", " + nameOf(slot) +
                     (ofReference ? ", reference" : ", test"));
        Pair pair(64);
        const std::string& file = ofReference ? pair.ref : pair.test;
        const ProcessResult plain = runProcess(executable(program), arguments(program, pair));
        std::vector<std::string> command = {TRACE_CUT, "--count", "lseek@" + file, pair.count()};
        // psnr asks for a duplicate for the mapping and again for the stream.
        const int duplicates = program == Program::psnr ? 2 : 1;
        for (int i = 1; slot == Slot::duplicateRefused && i <= duplicates; ++i) {
          command.insert(command.end(),
                         {"--at", "fcntl@" + file + ":" + std::to_string(i), "--fail", "24"});
        }
        command.emplace_back("--");
        command.push_back(executable(program));
        for (const std::string& arg : arguments(program, pair)) {
          command.push_back(arg);
        }
        const ProcessResult run = runLimited(slot == Slot::upperHalf ? 8 : 0, command);
        if (run.status == 77) {
          GTEST_SKIP() << "trace_cut cannot trace here";
        }
        EXPECT_EQ(run.out, plain.out);
        EXPECT_EQ(run.status, 0) << run.err;
        std::ifstream counted(pair.count());
        long waits = -1;
        counted >> waits;
        EXPECT_GE(waits, 1) << "no wait for a write under way";
      }
    }
  }
}

// An open that finds no descriptor left (EMFILE, ENFILE) is made again; another reason, or a
// second shortage with no other read under way to give one back, is the open's own message.
TEST(Descriptors, AnOpenThatFoundNoDescriptorIsMadeAgain) {
  if (!canTrace()) {
    GTEST_SKIP() << (test_support::kCannotTrace != nullptr ? test_support::kCannotTrace
                                                           : test_support::kNeedsPosix);
  }
  struct Case {
    std::vector<const char*> reasons;  // what the file's opens fail with, one after another
    bool scored;
  };
  const Case cases[] = {
      {{"24"}, true},         // EMFILE
      {{"23"}, true},         // ENFILE
      {{"24", "23"}, false},  // still none: nobody else reads, so nobody gives one back
      {{"2"}, false},         // ENOENT
      {{"13"}, false},        // EACCES
  };
  for (const Program program : {Program::psnr, Program::batch}) {
    for (const bool ofReference : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(program)) + (ofReference ? ", reference" : ", test") +
                     ", first reason " + c.reasons[0] + ", " + std::to_string(c.reasons.size()));
        Pair pair(16);
        const std::string& file = ofReference ? pair.ref : pair.test;
        const ProcessResult plain = runProcess(executable(program), arguments(program, pair));
        std::vector<std::string> triggers;
        for (std::size_t i = 0; i < c.reasons.size(); ++i) {
          triggers.insert(triggers.end(), {"--at", "openat@" + file + ":" + std::to_string(i + 1),
                                           "--fail", c.reasons[i]});
        }
        const ProcessResult run = test_support::runUnderTraceCut(
            TRACE_CUT, triggers, executable(program), arguments(program, pair));
        if (c.scored) {
          EXPECT_EQ(run.out, plain.out);
          EXPECT_EQ(run.err, plain.err);
          EXPECT_EQ(run.status, 0);
        } else if (program == Program::psnr) {
          EXPECT_EQ(run.out, "");
          EXPECT_EQ(run.err, "ERROR: PGM::readPGM: Could not open file\n");
          EXPECT_EQ(run.status, 1);
        } else {
          EXPECT_EQ(run.out, pair.test + "\t" + pair.ref + "\t\t\t\t" +
                                 (ofReference ? "reference" : "test") +
                                 "\tPGM::readPGM: Could not open file\n");
          EXPECT_EQ(run.status, 3);
        }
      }
    }
  }
}

// Jobs that outgrow the descriptors the process may open still score every pair whose files
// are there: small files read through the stream, and large ones mapped, which keep a
// descriptor each for as long as their records live.
TEST(Descriptors, JobsThatOutgrowTheLimitScoreEveryPair) {
  if (test_support::kOnWindows || test_support::kUnderEmulation) {
    GTEST_SKIP() << "needs a descriptor limit that a native POSIX run of psnr-batch holds";
  }
  if (test_support::kUnderAddressSanitizer) {
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own, which the limit leaves "
                    "it without";
  }
  TempDir dir;
  const std::string smallTest = dir.write("st.pgm", pgmFile(16, 16, squareSamples(16, 1)));
  const std::string smallRef = dir.write("sr.pgm", pgmFile(16, 16, squareSamples(16, 2)));
  const std::string largeTest = dir.write("lt.pgm", pgmFile(2048, 2048, squareSamples(2048, 3)));
  const std::string largeRef = dir.write("lr.pgm", pgmFile(2048, 2048, squareSamples(2048, 4)));
  std::string list;
  std::string expected;
  const ProcessResult small = runProcess(PSNR_EXECUTABLE, {smallTest, smallRef});
  const ProcessResult large = runProcess(PSNR_EXECUTABLE, {largeTest, largeRef});
  for (int i = 0; i < 300; ++i) {
    const bool isLarge = i % 25 == 0;
    list += (isLarge ? largeTest : smallTest) + "\t" + (isLarge ? largeRef : smallRef) + "\n";
  }
  const std::string listFile = dir.write("list", list);
  struct Limit {
    int descriptors;
    const char* jobs;  // null: as many as the CPUs allow
  };
  for (const Limit limit : {Limit{32, "64"}, Limit{16, "64"}, Limit{6, nullptr}, Limit{7, "3"}}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit.descriptors) + ", --jobs " +
                 (limit.jobs != nullptr ? limit.jobs : "(default)"));
    std::vector<std::string> command = {PSNR_BATCH_EXECUTABLE};
    if (limit.jobs != nullptr) {
      command.insert(command.end(), {"--jobs", limit.jobs});
    }
    command.push_back(listFile);
    const ProcessResult run = runLimited(limit.descriptors, command);
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 300);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 300);
    EXPECT_EQ(run.out.find("Could not"), std::string::npos) << run.out.substr(0, 300);
    EXPECT_NE(run.out.find("\t" + small.out + "\t"), std::string::npos);
    EXPECT_NE(run.out.find("\t" + large.out + "\t"), std::string::npos);
  }
}

// A file under 4 MiB that another process rewrites after its first stamp and before its header
// is read is read again, as it became, by every program: as psnr's mapped path reads it.
TEST(Descriptors, ASmallFileChangedBeforeItsHeaderIsReadAgain) {
  if (!canTrace()) {
    GTEST_SKIP() << (test_support::kCannotTrace != nullptr ? test_support::kCannotTrace
                                                           : test_support::kNeedsPosix);
  }
  for (const Program program : {Program::psnr, Program::batch}) {
    for (const Slot slot : {Slot::free, Slot::duplicateRefused}) {
      for (const bool ofReference : {false, true}) {
        SCOPED_TRACE(std::string(nameOf(program)) + ", " + nameOf(slot) +
                     (ofReference ? ", reference" : ", test"));
        Pair pair(64);
        const std::string& file = ofReference ? pair.ref : pair.test;
        const std::string other =
            pair.dir.write("other.pgm", pgmFile(64, 64, squareSamples(64, 9)));
        // The state is taken, then the wait made: the write lands right after the wait.
        std::vector<std::string> triggers = {"--at", "lseek@" + file + ":1", "--overwrite", file,
                                             other};
        const int duplicates = program == Program::psnr ? 2 : 1;
        for (int i = 1; slot == Slot::duplicateRefused && i <= duplicates; ++i) {
          triggers.insert(triggers.end(),
                          {"--at", "fcntl@" + file + ":" + std::to_string(i), "--fail", "24"});
        }
        const ProcessResult run = test_support::runUnderTraceCut(
            TRACE_CUT, triggers, executable(program), arguments(program, pair));
        const ProcessResult after = runProcess(executable(program), arguments(program, pair));
        ASSERT_EQ(after.status, 0);
        EXPECT_EQ(run.out, after.out);
        EXPECT_EQ(run.err, after.err);
        EXPECT_EQ(run.status, 0);
      }
    }
  }
}

// A file whose state cannot be taken again once it is open (every fstat after the first fails,
// as on a file system that refuses them): each watch that cannot stamp it gives no evidence
// either way, and the file is read as it is, in either slot. trace_cut's own status says that
// not every failure was asked for.
TEST(Descriptors, AFileWhoseStateCannotBeTakenAgainIsStillRead) {
  if (!canTrace()) {
    GTEST_SKIP() << (test_support::kCannotTrace != nullptr ? test_support::kCannotTrace
                                                           : test_support::kNeedsPosix);
  }
  for (const Program program : {Program::psnr, Program::batch}) {
    for (const bool ofReference : {false, true}) {
      SCOPED_TRACE(std::string(nameOf(program)) + (ofReference ? ", reference" : ", test"));
      Pair pair(64);
      const std::string& file = ofReference ? pair.ref : pair.test;
      const ProcessResult plain = runProcess(executable(program), arguments(program, pair));
      ASSERT_EQ(plain.status, 0);
      std::vector<std::string> triggers;
      for (int call = 2; call <= 9; ++call) {
        triggers.insert(triggers.end(),
                        {"--at", "fstat@" + file + ":" + std::to_string(call), "--fail", "5"});
      }
      const ProcessResult run = test_support::runUnderTraceCut(
          TRACE_CUT, triggers, executable(program), arguments(program, pair));
      EXPECT_EQ(run.out, plain.out);
      EXPECT_EQ(run.err, plain.err);
    }
  }
}

// A file read through the stream whose change time alone moved during the read (a chmod) is read
// again from its first byte: the same image, with nothing moved meanwhile, is the file's as it
// now is. A rewrite whose modification time was put back moves the change time alone too, but
// the second read finds another image: no value.
TEST(Descriptors, AStreamedFileWhoseChangeTimeAloneMovedIsReadAgain) {
  if (!canTrace()) {
    GTEST_SKIP() << (test_support::kCannotTrace != nullptr ? test_support::kCannotTrace
                                                           : test_support::kNeedsPosix);
  }
  struct Case {
    Program program;
    Slot slot;
  };
  // psnr maps a file it has a slot for: it reads through the stream only without one.
  const Case cases[] = {{Program::batch, Slot::free},
                        {Program::batch, Slot::duplicateRefused},
                        {Program::psnr, Slot::duplicateRefused}};
  for (const Case& c : cases) {
    for (const bool rewritten : {false, true}) {
      SCOPED_TRACE(std::string(nameOf(c.program)) + ", " + nameOf(c.slot) +
                   (rewritten ? ", rewritten keeping its modification time" : ", chmod"));
      Pair pair(64);
      const ProcessResult plain = runProcess(executable(c.program), arguments(c.program, pair));
      const std::string other = pair.dir.write("other.pgm", pgmFile(64, 64, squareSamples(64, 9)));
      // The second read of the test file ends its samples, after its header was looked at.
      std::vector<std::string> triggers = {"--at", "read@" + pair.test + ":2"};
      if (rewritten) {
        triggers.insert(triggers.end(), {"--overwrite-keeping-mtime", pair.test, other});
      } else {
        triggers.insert(triggers.end(), {"--chmod", pair.test, "600"});
      }
      const int duplicates = c.program == Program::psnr ? 2 : 1;
      for (int i = 1; c.slot == Slot::duplicateRefused && i <= duplicates; ++i) {
        triggers.insert(triggers.end(),
                        {"--at", "fcntl@" + pair.test + ":" + std::to_string(i), "--fail", "24"});
      }
      const ProcessResult run = test_support::runUnderTraceCut(
          TRACE_CUT, triggers, executable(c.program), arguments(c.program, pair));
      if (!rewritten) {
        EXPECT_EQ(run.out, plain.out);
        EXPECT_EQ(run.status, 0) << run.err;
      } else if (c.program == Program::psnr) {
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "ERROR: PGM::readPGM: Could not read all samples\n");
        EXPECT_EQ(run.status, 1);
      } else {
        EXPECT_EQ(run.out, pair.test + "\t" + pair.ref +
                               "\t\t\t\ttest\tPGM::readPGM: Could not read all samples\n");
        EXPECT_EQ(run.status, 3);
      }
    }
  }
}

// A streamed file with a byte after its samples whose change time alone moves during the read,
// rewritten keeping its modification time with another image that also has one: the second read
// agrees on the message, which is true of the file as it now is, whatever its samples.
TEST(Descriptors, AStreamedFileWithTrailingDataKeepsItsMessageThroughTheSecondLook) {
  if (!canTrace()) {
    GTEST_SKIP() << (test_support::kCannotTrace != nullptr ? test_support::kCannotTrace
                                                           : test_support::kNeedsPosix);
  }
  for (const Program program : {Program::psnr, Program::batch}) {
    for (const Slot slot : {Slot::free, Slot::duplicateRefused}) {
      SCOPED_TRACE(std::string(nameOf(program)) + ", " + nameOf(slot));
      Pair pair(64);
      pair.dir.write("test.pgm", pgmFile(64, 64, squareSamples(64, 1)) + "x");
      const std::string other =
          pair.dir.write("other.pgm", pgmFile(64, 64, squareSamples(64, 9)) + "x");
      std::vector<std::string> triggers = {"--at", "read@" + pair.test + ":2",
                                           "--overwrite-keeping-mtime", pair.test, other};
      const int duplicates = program == Program::psnr ? 2 : 1;
      for (int i = 1; slot == Slot::duplicateRefused && i <= duplicates; ++i) {
        triggers.insert(triggers.end(),
                        {"--at", "fcntl@" + pair.test + ":" + std::to_string(i), "--fail", "24"});
      }
      const ProcessResult run = test_support::runUnderTraceCut(
          TRACE_CUT, triggers, executable(program), arguments(program, pair));
      const std::string message = "PGM::readPGM: File contain additional data after image samples";
      if (program == Program::psnr) {
        EXPECT_EQ(run.err, "ERROR: " + message + "\n");
        EXPECT_EQ(run.status, 1);
      } else {
        EXPECT_EQ(run.out, pair.test + "\t" + pair.ref + "\t\t\t\ttest\t" + message + "\n");
        EXPECT_EQ(run.status, 3);
      }
    }
  }
}
