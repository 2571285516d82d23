// The SIGBUS guard and the table of live file mappings, in the process that holds the records.
// Each case runs in a child of its own, since it changes the process's signal handling.
// Windows has no SIGBUS, and refuses to cut a file short while a view of it exists: there the
// cases that cut a mapped file expect that refusal, and those of signals skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MappedFiles.h"
#include "PGM.h"
#include "PGMMessages.h"
#include "SampleBuffer.h"
#include "testSupport.h"

namespace msg = pgm_messages;
using test_support::pgmFile;
using test_support::TempDir;

namespace {

const std::string kHeader = "P5 256 256 255\n";

#if defined(_WIN32)
// The case in this process: without signals there is no handling of the process's own to change.
std::string messageFromCase(const std::function<const char*()>& work) {
  const char* message = work();
  return message != nullptr ? message : "(success)";
}

bool cutFileTo(const std::string& path, long long length) {
  return test_support::cutShort(path, length) == 0;
}

// Writes `bytes` at `offset` through a handle of its own; with `keepTimes`, the file's times
// are put back after.
bool writeAt(const std::string& path, long long offset, std::string_view bytes, bool keepTimes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  FILETIME created{}, accessed{}, written{};
  LARGE_INTEGER at{};
  at.QuadPart = offset;
  DWORD done = 0;
  bool ok = GetFileTime(file, &created, &accessed, &written) &&
            SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
            WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
            done == bytes.size() && FlushFileBuffers(file);
  ok = ok && (!keepTimes || SetFileTime(file, &created, &accessed, &written));
  return CloseHandle(file) && ok;
}
#else
std::string messageFromCase(const std::function<const char*()>& work) {
  return test_support::messageFromChild(work);
}

bool cutFileTo(const std::string& path, off_t length) {
  return truncate(path.c_str(), length) == 0;
}

// The mappings that lie within [begin, end), from /proc/self/maps.
std::size_t mappingsWithin(const void* begin, const void* end) {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    const std::uintptr_t low = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    const std::uintptr_t high = std::stoull(line.substr(line.find('-') + 1), nullptr, 16);
    count += low >= reinterpret_cast<std::uintptr_t>(begin) &&
                     high <= reinterpret_cast<std::uintptr_t>(end) + 4095
                 ? 1
                 : 0;
  }
  return count;
}

// How a child ended: "exit N" or "signal N".
std::string endOfChild(void (*work)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  const int status = test_support::waitBounded(pid);
  return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status));
}

// What the default action for SIGBUS makes of a child. AddressSanitizer handles SIGBUS itself,
// before the default would, and ends the process with its report and its own status.
void expectDeathBySigbus(const std::string& end) {
  if (test_support::kUnderAddressSanitizer) {
    EXPECT_NE(end, "exit 0");
  } else {
    EXPECT_EQ(end, "signal " + std::to_string(SIGBUS));
  }
}
#endif

[[maybe_unused]] constexpr const char* kNeedsSignals =
    "needs SIGBUS, sigaction and forked children: POSIX only (Windows has no signals for faults)";
[[maybe_unused]] constexpr const char* kWindowsRefusesCuts =
    "cuts a mapped file short, which Windows refuses (SetEndOfFile fails with "
    "ERROR_USER_MAPPED_FILE while a view of the file exists)";

// Cuts the file at `cutTo` bytes, then reads the record's samples in one of three orders: the
// lost ones read as zeros, and however many pages fault, they cost at most one more mapping.
TEST(Guard, LostSamplesReadAsZerosAndTheRecordSaysSo) {
#if defined(_WIN32)
  // Windows refuses the cut: the record views the file, whole, and says nothing changed.
  for (const std::size_t cutTo :
       {kHeader.size() + 1, kHeader.size() + 4096, kHeader.size() + 65535}) {
    SCOPED_TRACE("cut to " + std::to_string(cutTo));
    TempDir dir;
    const std::string file = dir.write("image.pgm", pgmFile(256, 256, std::string(65536, '\3')));
    std::unique_ptr<PGM> image;
    ASSERT_EQ(PGM::readPGM(image, file.c_str()), nullptr);
    EXPECT_TRUE(image->samples.isFileMapping());
    EXPECT_EQ(test_support::cutShort(file, static_cast<long long>(cutTo)),
              static_cast<unsigned long>(ERROR_USER_MAPPED_FILE));
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 65536; ++i) {
      sum += image->samples.get()[i];
    }
    EXPECT_EQ(sum, 3u * 65536);
    EXPECT_EQ(image->checkSamples(), nullptr);
  }
