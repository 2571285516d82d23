// The owner of a record's samples: what it maps it returns, and it fails cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SampleBuffer.h"
#include "platform.h"
#include "testSupport.h"

namespace {

#if !defined(_WIN32)
// The process's mapped address space, in KiB.
std::size_t mappedKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) {
      return std::stoul(line.substr(7));
    }
  }
  return 0;
}

// The kernel's flags for the mapping that starts at `address` (VmFlags in /proc/self/smaps).
std::string vmFlagsOf(const void* address) {
  std::ostringstream start;
  start << std::hex << reinterpret_cast<std::uintptr_t>(address) << '-';
  std::ifstream smaps("/proc/self/smaps");
  bool inMapping = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(start.str(), 0) == 0) {
      inMapping = true;
    } else if (inMapping && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return "";
}
#endif

TEST(SampleBuffer, ReleaseReturnsEveryByteMapped) {
#if defined(_WIN32)
  GTEST_SKIP() << "reads the process's mapped address space from /proc/self/status: Linux only";
#else
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "VmSize counts the emulator's own memory, which grows with what it maps";
  }
  test_support::TempDir dir;
  const std::string file = dir.write("file", std::string(3 << 20, 'x'));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Mapped, rounded up to huge pages, and a file; the heap keeps a small block for its next use.
  for (const std::size_t size : {SampleBuffer::kMappedFrom, (std::size_t{5} << 20) + 1}) {
    const std::size_t before = mappedKiB();
    {
      SampleBuffer buffer = SampleBuffer::allocate(size);
      ASSERT_TRUE(buffer);
      EXPECT_GE(mappedKiB(), before + size / 1024);
    }
    EXPECT_EQ(mappedKiB(), before) << "size " << size;
  }
  const std::size_t before = mappedKiB();
  {
    SampleBuffer mapping = SampleBuffer::mapFile(fd, 3 << 20);
    ASSERT_TRUE(mapping);
    mapping.skip(1000);  // the header leaves the view, not the mapping
    EXPECT_EQ(mapping.size(), (3u << 20) - 1000);
  }
  EXPECT_EQ(mappedKiB(), before);
  close(fd);
#endif
}

