// The owner of a record's samples: what it maps it returns, and it fails cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "SampleBuffer.h"
#include "platform.h"
#include "testSupport.h"

namespace {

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

TEST(SampleBuffer, ReleaseReturnsEveryByteMapped) {
  test_support::TempDir dir;
  const std::string file = dir.write("file", std::string(3 << 20, 'x'));
  const int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Small, rounded up to huge pages, and a file.
  for (const std::size_t size : {std::size_t{100}, (std::size_t{3} << 20) + 1}) {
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
}

TEST(SampleBuffer, ImpossibleRequestsFailCleanly) {
  const SampleBuffer huge = SampleBuffer::allocate(SIZE_MAX);
  EXPECT_FALSE(huge);
  EXPECT_EQ(huge.get(), nullptr);
  EXPECT_EQ(huge.size(), 0u);

  // mmap refuses a pipe: the failure must come back as an empty buffer, not as MAP_FAILED.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const SampleBuffer fromPipe = SampleBuffer::mapFile(fds[0], 4096);
  EXPECT_FALSE(fromPipe);
  EXPECT_EQ(fromPipe.get(), nullptr);
  EXPECT_FALSE(fromPipe.isFileMapping());
  close(fds[0]);
  close(fds[1]);
}

// A file evicted from the page cache is not resident until it is read again.
TEST(SampleBuffer, ResidencyOfAFileMapping) {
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
}

TEST(SampleBuffer, MovedFromOwnerIsEmpty) {
  SampleBuffer first = SampleBuffer::allocate(4096);
  ASSERT_TRUE(first);
  const std::uint8_t* samples = first.get();

  SampleBuffer second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the state after a move is the point
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.get(), samples);

  SampleBuffer third = SampleBuffer::allocate(16);
  third = std::move(second);
  EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(third.get(), samples);
  EXPECT_EQ(third.size(), 4096u);
  EXPECT_NE(third.writable(), nullptr);
}

}  // namespace