#else
  const std::size_t cuts[] = {kHeader.size() + 1, kHeader.size() + 4096, kHeader.size() + 30000,
                              kHeader.size() + 65535};
  struct Order {
    const char* name;
    std::size_t step;
    bool backwards;
  };
  const Order orders[] = {
      {"forwards", 1, false}, {"backwards", 1, true}, {"every other page, backwards", 8192, true}};
  for (const std::size_t cutTo : cuts) {
    for (const Order& order : orders) {
      SCOPED_TRACE("cut to " + std::to_string(cutTo) + ", read " + order.name);
      TempDir dir;
      const std::string file = dir.write("image.pgm", pgmFile(256, 256, std::string(65536, '\3')));
      const std::string result = messageFromCase([&]() -> const char* {
        if (!guardMappedFiles()) {
          return "no guard";
        }
        std::unique_ptr<PGM> image;
        if (const char* error = PGM::readPGM(image, file.c_str())) {
          return error;
        }
        if (!image->samples.isFileMapping() || image->checkSamples() != nullptr) {
          return "not a clean mapping";
        }
        if (truncate(file.c_str(), static_cast<off_t>(cutTo)) != 0) {
          return "could not cut";
        }
        const std::uint8_t* mappingBegin = image->samples.get() - kHeader.size();
        const std::uint8_t* mappingEnd = image->samples.get() + 65536;
        const std::size_t kept = cutTo - kHeader.size();
        std::uint64_t sum = 0, expected = 0;
        const std::uint8_t* samples = image->samples.get();
        for (std::size_t i = 0; i < 65536; i += order.step) {
          const std::size_t index = order.backwards ? 65535 - i : i;
          sum += samples[index];
          expected += index < kept ? 3 : 0;
        }
        if (sum != expected) {
          return "lost samples did not read as zeros";
        }
        if (mappingsWithin(mappingBegin, mappingEnd) > 2) {  // the file's part and the zeros
          return "more than one mapping for the lost pages";
        }
        return image->checkSamples();
      });
      EXPECT_EQ(result, msg::kCouldNotReadSamples);
    }
  }
#endif
}

// Without the guard a touch of a lost page ends the process by SIGBUS, as it always did.
TEST(Guard, WithoutItALostPageEndsTheProcess) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsSignals;
#else
  static std::string file;
  TempDir dir;
  file = dir.write("image.pgm", pgmFile(256, 256, std::string(65536, '\3')));
  expectDeathBySigbus(endOfChild([] {
    std::unique_ptr<PGM> image;
    if (PGM::readPGM(image, file.c_str()) != nullptr || truncate(file.c_str(), 20) != 0) {
      _exit(3);
    }
    volatile std::uint8_t last = image->samples.get()[65535];
    (void)last;
  }));
#endif
}

#if !defined(_WIN32)
std::atomic<int> gPreviousCalls{0};
void countingHandler(int) {
  gPreviousCalls.fetch_add(1);
}
void countingSigaction(int, siginfo_t*, void*) {
  gPreviousCalls.fetch_add(1);
}
void putInFront(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}
#endif

// A SIGBUS that is not a fault in a live mapping goes to what handled it before: a handler of
// either kind, also when the guard is installed twice, or the default, which ends the process.
TEST(Guard, OtherSignalsGoToThePreviousHandler) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsSignals;
#else
  EXPECT_EQ(endOfChild([] {
              putInFront(countingHandler);
              guardMappedFiles();
              guardMappedFiles();  // again: must not take itself for the previous handler
              raise(SIGBUS);
              raise(SIGBUS);
              _exit(gPreviousCalls.load());
            }),
            "exit 2");
  EXPECT_EQ(endOfChild([] {
              struct sigaction previous {};
              previous.sa_sigaction = countingSigaction;
              previous.sa_flags = SA_SIGINFO;
              sigemptyset(&previous.sa_mask);
              sigaction(SIGBUS, &previous, nullptr);
              guardMappedFiles();
              raise(SIGBUS);
              raise(SIGBUS);  // a second one goes the same way
              _exit(gPreviousCalls.load());
            }),
            "exit 2");
  expectDeathBySigbus(endOfChild([] {
    guardMappedFiles();
    raise(SIGBUS);
    _exit(0);
  }));
  // Ignored before the guard: a sent SIGBUS is still ignored.
  EXPECT_EQ(endOfChild([] {
              putInFront(SIG_IGN);
              guardMappedFiles();
              raise(SIGBUS);
              _exit(5);
            }),
            "exit 5");