TEST(SampleBuffer, ImpossibleRequestsFailCleanly) {
  const SampleBuffer huge = SampleBuffer::allocate(SIZE_MAX);
  EXPECT_FALSE(huge);
  EXPECT_EQ(huge.get(), nullptr);
  EXPECT_EQ(huge.size(), 0u);

  // mmap refuses a pipe: the failure must come back as an empty buffer, not as MAP_FAILED.
  int fds[2];
#if defined(_WIN32)
  ASSERT_EQ(_pipe(fds, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(pipe(fds), 0);
#endif
  const SampleBuffer fromPipe = SampleBuffer::mapFile(fds[0], 4096);
  EXPECT_FALSE(fromPipe);
  EXPECT_EQ(fromPipe.get(), nullptr);
  EXPECT_FALSE(fromPipe.isFileMapping());
  close(fds[0]);
  close(fds[1]);
}

// A file evicted from the page cache is not resident until it is read again.
TEST(SampleBuffer, ResidencyOfAFileMapping) {
#if defined(_WIN32)
  GTEST_SKIP() << "evicts the file with posix_fadvise and sees it evicted with mincore: POSIX only";
#else
  EXPECT_TRUE(SampleBuffer::allocate(1 << 20).isResident());
  test_support::TempDir dir;
  const std::string file = dir.write("file", std::string(1 << 20, 'x'));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const SampleBuffer cached = SampleBuffer::mapFile(fd, 1 << 20);
  EXPECT_TRUE(cached.isResident());

  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  // Whether the eviction took, asked of the kernel directly.
  void* probe = mmap(nullptr, 1 << 20, PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(probe, MAP_FAILED);
  unsigned char pages[(1 << 20) / 4096] = {};
  const bool evictionTook = mincore(probe, 1 << 20, pages) == 0 && (pages[255] & 1) == 0;
  munmap(probe, 1 << 20);
  if (!evictionTook) {
    close(fd);
    GTEST_SKIP() << "this file system keeps the file in memory (tmpfs?)";
  }
  const SampleBuffer evicted = SampleBuffer::mapFile(fd, 1 << 20);
  if (platform::isPortable()) {
    EXPECT_TRUE(evicted.isResident());  // the portable profile cannot tell, and says resident
    close(fd);
    return;
  }
  EXPECT_FALSE(evicted.isResident());
  // Not even a file on disk asks for huge pages ("hg"): they cost more to fill than they save.
  if (!test_support::kUnderEmulation) {
    EXPECT_EQ(vmFlagsOf(evicted.get()).find(" hg "), std::string::npos) << vmFlagsOf(evicted.get());
  }
  volatile std::uint8_t last = evicted.get()[(1 << 20) - 1];  // reads it in
  (void)last;
  EXPECT_TRUE(evicted.isResident());
  close(fd);
#endif
}

#if !defined(_WIN32)
// The mapping of this process that holds `address`: its bounds and kernel flags (/proc/self/smaps).
struct Mapping {
  std::uintptr_t begin = 0, end = 0;
  std::string flags;  // "VmFlags: rd wr ... " with a space at each end of a flag
};

Mapping mappingHolding(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  Mapping mapping;
  bool inMapping = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inMapping = begin <= wanted && wanted < end;
      if (inMapping) {
        mapping.begin = begin;
        mapping.end = end;
      }
    } else if (inMapping && line.rfind("VmFlags:", 0) == 0) {
      mapping.flags = line + " ";
    }
  }
  return mapping;
}

std::size_t roundUpTo(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
#endif

// From 4 MiB on, a buffer starts on a 2 MiB boundary, fills whole huge pages and asks for them
// ("hg"): a kernel before 6.7, as Debian 12's, aligns no anonymous mapping by itself. Below, it
// comes from the heap, with no advice.
// Released heap blocks serve the next allocations that fit them (at least the size, at most
// twice it), the closest first, on any thread; the largest kKeptBlocks are kept. Those the tests
// before left are freed first.
TEST(SampleBuffer, ReleasedHeapBlocksServeTheNextAllocationsThatFit) {
  SampleBuffer::freeKeptBlocks();
  constexpr std::size_t kSize = 300001;
  const std::uint8_t* kept = nullptr;
  {
    const SampleBuffer first = SampleBuffer::allocate(kSize);
    ASSERT_TRUE(first);
    kept = first.get();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kept) % 64, 0u);
  }
  for (const std::size_t size : {kSize + 1, kSize / 2 - 1}) {  // more, and less than half
    const SampleBuffer other = SampleBuffer::allocate(size);
    EXPECT_NE(other.get(), kept) << size;
    const std::uint8_t* again = nullptr;
    std::thread([&] { again = SampleBuffer::allocate(kSize / 2).get(); }).join();
    EXPECT_EQ(again, kept) << size;
  }
  // Kept now: the blocks of kSize, kSize + 1 and kSize / 2 - 1. The closest fit is taken first.
  const SampleBuffer closest = SampleBuffer::allocate(kSize - 10);
  EXPECT_EQ(closest.get(), kept);
  const SampleBuffer next = SampleBuffer::allocate(kSize - 10);
  EXPECT_NE(next.get(), kept);
  EXPECT_TRUE(next);

  // One more than are kept released, then a smaller one: the two smallest, freed, serve nothing.
  constexpr std::size_t kBase = 200003;
  constexpr std::size_t kCount = SampleBuffer::kKeptBlocks + 1;
  std::vector<SampleBuffer> buffers;
  std::vector<const std::uint8_t*> blocks;
  for (std::size_t i = 0; i < kCount; ++i) {
    buffers.push_back(SampleBuffer::allocate(kBase + 100 * i));
    blocks.push_back(buffers.back().get());
  }
  SampleBuffer smaller = SampleBuffer::allocate(kBase - 1000);
  const std::uint8_t* smallerBlock = smaller.get();
  buffers.clear();
  smaller = SampleBuffer();
  const SampleBuffer fitsTheSmaller = SampleBuffer::allocate(kBase - 1000);
  EXPECT_NE(fitsTheSmaller.get(), smallerBlock);
  EXPECT_EQ(fitsTheSmaller.get(), blocks[1]);
  for (std::size_t i = 2; i < kCount; ++i) {
    buffers.push_back(SampleBuffer::allocate(kBase + 100 * i));
    EXPECT_EQ(buffers.back().get(), blocks[i]) << i;
  }
  buffers.push_back(SampleBuffer::allocate(kBase));
  EXPECT_TRUE(buffers.back());

  // Freed on demand: the bytes of every kept block, and then none.
  buffers.clear();
  std::size_t released = kBase;  // the last one
  for (std::size_t i = 2; i < kCount; ++i) {
    released += kBase + 100 * i;
  }
  EXPECT_EQ(SampleBuffer::freeKeptBlocks(), released);
  EXPECT_EQ(SampleBuffer::freeKeptBlocks(), 0u);

  // Of blocks alike, the one released last is kept and the one released first is not.
  for (std::size_t i = 0; i < kCount; ++i) {
    buffers.push_back(SampleBuffer::allocate(kBase));
  }
  const std::uint8_t* releasedFirst = buffers.front().get();
  const std::uint8_t* releasedLast = buffers.back().get();
  for (SampleBuffer& buffer : buffers) {
    buffer = SampleBuffer();  // in order, first to last
  }
  buffers.clear();
  std::vector<const std::uint8_t*> served;
  for (std::size_t i = 0; i < SampleBuffer::kKeptBlocks; ++i) {
    buffers.push_back(SampleBuffer::allocate(kBase));
    served.push_back(buffers.back().get());
  }
  EXPECT_NE(std::find(served.begin(), served.end(), releasedLast), served.end());
  EXPECT_EQ(std::find(served.begin(), served.end(), releasedFirst), served.end());
}

