// Windows, through the C runtime's descriptors over Win32 handles. Files are opened by their
// UTF-8 names converted to UTF-16, read in place through a file mapping, and watched by their
// size, last-write and change times; the fault guard is a vectored exception handler. What
// only Linux answers elsewhere: the CPUs are the process's affinity mask and a job object's CPU
// rate limit; residency and read advice are the portable fallback's (resident, none).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <new>

#include "compilerCpu.h"
#include "platform.h"

namespace platform {

bool isPortable() {
  return true;  // residency and read advice, as the fallback answers them
}

// ---- Files

namespace {

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// `text` (UTF-8) as UTF-16 in `wide`, null-terminated; false when it is no UTF-8 or too long.
bool toWide(const char* text, wchar_t* wide, int capacity) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, capacity) > 0;
}

// The longest path a program may name once long paths are enabled.
constexpr int kLongestPath = 32768;

// The nearest errno value to a failed open's Windows error.
int reasonOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

std::FILE* open(const char* path, bool write, int& reason) {
  reason = ENOMEM;
  auto* wide = new (std::nothrow) wchar_t[kLongestPath];
  if (wide == nullptr) {
    return nullptr;
  }
  const bool converted = toWide(path, wide, kLongestPath);
  // Shared as POSIX shares an open file: others may write, rename or delete it meanwhile. A
  // directory opens too (backup semantics), as it does on POSIX, and then reads nothing.
  const HANDLE handle =
      converted ? CreateFileW(wide, write ? GENERIC_WRITE : GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              write ? CREATE_ALWAYS : OPEN_EXISTING,
                              write ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                : INVALID_HANDLE_VALUE;
  reason = converted ? reasonOf(GetLastError()) : ENOENT;
  delete[] wide;
  if (handle == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle),
                                 (write ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    reason = EMFILE;  // the runtime's table of descriptors is full
    return nullptr;
  }
  std::FILE* file = _fdopen(fd, write ? "wb" : "rb");
  if (file == nullptr) {
    _close(fd);
    reason = EMFILE;
    return nullptr;
  }
  reason = 0;
  return file;
}

// 100-nanosecond units since 1601, as seconds and nanoseconds.
void split(LARGE_INTEGER time, long long& seconds, long long& nanoseconds) {
  seconds = time.QuadPart / 10000000;
  nanoseconds = time.QuadPart % 10000000 * 100;
}

}  // namespace

std::FILE* openForReading(const char* path) noexcept {
  int reason = 0;
  return open(path, false, reason);
}

std::FILE* openForReading(const char* path, int& reason) noexcept {
  return open(path, false, reason);
}

bool isOutOfDescriptors(int reason) noexcept {
  return reason == EMFILE || reason == ENFILE;
}

bool isInterrupted(int reason) noexcept {
  return reason == EINTR;
}

std::FILE* openForWriting(const char* path) noexcept {
  int reason = 0;
  return open(path, true, reason);
}

int descriptorOf(std::FILE* file) noexcept {
  return _fileno(file);
}

long long positionOf(std::FILE* file) noexcept {
  return _ftelli64(file);
}

bool stampOf(int fd, FileStamp& stamp, bool& regular) noexcept {
  const HANDLE handle = handleOf(fd);
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (handle == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return false;
  }
  const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
  if (disk && !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
    return false;
  }
  stamp = {};
  stamp.size = disk ? standard.EndOfFile.QuadPart : 0;
  split(basic.LastWriteTime, stamp.modifiedSeconds, stamp.modifiedNanoseconds);
  split(basic.ChangeTime, stamp.changedSeconds, stamp.changedNanoseconds);
  regular = disk && !standard.Directory && (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return true;
}

bool sizeOf(int fd, long long& size) noexcept {
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(handleOf(fd), &length)) {
    return false;
  }
  size = length.QuadPart;
  return true;
}

int duplicate(int fd) noexcept {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handleOf(fd), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return -1;
  }
  const int duplicated = _open_osfhandle(reinterpret_cast<intptr_t>(copy), _O_RDONLY | _O_BINARY);
  if (duplicated < 0) {
    CloseHandle(copy);
  }
  return duplicated;
}