#endif
}

// unguardMappedFiles() puts back exactly what the guard found, and only if the guard is in front.
TEST(Guard, UnguardPutsBackWhatWasThere) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsSignals;
#else
  EXPECT_EQ(endOfChild([] {
              putInFront(countingHandler);
              guardMappedFiles();
              struct sigaction now {};
              sigaction(SIGBUS, nullptr, &now);
              if ((now.sa_flags & SA_SIGINFO) == 0) {
                _exit(2);  // the guard is not in front
              }
              unguardMappedFiles();
              sigaction(SIGBUS, nullptr, &now);
              if ((now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != countingHandler) {
                _exit(3);
              }
              // Someone else in front: unguard leaves it there.
              struct sigaction other {};
              other.sa_handler = SIG_DFL;
              sigaction(SIGBUS, &other, nullptr);
              unguardMappedFiles();
              sigaction(SIGBUS, nullptr, &now);
              _exit(now.sa_handler == SIG_DFL ? 0 : 4);
            }),
            "exit 0");
#endif
}

// mappedFilesChanged() looks at the mappings that overlap the range it is given, and no others.
// Windows refuses to cut a mapped file: there a byte appended to it changes it instead.
TEST(Table, ChangedRangesAreThoseThatOverlapAChangedMapping) {
  TempDir dir;
  const std::string cutFile = dir.write("cut.pgm", pgmFile(256, 256, std::string(65536, '\1')));
  const std::string keptFile = dir.write("kept.pgm", pgmFile(256, 256, std::string(65536, '\2')));
  const std::string result = messageFromCase([&]() -> const char* {
    guardMappedFiles();
    std::unique_ptr<PGM> cut, kept;
    if (PGM::readPGM(cut, cutFile.c_str()) != nullptr ||
        PGM::readPGM(kept, keptFile.c_str()) != nullptr) {
      return "read failed";
    }
    if (mappedFilesChanged(cut->samples.get(), 65536)) {
      return "changed before the cut";
    }
#if defined(_WIN32)
    if (!writeAt(cutFile, kHeader.size() + 65536, "\1", false)) {
      return "could not append";
    }
#else
    if (!cutFileTo(cutFile, 100)) {
      return "could not cut";
    }
#endif
    const std::uint8_t* begin = cut->samples.get() - kHeader.size();  // the mapping's start
    const std::uint8_t* end = cut->samples.get() + 65536;
    if (!mappedFilesChanged(cut->samples.get(), 65536) || !mappedFilesChanged(end - 1, 1) ||
        !mappedFilesChanged(begin, 1) || !mappedFilesChanged(begin - 1, 2)) {
      return "a range within the cut mapping is not reported";
    }
    if (mappedFilesChanged(begin - 4096, 4096) || mappedFilesChanged(kept->samples.get(), 65536)) {
      return "a range outside the cut mapping is reported";
    }
    if (kept->checkSamples() != nullptr) {
      return "the kept record is reported";
    }
    int zeros[16] = {};
    if (mappedFilesChanged(zeros, sizeof zeros)) {
      return "memory that is no mapping is reported";
    }
    return cut->checkSamples();
  });
  EXPECT_EQ(result, msg::kCouldNotReadSamples);
}

// A copied record never changes; a released mapping leaves the table.
TEST(Table, CopiesAndReleasedMappingsAreNeverReported) {
  TempDir dir;
  const std::string file = dir.write("image.pgm", pgmFile(256, 256, std::string(65536, '\1')));
  const std::string result = messageFromCase([&]() -> const char* {
    guardMappedFiles();
    std::unique_ptr<PGM> copy, mapped;
    if (PGM::readPGM(copy, file.c_str(), PGMReading::copy) != nullptr ||
        PGM::readPGM(mapped, file.c_str()) != nullptr) {
      return "read failed";
    }
    const std::uint8_t* mappedSamples = mapped->samples.get();
    mapped.reset();
    if (!cutFileTo(file, 0)) {
      return "could not cut";
    }
    if (copy->samples.isFileMapping() || copy->checkSamples() != nullptr) {
      return "the copy is reported";
    }
    if (mappedFilesChanged(mappedSamples, 65536)) {
      return "a released mapping is reported";
    }
    return nullptr;
  });
  EXPECT_EQ(result, "(success)");
}