TEST(SampleBuffer, LargeBlocksOnHugePagesSmallOnTheHeap) {
#if defined(_WIN32)
  GTEST_SKIP() << "asks for Linux's transparent huge pages, which Windows lacks (its large pages "
                  "need SeLockMemoryPrivilege)";
#else
  const bool adviceKnown = !test_support::kUnderEmulation &&
                           std::filesystem::exists("/sys/kernel/mm/transparent_hugepage");
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4097}, kHugePage, SampleBuffer::kMappedFrom - 1,
        SampleBuffer::kMappedFrom, (std::size_t{5} << 20) + 1}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const SampleBuffer buffer = SampleBuffer::allocate(size);
    ASSERT_TRUE(buffer);
    const bool huge = size >= SampleBuffer::kMappedFrom;
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
    if (huge) {
      EXPECT_EQ(address % kHugePage, 0u);
    }
    if (!adviceKnown) {
      continue;  // qemu-user's smaps describe the emulator's mappings
    }
    const Mapping mapping = mappingHolding(buffer.get());
    EXPECT_EQ(mapping.flags.find(" hg ") != std::string::npos, huge) << mapping.flags;
    if (huge) {  // the advice covers the whole buffer and nothing else
      EXPECT_EQ(mapping.begin, address);
      EXPECT_EQ(mapping.end - mapping.begin, roundUpTo(size, kHugePage));
    }
  }
#endif
}

