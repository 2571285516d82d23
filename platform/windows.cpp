// Windows, through the C runtime's descriptors and the Win32 API. So far the streams' way only:
// files are copied, not mapped, and no fault guard is needed for them.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform.h"

namespace platform {

bool isPortable() {
  return true;
}

std::FILE* openForReading(const char* path) noexcept {
  return std::fopen(path, "rb");
}

int descriptorOf(std::FILE* file) noexcept {
  return _fileno(file);
}

long long positionOf(std::FILE* file) noexcept {
  return _ftelli64(file);
}

bool stampOf(int fd, FileStamp& stamp, bool& regular) noexcept {
  struct _stat64 status {};
  if (_fstat64(fd, &status) != 0) {
    return false;
  }
  stamp = {status.st_size, status.st_mtime, 0, status.st_ctime, 0};
  regular = (status.st_mode & _S_IFMT) == _S_IFREG;
  return true;
}

bool sizeOf(int fd, long long& size) noexcept {
  struct _stat64 status {};
  if (_fstat64(fd, &status) != 0) {
    return false;
  }
  size = status.st_size;
  return true;
}

int duplicate(int fd) noexcept {
  return _dup(fd);
}

void closeDescriptor(int fd) noexcept {
  _close(fd);
}

bool inLowerHalfOfDescriptors(int) noexcept {
  return true;
}

void waitForAWriteUnderWay(int) noexcept {}

void adviseReadingFromDisk(int) noexcept {}

bool cpuHas([[maybe_unused]] CpuFeature feature) noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return feature == CpuFeature::avx512bw ? __builtin_cpu_supports("avx512bw")
                                         : __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

long long readAt(int fd, void* buffer, std::size_t length, long long offset) noexcept {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
  DWORD got = 0;
  const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(length, DWORD{1} << 30));
  if (handle == INVALID_HANDLE_VALUE || !ReadFile(handle, buffer, asked, &got, &at)) {
    return handle != INVALID_HANDLE_VALUE && GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  }
  return static_cast<long long>(got);
}

bool isTerminal(int fd) noexcept {
  return _isatty(fd) != 0;
}

std::size_t pageSize() noexcept {
  return 4096;
}

void* mapFile(int, std::size_t) noexcept {
  return nullptr;
}

void unmapFile(void*, std::size_t) noexcept {}

bool replaceWithZeros(void*, void*, std::size_t) noexcept {
  return false;
}

bool isPageResident(const void*) noexcept {
  return true;
}

void* mapHugeAligned(std::size_t length) noexcept {
  return _aligned_malloc(length, kHugePage);
}

void unmapMemory(void* address, std::size_t) noexcept {
  _aligned_free(address);
}

bool installFaultGuard(const FaultHooks&) noexcept {
  return false;
}

void removeFaultGuard() noexcept {}

bool letFaultsReachTheGuard() noexcept {
  return false;
}

void letFaultsBeBlocked() noexcept {}

unsigned cpuCount() noexcept {
  return std::max(std::thread::hardware_concurrency(), 1u);
}

std::string_view readCpuMax(char (&)[64]) noexcept {
  return {};
}

namespace {

DWORD WINAPI runThread(void* thread) {
  const Thread& self = *static_cast<Thread*>(thread);
  self.run(self.argument);
  return 0;
}

}  // namespace

bool startThread(Thread& thread, void (*run)(void*), void* argument,
                 std::size_t stackSize) noexcept {
  thread.run = run;
  thread.argument = argument;
  HANDLE handle = CreateThread(nullptr, stackSize, runThread, &thread,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  thread.handle = reinterpret_cast<std::uintptr_t>(handle);
  return handle != nullptr;
}

void joinThread(Thread& thread) noexcept {
  HANDLE handle = reinterpret_cast<HANDLE>(thread.handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

void useBinaryStandardStreams() noexcept {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void utf8Arguments(int argc, char** argv, int& argcOut, char**& argvOut) noexcept {
  argcOut = argc;
  argvOut = argv;
}

}  // namespace platform