// Records beyond what the table or the descriptor limit holds are copied, and every one of them
// reads right; a slot given back is used again.
TEST(Table, RecordsBeyondItsSlotsAreCopied) {
  TempDir dir;
  const std::string file = dir.write("image.pgm", pgmFile(16, 16, std::string(256, '\7')));
#if defined(_WIN32)
  // The runtime's 2048 descriptors, which no limit changes: mappings keep the lower half, less
  // the three standard streams and the file being opened, and the table's 4096 are not reached.
  std::vector<std::unique_ptr<PGM>> images(1100);
  std::size_t mapped = 0;
  for (auto& image : images) {
    ASSERT_EQ(PGM::readPGM(image, file.c_str()), nullptr);
    ASSERT_EQ(image->samples.get()[255], 7);
    mapped += image->samples.isFileMapping() ? 1 : 0;
  }
  EXPECT_EQ(mapped, 1020u);
  for (auto& image : images) {
    if (image->samples.isFileMapping()) {
      image.reset();
      break;
    }
  }
  std::unique_ptr<PGM> again;
  ASSERT_EQ(PGM::readPGM(again, file.c_str()), nullptr);
  EXPECT_TRUE(again->samples.isFileMapping()) << "a slot given back was not used again";
#else
  struct Case {
    rlim_t descriptors;
    std::size_t records;
  };
  for (const Case c : {Case{64, 100}, Case{16384, 4200}}) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.descriptors) +
                 " descriptors");
    const std::string result = messageFromCase([&]() -> const char* {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      if (limit.rlim_max < c.descriptors) {
        return "(skipped)";
      }
      limit.rlim_cur = c.descriptors;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return "(skipped)";
      }
      std::vector<std::unique_ptr<PGM>> images(c.records);
      std::size_t mapped = 0;
      for (auto& image : images) {
        if (PGM::readPGM(image, file.c_str()) != nullptr) {
          return "a read failed";
        }
        if (image->samples.get()[255] != 7) {
          return "a record reads wrong";
        }
        mapped += image->samples.isFileMapping() ? 1 : 0;
      }
      if (mapped == 0 || mapped == c.records) {
        return "no record was mapped, or none copied";
      }
      if (c.records > 4096 && mapped != 4096) {
        return "the table does not hold 4096 mappings";
      }
      // Half the descriptors, less the three standard ones, are still the host's to open.
      std::vector<int> opened;
      for (rlim_t i = 0; i + 3 < c.descriptors / 2; ++i) {
        opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
      }
      for (const int fd : opened) {
        if (fd < 0) {
          return "the mappings left the host too few descriptors";
        }
        close(fd);
      }
      // Give one mapping back: the next record takes its place.
      for (auto& image : images) {
        if (image->samples.isFileMapping()) {
          image.reset();
          break;
        }
      }
      std::unique_ptr<PGM> again;
      if (PGM::readPGM(again, file.c_str()) != nullptr || !again->samples.isFileMapping()) {
        return "a slot given back was not used again";
      }
      return nullptr;
    });
    if (result == "(skipped)") {
      continue;
    }
    EXPECT_EQ(result, "(success)");
  }
#endif
}

#if !defined(_WIN32)
// A fault of the process's own making outside the library's mappings: a file it mapped itself,
// then cut. Returns only if the fault was mended by whatever handled it.
std::string gOwnFile;
void touchALostPageOfAnotherMapping() {
  const int fd = open(gOwnFile.c_str(), O_RDONLY);
  void* pages = mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
  if (fd < 0 || pages == MAP_FAILED || truncate(gOwnFile.c_str(), 0) != 0) {
    _exit(3);
  }
  volatile std::uint8_t byte = static_cast<const std::uint8_t*>(pages)[4096];
  (void)byte;
}
#endif

// Such a fault ends the process as SIGBUS does by default, whatever was there before the guard:
// ignored (a fault cannot be ignored), or a handler that returns without mending it, which would
// otherwise be called for ever (the alarm ends that case).
TEST(Guard, FaultsOutsideTheMappingsEndTheProcess) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsSignals;
#else
  TempDir dir;
  gOwnFile = dir.write("own", std::string(8192, '\1'));
  for (void (*before)(int) : {SIG_IGN, countingHandler, SIG_DFL}) {
    dir.write("own", std::string(8192, '\1'));
    static void (*gBefore)(int);
    gBefore = before;
    expectDeathBySigbus(endOfChild([] {
      alarm(20);
      putInFront(gBefore);
      guardMappedFiles();
      touchALostPageOfAnotherMapping();
    }));
  }