#if !defined(_WIN32)
// What a kernel that aligns nothing by itself would do, shown on any kernel: a child fills its
// address space with reservations, then frees a single hole that ends just past a 2 MiB
// boundary. A buffer must then start on a boundary or not be had at all.
class UnalignedAddressSpace {
 public:
  UnalignedAddressSpace() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // 64 TiB, or on 32 bits the largest power of two a size holds.
    const auto largest = std::min<std::uint64_t>(std::uint64_t{1} << 46, SIZE_MAX / 2 + 1);
    for (auto size = static_cast<std::size_t>(largest); size >= page; size /= 2) {
      while (count_ < kMaxReservations) {
        void* address =
            mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (address == MAP_FAILED) {
          break;
        }
        reservations_[count_++] = {static_cast<std::uint8_t*>(address), size};
      }
    }
    // A 2 MiB boundary well inside the largest reservation, the first one.
    boundary_ = reinterpret_cast<std::uint8_t*>(roundUpTo(
        reinterpret_cast<std::uintptr_t>(reservations_[0].address) + (64 << 20), kHugePage));
  }
  ~UnalignedAddressSpace() { release(); }
  UnalignedAddressSpace(const UnalignedAddressSpace&) = delete;
  UnalignedAddressSpace& operator=(const UnalignedAddressSpace&) = delete;

  // Gives the address space back, so that the child can allocate again.
  void release() {
    for (std::size_t i = 0; i < count_; ++i) {
      munmap(reservations_[i].address, reservations_[i].length);
    }
    count_ = 0;
  }
  // True when no hole was left (the last reservation tried was a single page, and failed) and
  // the first reservation has room for the holes.
  bool full() const {
    return count_ > 0 && count_ < kMaxReservations && reservations_[0].length >= (256u << 20);
  }
  // Frees [end - length, end) for end one page past the boundary; false if it cannot.
  bool holeEndingPastBoundary(std::size_t length) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return munmap(boundary_ + page - length, length) == 0;
  }
  // Fills the hole again.
  bool refill(std::size_t length) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* start = boundary_ + page - length;
    return mmap(start, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                -1, 0) == start;
  }

 private:
  struct Reservation {
    std::uint8_t* address;
    std::size_t length;
  };
  static constexpr std::size_t kMaxReservations = 4096;
  Reservation reservations_[kMaxReservations] = {};
  std::size_t count_ = 0;
  std::uint8_t* boundary_ = nullptr;
};
#endif