void closeDescriptor(int fd) noexcept {
  _close(fd);
}

bool inLowerHalfOfDescriptors(int fd) noexcept {
  constexpr int kRuntimeDescriptors = 2048;  // msvcrt's table of low-level descriptors
  return fd < kRuntimeDescriptors / 2;
}

void waitForAWriteUnderWay(int) noexcept {}

void adviseReadingFromDisk(int) noexcept {}

long long minorFaults() noexcept {
  return -1;  // the counts Windows keeps are the process's, not a thread's
}

bool cpuHas(CpuFeature feature) noexcept {
  return detail::compilerSaysCpuHas(feature);
}

std::size_t readStream(std::FILE* file, void* buffer, std::size_t length) noexcept {
  return std::fread(buffer, 1, length, file);  // no signal interrupts a read here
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

long long readSome(int fd, void* buffer, std::size_t length) noexcept {
  const unsigned asked = static_cast<unsigned>(std::min<std::size_t>(length, 1u << 30));
  return static_cast<long long>(_read(fd, buffer, asked));
}

std::size_t longestPath() noexcept {
  return std::size_t{3} * kLongestPath;
}

namespace {

bool identityOfHandle(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &information)) {
    return false;
  }
  identity.device = information.dwVolumeSerialNumber;
  identity.file = (static_cast<unsigned long long>(information.nFileIndexHigh) << 32) |
                  information.nFileIndexLow;
  identity.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                     (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return true;
}

}  // namespace

bool identityOf(int fd, FileIdentity& identity) noexcept {
  return identityOfHandle(handleOf(fd), identity);
}

bool identityOfPath(const char* path, FileIdentity& identity) noexcept {
  auto* wide = new (std::nothrow) wchar_t[kLongestPath];
  if (wide == nullptr) {
    return false;
  }
  // No access asked: the file's attributes only, whoever holds it open and however.
  const HANDLE handle =
      toWide(path, wide, kLongestPath)
          ? CreateFileW(wide, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
          : INVALID_HANDLE_VALUE;
  delete[] wide;
  const bool known = identityOfHandle(handle, identity);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
  }
  return known;
}

const char* lastFailure() noexcept {
  thread_local char text[256];
  const DWORD error = GetLastError();
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                     MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  if (length == 0) {
    std::snprintf(text, sizeof text, "system error %lu", static_cast<unsigned long>(error));
    return text;
  }
  // The system's text ends with ".\r\n"; a message goes on after it on one line.
  std::size_t end = length;
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == '.')) {
    --end;
  }
  text[end] = '\0';
  return text;
}

// ---- Memory

std::size_t pageSize() noexcept {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  return system.dwPageSize;
}

void* mapFile(int fd, std::size_t length) noexcept {
  const HANDLE section = CreateFileMappingW(handleOf(fd), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) {
    return nullptr;
  }
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, length);
  CloseHandle(section);  // the view keeps it
  return view;
}

namespace {

// Replacing a view takes two steps (unmap, then allocate zeros at its address); a thread that
// touches the view between them finds nothing there and waits here until the zeros are in place.
SRWLOCK replacing = SRWLOCK_INIT;
std::atomic<int> replacements{0};

bool isReadable(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  return VirtualQuery(address, &region, sizeof region) != 0 && region.State == MEM_COMMIT &&
         (region.Protect & (PAGE_READONLY | PAGE_READWRITE)) != 0;
}

}  // namespace

bool replaceWithZeros(void* viewStart, void* address, std::size_t length) noexcept {
  // A view cannot be replaced in part: the whole of it goes, from its first byte.
  const std::size_t viewLength = static_cast<std::size_t>(static_cast<std::uint8_t*>(address) -
                                                          static_cast<std::uint8_t*>(viewStart)) +
                                 length;
  AcquireSRWLockExclusive(&replacing);
  replacements.fetch_add(1);
  bool replaced = false;
  if (UnmapViewOfFile(viewStart)) {
    replaced =
        VirtualAlloc(viewStart, viewLength, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY) == viewStart;
  } else {
    replaced = isReadable(address);  // another thread's fault put the zeros there first
  }
  ReleaseSRWLockExclusive(&replacing);
  return replaced;
}