#endif
}

// A handler behind the guard that sends the fault's signal again, to end the process as it was
// asked to: the signal reaches the guard at once, inside that handler, and ends the process as
// by default, instead of waiting for the handler to return into the fault, which would call it
// again for ever.
#if !defined(_WIN32)
std::atomic<int> gRaises{0};
void raisesAgain(int signal) {
  if (gRaises.fetch_add(1) > 0) {
    _exit(3);  // called a second time: its signal waited for it to return
  }
  raise(signal);
}
#endif

TEST(Guard, ASignalSentAgainBehindItReachesItAtOnce) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsSignals;
#else
  TempDir dir;
  gOwnFile = dir.write("own", std::string(8192, '\1'));
  expectDeathBySigbus(endOfChild([] {
    alarm(20);
    putInFront(raisesAgain);
    guardMappedFiles();
    touchALostPageOfAnotherMapping();
  }));
#endif
}

// A handler put in front of the guard that puts it back and sends the signal again, as Python's
// faulthandler does: a cut still reads as zeros and is reported, and the process lives.
#if !defined(_WIN32)
struct sigaction gGuardAction {};
std::atomic<int> gFrontCalls{0};
void putsTheGuardBackAndRaises(int signal) {
  gFrontCalls.fetch_add(1);
  sigaction(SIGBUS, &gGuardAction, nullptr);
  raise(signal);
}
#endif

TEST(Guard, AHandlerInFrontThatSendsTheFaultBackLeavesItToTheGuard) {
#if defined(_WIN32)
  GTEST_SKIP() << kNeedsSignals;
#else
  TempDir dir;
  const std::string file = dir.write("image.pgm", pgmFile(256, 256, std::string(65536, '\3')));
  const std::string result = messageFromCase([&]() -> const char* {
    alarm(20);
    guardMappedFiles();
    std::unique_ptr<PGM> image;
    if (PGM::readPGM(image, file.c_str()) != nullptr || !image->samples.isFileMapping()) {
      return "not mapped";
    }
    sigaction(SIGBUS, nullptr, &gGuardAction);
    struct sigaction front {};
    front.sa_handler = putsTheGuardBackAndRaises;
    front.sa_flags = SA_NODEFER;
    sigemptyset(&front.sa_mask);
    sigaction(SIGBUS, &front, nullptr);
    if (truncate(file.c_str(), 100) != 0) {
      return "could not cut";
    }
    volatile std::uint8_t last = image->samples.get()[65535];
    if (last != 0 || gFrontCalls.load() != 1) {
      return "the lost sample did not read as zero after one trip through the handler in front";
    }
    return image->checkSamples();
  });
  EXPECT_EQ(result, msg::kCouldNotReadSamples);
#endif
}

// A file's metadata changed under a live record: mode, access time, links, name. Only its change
// time moved, which a second look can take as the file's new state; a header rewritten in place
// with the modification time put back is a change of content, and so is any change once the
// file's state was taken anew after it. On Windows the metadata are the read-only attribute and
// the links, changed through the file system library.
TEST(Table, ChangesOfTheChangeTimeAloneAreToldApart) {
  TempDir dir;
  const std::string file = dir.write("image.pgm", pgmFile(256, 256, std::string(65536, '\1')));
  const std::string result = messageFromCase([&]() -> const char* {
    std::unique_ptr<PGM> image;
    if (PGM::readPGM(image, file.c_str()) != nullptr || !image->samples.isFileMapping()) {
      return "not mapped";
    }
    const SampleBuffer& samples = image->samples;
    const std::string link = file + ".link";
#if defined(_WIN32)
    namespace fs = std::filesystem;
    std::error_code error;
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::remove, error);
    fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, error);
    if (error || (fs::create_hard_link(file, link, error), error) || !fs::remove(link, error)) {
      return "could not change the metadata";
    }
#else
    if (chmod(file.c_str(), 0600) != 0 || ::link(file.c_str(), link.c_str()) != 0 ||
        unlink(link.c_str()) != 0) {
      return "could not change the metadata";
    }
#endif
    if (!samples.fileChanged() || !samples.onlyChangeTimeMoved() ||
        image->checkSamples() == nullptr) {
      return "a change of metadata is not told as one of the change time alone";
    }
    samples.restampFile();
    if (samples.fileChanged() || samples.onlyChangeTimeMoved()) {
      return "the state taken anew is not the file's";
    }
#if defined(_WIN32)
    if (!writeAt(file, 0, "P5 128 512 255\n", true)) {
      return "could not rewrite the header";
    }
#else
    struct stat before {};
    stat(file.c_str(), &before);
    const int fd = open(file.c_str(), O_WRONLY);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (fd < 0 || pwrite(fd, "P5 128 512 255\n", 15, 0) != 15 || close(fd) != 0 ||
        futimens(open(file.c_str(), O_RDONLY), times) != 0) {
      return "could not rewrite the header";
    }
#endif
    if (!samples.fileChanged() || samples.onlyChangeTimeMoved()) {
      return "a header rewritten with its modification time put back is not a change of content";
    }
    return image->checkSamples();
  });
  EXPECT_EQ(result, msg::kCouldNotReadSamples);
}