TEST(SampleBuffer, HugeBlockAlignedWhereTheKernelWouldNotAlignIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "fills the address space with mmap in a forked child: POSIX only";
#else
  if (test_support::kUnderEmulation) {
    GTEST_SKIP() << "the emulator, not the kernel, lays out the emulated address space";
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  constexpr std::size_t kSize = std::size_t{6} << 20;  // three huge pages
  const auto inTheHoles = [page](UnalignedAddressSpace& space) -> const char* {
    if (!space.full()) {
      return "the address space could not be filled";
    }
    // Too small for the block and a huge page of slack: only an unaligned placement fits.
    const std::size_t tight = kSize + kHugePage - page;
    if (!space.holeEndingPastBoundary(tight)) {
      return "no hole";
    }
    {
      const SampleBuffer buffer = SampleBuffer::allocate(kSize);
      if (buffer && reinterpret_cast<std::uintptr_t>(buffer.get()) % kHugePage != 0) {
        return "unaligned in a hole too tight to align in";
      }
    }
    // Room for the block and the slack, but not for the kernel's own alignment.
    if (!space.refill(tight) || !space.holeEndingPastBoundary(kSize + kHugePage + 2 * page)) {
      return "no hole";
    }
    const SampleBuffer buffer = SampleBuffer::allocate(kSize);
    if (!buffer) {
      return "empty in a hole with room to align";
    }
    return reinterpret_cast<std::uintptr_t>(buffer.get()) % kHugePage == 0 ? nullptr : "unaligned";
  };
  const std::string outcome = test_support::messageFromChild([&] {
    // Static: the stack could not grow into a full address space, nor hold 64 KiB safely.
    static UnalignedAddressSpace space;
    const char* result = inTheHoles(space);
    space.release();
    return result;
  });
  EXPECT_EQ(outcome, "(success)");
#endif
}

// The descriptor a file mapping keeps is closed on exec: a program the host starts while a
// record lives does not inherit its input files.
TEST(SampleBuffer, KeptDescriptorIsNotInherited) {
#if defined(_WIN32)
  GTEST_SKIP() << "lists a child's descriptors in /proc with /bin/sh: Linux only";
#else
  test_support::TempDir dir;
  const std::string file =
      std::filesystem::canonical(dir.write("file", std::string(8192, 'x'))).string();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const SampleBuffer mapping = SampleBuffer::mapFile(fd, 8192);
  close(fd);
  ASSERT_TRUE(mapping.isFileMapping());
  const auto listing = test_support::runProcess(
      "/bin/sh", {"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; exit 0"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("/dev/null"), std::string::npos) << listing.out;  // the listing works
  EXPECT_EQ(listing.out.find(file), std::string::npos) << listing.out;
#endif
}

// Where a mapping is asked how its file sits in the page cache: from the first boundary of
// 2 x kFaultAround of the file at or after the sample, the boundary itself included, so a sample
// on one is asked there; where the second touch would fall at or past the file's end, or the
// sample is past the samples, it is not asked. Each question on a mapping of its own, whose pages
// are not yet mapped.
TEST(SampleBuffer, InSmallPiecesAtAsksFromTheNextBoundaryOfTheFileOn) {
#if defined(_WIN32)
  GTEST_SKIP() << "counts the faults of a mapping with getrusage: Linux only";
#else
  if (platform::minorFaults() < 0 || test_support::kUnderAddressSanitizer ||
      test_support::kUnderEmulation) {
    GTEST_SKIP() << "this build counts no faults per thread, or counts a sanitizer's or an "
                    "emulator's with its own";
  }
  constexpr std::size_t kHeader = 17;  // as "P5\n4096 4096\n255\n"
  constexpr std::size_t kBlock = 2 * SampleBuffer::kFaultAround;
  // The last boundary leaves exactly one touch's distance: a second touch there would be past
  // the end.
  constexpr std::size_t kLength = (std::size_t{4} << 20) + SampleBuffer::kFaultAround;
  test_support::TempDir dir;
  const std::string file = dir.write("file", std::string(kLength, 'x'));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto asked = [&](std::size_t sample) {
    SampleBuffer mapping = SampleBuffer::mapFile(fd, kLength);
    mapping.skip(kHeader);
    return mapping.inSmallPiecesAt(sample);
  };
  const std::size_t onABoundary = kBlock - kHeader;                    // the file's offset 128 KiB
  const std::size_t pastOne = (std::size_t{1} << 20) + 5;              // asked at 1 MiB + 128 KiB
  const std::size_t tooLate = (std::size_t{4} << 20) - kHeader - 100;  // asked at 4 MiB
  // A file just written sits in large folios, but where the process maps it off a huge-page
  // boundary (a 32-bit one does) or the file system keeps small pages: then it is in small pieces
  // too, and only the aged file's answers below are asked for.
  const bool freshInSmallPieces = asked(onABoundary) || asked(pastOne);
  if (sizeof(void*) >= 8 && !freshInSmallPieces) {
    EXPECT_FALSE(asked(0));
  }
  if (!test_support::age(file)) {
    close(fd);
    GTEST_SKIP() << test_support::kCannotEvict;
  }
  EXPECT_TRUE(asked(onABoundary));
  EXPECT_TRUE(asked(pastOne));
  EXPECT_TRUE(asked(0));
  EXPECT_FALSE(asked(tooLate));
  EXPECT_FALSE(asked(kLength));  // past the samples
  EXPECT_FALSE(asked(SIZE_MAX - 8));
  close(fd);
#endif
}

}  // namespace