void unmapFile(void* address, std::size_t) noexcept {
  if (!UnmapViewOfFile(address)) {
    VirtualFree(address, 0, MEM_RELEASE);  // replaced by zeros
  }
}

bool isPageResident(const void*) noexcept {
  return true;
}

void* mapHugeAligned(std::size_t length) noexcept {
  // Reserved larger, released, and taken again at the boundary within; another thread may take
  // that range in between, so a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    void* base = VirtualAlloc(nullptr, length + kHugePage, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr) {
      return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(base);
    void* aligned = reinterpret_cast<void*>((start + kHugePage - 1) / kHugePage * kHugePage);
    VirtualFree(base, 0, MEM_RELEASE);
    if (void* block = VirtualAlloc(aligned, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) {
      return block;
    }
  }
  return nullptr;
}

void unmapMemory(void* address, std::size_t) noexcept {
  VirtualFree(address, 0, MEM_RELEASE);
}

// ---- The fault guard

namespace {

std::atomic<bool (*)(std::uintptr_t) noexcept> mendHook{nullptr};
std::atomic<bool (*)() noexcept> lostPagesHook{nullptr};
std::atomic<void*> guardHandle{nullptr};

// A page of a view that its file no longer backs raises EXCEPTION_IN_PAGE_ERROR, whose second
// parameter is the address: a read error of the disk or the network, since Windows refuses to
// cut a mapped file (SetEndOfFile fails with ERROR_USER_MAPPED_FILE). Under wine a Linux process
// can cut it, and the read raises an access violation instead (wine's form of SIGBUS): a read
// violation in a live view whose file is shorter than it was is taken for the same fault. A
// fault the table does not mend goes on to the other handlers, and to the default end.
LONG CALLBACK onFault(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
  if (record.NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto address = static_cast<std::uintptr_t>(record.ExceptionInformation[1]);
  const bool readViolation =
      record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.ExceptionInformation[0] == 0;
  const auto mend = mendHook.load();
  const auto lostPages = lostPagesHook.load();
  if (mend != nullptr &&
      (record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR ||
       (readViolation && lostPages != nullptr && lostPages())) &&
      mend(address)) {
    return EXCEPTION_CONTINUE_EXECUTION;  // the access is made again and reads zeros
  }
  // A read in a view while another thread replaced it: once the zeros are in place, read again.
  if (readViolation && replacements.load() != 0) {
    AcquireSRWLockShared(&replacing);
    ReleaseSRWLockShared(&replacing);
    if (isReadable(reinterpret_cast<const void*>(address))) {
      return EXCEPTION_CONTINUE_EXECUTION;
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool installFaultGuard(const FaultHooks& hooks) noexcept {
  mendHook.store(hooks.mend);
  lostPagesHook.store(hooks.aMappingLostPages);
  // First in the list, again if it was already there: a handler added since goes behind it.
  void* added = AddVectoredExceptionHandler(1, onFault);
  if (added == nullptr) {
    return false;
  }
  if (void* before = guardHandle.exchange(added)) {
    RemoveVectoredExceptionHandler(before);
  }
  return true;
}

void removeFaultGuard() noexcept {
  if (void* handle = guardHandle.exchange(nullptr)) {
    RemoveVectoredExceptionHandler(handle);
  }
}

// No signal masks: every thread's faults reach the vectored handlers.
bool letFaultsReachTheGuard() noexcept {
  return false;
}

void letFaultsBeBlocked() noexcept {}

// ---- CPUs and threads

unsigned cpuCount() noexcept {
  // A process's threads start in one processor group, whose mask this is.
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return std::max<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1);
}

std::string_view readCpuMax(char (&text)[64]) noexcept {
  constexpr DWORD kMinMaxRate = 0x10;  // JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE, not in mingw's
  // A job object's hard cap, in hundredths of a percent of every CPU of the machine, given as
  // cgroup v2 writes a quota: "quota period", here "rate x CPUs 10000".
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate,
                                 nullptr) ||
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) == 0) {
    return {};
  }
  unsigned long long cap = 0;
  if ((rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) {
    cap = rate.CpuRate;
  } else if ((rate.ControlFlags & kMinMaxRate) != 0) {
    cap = HIWORD(rate.CpuRate);  // MaxRate, which shares the union with MinRate below it
  }
  if (cap == 0) {
    return {};  // weights only: no cap
  }
  const unsigned long long cpus = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  const int length = std::snprintf(text, sizeof text, "%llu 10000", cap * cpus);
  return length > 0 && static_cast<std::size_t>(length) < sizeof text
             ? std::string_view(text, static_cast<std::size_t>(length))
             : std::string_view();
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
  const HANDLE handle = CreateThread(nullptr, stackSize, runThread, &thread,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  thread.handle = reinterpret_cast<std::uintptr_t>(handle);
  return handle != nullptr;
}

void joinThread(Thread& thread) noexcept {
  const HANDLE handle = reinterpret_cast<HANDLE>(thread.handle);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
}

// ---- The program's own streams and arguments

void useBinaryStandardStreams() noexcept {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

bool isBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// Splits the wide command line into `out` (each argument null-terminated, one after the other)
// as the C runtime splits it for argv, and returns the count. The program's name ends at its
// closing quote or the first blank, with no escapes. In the others, backslashes are literal
// except before a quote, where each pair gives one and an odd one makes the quote literal;
// quotes group, and "" inside quotes is a quote.
int splitCommandLine(const wchar_t* line, wchar_t* out) {
  int count = 0;
  if (*line == L'"') {
    for (++line; *line != L'\0' && *line != L'"'; ++line) {
      *out++ = *line;
    }
    if (*line == L'"') {
      ++line;
    }
  } else {
    for (; *line != L'\0' && !isBlank(*line); ++line) {
      *out++ = *line;
    }
  }
  *out++ = L'\0';
  ++count;
  for (;;) {
    while (isBlank(*line)) {
      ++line;
    }
    if (*line == L'\0') {
      return count;
    }
    bool quoted = false;
    for (; *line != L'\0' && (quoted || !isBlank(*line));) {
      std::size_t backslashes = 0;
      while (*line == L'\\') {
        ++backslashes;
        ++line;
      }
      if (*line == L'"') {
        for (std::size_t i = 0; i < backslashes / 2; ++i) {
          *out++ = L'\\';
        }
        if (backslashes % 2 == 1) {
          *out++ = L'"';
        } else if (quoted && line[1] == L'"') {
          *out++ = L'"';
          ++line;
        } else {
          quoted = !quoted;
        }
        ++line;
      } else {
        for (std::size_t i = 0; i < backslashes; ++i) {
          *out++ = L'\\';
        }
        if (*line != L'\0' && (quoted || !isBlank(*line))) {
          *out++ = *line++;
        }
      }
    }
    *out++ = L'\0';
    ++count;
  }
}

}  // namespace

void utf8Arguments(int argc, char** argv, int& argcOut, char**& argvOut) noexcept {
  argcOut = argc;
  argvOut = argv;
  const wchar_t* line = GetCommandLineW();
  const std::size_t length = std::wcslen(line);
  // Each argument is no longer than the line, plus its terminator.
  auto* wide = new (std::nothrow) wchar_t[2 * length + 2];
  if (wide == nullptr) {
    return;
  }
  const int count = splitCommandLine(line, wide);
  // UTF-8 takes at most 3 bytes for each UTF-16 unit.
  auto* bytes = new (std::nothrow) char[3 * (2 * length + 2)];
  auto** arguments = new (std::nothrow) char*[static_cast<std::size_t>(count) + 1];
  if (bytes == nullptr || arguments == nullptr) {
    delete[] wide;
    delete[] bytes;
    delete[] arguments;
    return;
  }
  const wchar_t* from = wide;
  char* to = bytes;
  for (int i = 0; i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, from, -1, to, 3 * static_cast<int>(length) + 3,
                                         nullptr, nullptr);
    if (size <= 0) {
      delete[] wide;
      delete[] bytes;
      delete[] arguments;
      return;
    }
    arguments[i] = to;
    to += size;
    from += std::wcslen(from) + 1;
  }
  arguments[count] = nullptr;
  delete[] wide;
  argcOut = count;
  argvOut = arguments;  // kept to the end of the process
}

}  // namespace platform