// A cut whose every other trace was put back: the file's length, its bytes and its modification
// time. Its lost pages still read as zeros, the same in a second look; only the cut's own mark
// tells, as it must where the times are coarse (FAT) or the fault was an I/O error (FUSE).
TEST(Table, ACutIsAChangeOfContentWhateverWasPutBack) {
#if defined(_WIN32)
  GTEST_SKIP() << kWindowsRefusesCuts;
#else
  TempDir dir;
  const std::string bytes = pgmFile(256, 256, std::string(65536, '\1'));
  const std::string file = dir.write("image.pgm", bytes);
  const std::string result = messageFromCase([&]() -> const char* {
    guardMappedFiles();
    std::unique_ptr<PGM> image;
    if (PGM::readPGM(image, file.c_str()) != nullptr || !image->samples.isFileMapping()) {
      return "not mapped";
    }
    struct stat before {};
    stat(file.c_str(), &before);
    if (truncate(file.c_str(), 100) != 0) {
      return "could not cut";
    }
    volatile std::uint8_t lost = image->samples.get()[65535];
    (void)lost;
    const int fd = open(file.c_str(), O_WRONLY);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        futimens(fd, times) != 0 || close(fd) != 0) {
      return "could not put the file back";
    }
    if (!image->samples.fileChanged() || image->samples.onlyChangeTimeMoved()) {
      return "the cut is not a change of content";
    }
    return image->checkSamples();
  });
  EXPECT_EQ(result, msg::kCouldNotReadSamples);
#endif
}

// A mapping the table refuses, because the file is no longer the length its caller measured,
// gives its slot back: more refusals than slots leave every slot free.
TEST(Table, RefusedMappingsGiveTheirSlotsBack) {
  TempDir dir;
  const std::string file = dir.write("image.pgm", pgmFile(16, 16, std::string(256, '\7')));
  const std::string result = messageFromCase([&]() -> const char* {
    const int fd = open(file.c_str(), O_RDONLY);
    const std::size_t length = 256 + 13;
    for (int i = 0; i < 5000; ++i) {
      if (SampleBuffer::mapFile(fd, length + 1) || SampleBuffer::mapFile(fd, length - 1)) {
        return "a mapping of another length than the file's was made";
      }
    }
    std::vector<SampleBuffer> held;
    // As many as the descriptors allow (on Windows the runtime's 1024 of the lower half): a slot
    // kept by each refusal would leave none.
    const int holdable = test_support::kOnWindows ? 1000 : 4096;
    for (int i = 0; i < holdable; ++i) {
      held.push_back(SampleBuffer::mapFile(fd, length));
      if (!held.back().isFileMapping()) {
        return "a slot was not given back";
      }
    }
    return nullptr;
  });
  EXPECT_EQ(result, "(success)");
}

}  // namespace

#if !defined(_WIN32)
namespace {

// A header of `length` bytes for 64 x 64 samples: the first parameter after a run of spaces.
std::string headerOf(std::size_t length) {
  const std::string tail = "64 64 255\n";
  return "P5" + std::string(length - 2 - tail.size(), ' ') + tail;
}

// The change time moved, nothing else: chmod until the file's change time is not `before`'s.
bool moveTheChangeTime(const std::string& path, const struct stat& before) {
  for (int i = 0; i < 1000000; ++i) {
    struct stat now {};
    if (chmod(path.c_str(), i % 2 == 0 ? 0600 : 0644) != 0 || stat(path.c_str(), &now) != 0) {
      return false;
    }
    if (now.st_ctim.tv_sec != before.st_ctim.tv_sec ||
        now.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
      return true;
    }
  }
  return false;
}

const char* nameOf(FileChange change) {
  return change == FileChange::none           ? "none"
         : change == FileChange::ofChangeTime ? "of the change time"
                                              : "of content";
}

}  // namespace

// The bytes before the samples are kept for the second look on every path that views a file: a
// mapping (up to 4 KiB of them: a longer header is not read again, and then any change counts as
// one of content) and a file on disk, whose header is read from the file again. A chmod is then a
// change of the change time; the same header rewritten in place, its modification time put
// back, is one of content.
TEST(Table, TheHeaderIsKeptForTheSecondLookOnEveryPath) {
  struct Case {
    const char* name;
    PGMReading reading;
    bool onDisk;
    std::size_t header;
    FileChange afterChmod;
  };
  const Case cases[] = {
      {"mapped, a header of 13 bytes", PGMReading::mapRegularFiles, false, 13,
       FileChange::ofChangeTime},
      {"mapped, a header of exactly 4 KiB", PGMReading::mapRegularFiles, false, 4096,
       FileChange::ofChangeTime},
      {"mapped, a header of 4 KiB and a byte", PGMReading::mapRegularFiles, false, 4097,
       FileChange::ofContent},
      {"on disk, a header of 13 bytes", PGMReading::mapResidentFiles, true, 13,
       FileChange::ofChangeTime},
      {"on disk, a header of 4095 bytes", PGMReading::mapResidentFiles, true, 4095,
       FileChange::ofChangeTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onDisk && !test_support::readsFilesOnDisk()) {
      continue;  // every regular file is mapped there
    }
    TempDir dir;
    const std::string header = headerOf(c.header);
    const std::string file = dir.write("image.pgm", header + std::string(64 * 64, '\5'));
    if (c.onDisk && !test_support::evict(file)) {
      continue;  // a file system that keeps its files in memory
    }
    std::unique_ptr<PGM> image;
    ASSERT_EQ(PGM::readPGM(image, file.c_str(), c.reading), nullptr);
    ASSERT_EQ(image->samples.isOnDisk(), c.onDisk);
    ASSERT_EQ(image->samples.isFileMapping(), !c.onDisk);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    ASSERT_TRUE(moveTheChangeTime(file, before));
    EXPECT_EQ(nameOf(image->samples.change()), nameOf(c.afterChmod));
    if (c.afterChmod != FileChange::ofChangeTime) {
      continue;
    }
    image->samples.restampFile();
    EXPECT_EQ(nameOf(image->samples.change()), nameOf(FileChange::none));
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    std::string rewritten = header;
    rewritten[2] = '\t';
    const int fd = open(file.c_str(), O_WRONLY);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_TRUE(fd >= 0 &&
                pwrite(fd, rewritten.data(), rewritten.size(), 0) ==
                    static_cast<ssize_t>(rewritten.size()) &&
                futimens(fd, times) == 0 && close(fd) == 0);
    ASSERT_TRUE(moveTheChangeTime(file, before));
    EXPECT_EQ(nameOf(image->samples.change()), nameOf(FileChange::ofContent));
  }
}

namespace {

// The descriptors this process has open.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace

// Every read gives back the slot and the descriptors it took, whichever way it read the file:
// through the stream, mapped, or on disk. More reads than slots leave every slot free, and the
// process holds as many descriptors after as before.
TEST(Table, EveryReadGivesItsSlotAndDescriptorsBack) {
  TempDir dir;
  const std::string file = dir.write("image.pgm", pgmFile(16, 16, std::string(256, '\7')));
  struct Case {
    const char* name;
    PGMReading reading;
    bool onDisk;
    int reads;
  };
  const Case cases[] = {
      {"through the stream", PGMReading::copy, false, 4200},
      {"mapped", PGMReading::mapRegularFiles, false, 4200},
      {"on disk", PGMReading::mapResidentFiles, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onDisk && !test_support::readsFilesOnDisk()) {
      continue;
    }
    const std::size_t before = openDescriptors();
    for (int i = 0; i < c.reads; ++i) {
      if (c.onDisk && !test_support::evict(file)) {
        break;
      }
      std::unique_ptr<PGM> image;
      ASSERT_EQ(PGM::readPGM(image, file.c_str(), c.reading), nullptr);
      ASSERT_EQ(image->samples.isOnDisk(), c.onDisk);
    }
    EXPECT_EQ(openDescriptors(), before);
    std::unique_ptr<PGM> image;
    ASSERT_EQ(PGM::readPGM(image, file.c_str()), nullptr);
    EXPECT_TRUE(image->samples.isFileMapping()) << "no slot left";
  }
}

// Which reading mode leaves a file on disk there: only mapResidentFiles, which reads its header
// from its first page alone (kHeaderRead bytes, fewer for a shorter file: the system's read-ahead
// then starts small) and its samples piece by piece; the other modes map it or copy it.
TEST(Table, OnlyTheResidentModeLeavesAFileOnDisk) {
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  TempDir dir;
  struct Size {
    int side;
    std::size_t firstBytes;
  };
  for (const Size size : {Size{16, 16 * 16 + 13}, Size{2048, SampleBuffer::kHeaderRead}}) {
    const std::string file = dir.write(
        "image.pgm",
        pgmFile(size.side, size.side, std::string(std::size_t(size.side) * size.side, '\4')));
    for (const PGMReading reading : {PGMReading::mapRegularFiles, PGMReading::copy,
                                     PGMReading::mapLargeFiles, PGMReading::mapResidentFiles}) {
      SCOPED_TRACE(std::to_string(size.side) + "², mode " +
                   std::to_string(static_cast<int>(reading)));
      std::unique_ptr<PGM> image;
      // Something else on a busy machine (a read-ahead still under way) may bring a page back
      // between the eviction and the read: the resident mode gets a few tries to find it gone.
      for (int attempt = 0; attempt < 5; ++attempt) {
        image.reset();  // a mapping of the try before would keep its pages in the cache
        if (!test_support::evict(file)) {
          GTEST_SKIP() << test_support::kCannotEvict;
        }
        ASSERT_EQ(PGM::readPGM(image, file.c_str(), reading), nullptr);
        if (reading != PGMReading::mapResidentFiles || image->samples.isOnDisk()) {
          break;
        }
      }
      const bool mapped = reading == PGMReading::mapRegularFiles ||
                          (reading == PGMReading::mapLargeFiles && size.side == 2048);
      EXPECT_EQ(image->samples.isOnDisk(), reading == PGMReading::mapResidentFiles);
      EXPECT_EQ(image->samples.isFileMapping(), mapped);
      if (reading != PGMReading::mapResidentFiles) {
        continue;
      }
      // The header's read, as the reader makes it of a file just left on disk.
      image.reset();
      ASSERT_TRUE(test_support::evict(file));
      const int fd = open(file.c_str(), O_RDONLY);
      SampleBuffer onDisk = SampleBuffer::mapFile(fd, std::filesystem::file_size(file));
      close(fd);
      ASSERT_TRUE(onDisk.stayOnDisk());
      std::size_t length = 0;
      ASSERT_NE(onDisk.firstBytes(length), nullptr);
      EXPECT_EQ(length, size.firstBytes);
    }
  }
}

// A file on disk of kLargeFirstReadFrom bytes or more has a whole piece read for its header, a
// smaller one a page.
TEST(Table, ALargeFileOnDiskHasAWholePieceReadFirst) {
  if (!test_support::readsFilesOnDisk()) {
    GTEST_SKIP() << test_support::kReadsNoFileFromDisk;
  }
  TempDir dir;
  for (const std::size_t bytes :
       {SampleBuffer::kLargeFirstReadFrom - 1, SampleBuffer::kLargeFirstReadFrom}) {
    SCOPED_TRACE(std::to_string(bytes) + " bytes");
    const std::string file = dir.write("file", std::string(bytes, '\4'));
    if (!test_support::evict(file)) {
      GTEST_SKIP() << test_support::kCannotEvict;
    }
    const int fd = open(file.c_str(), O_RDONLY);
    SampleBuffer onDisk = SampleBuffer::mapFile(fd, bytes);
    close(fd);
    ASSERT_TRUE(onDisk.stayOnDisk());
    std::size_t length = 0;
    ASSERT_NE(onDisk.firstBytes(length), nullptr);
    EXPECT_EQ(length, bytes < SampleBuffer::kLargeFirstReadFrom ? SampleBuffer::kHeaderRead
                                                                : SampleBuffer::kPiece);
  }
}
#endif
