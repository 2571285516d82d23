// What the Windows build does that no other build does: files read through a file mapping, the
// fault guard in its vectored form, the file-change checks, UTF-8 names from the wide command
// line, the CPU count from the affinity mask and a job's CPU limit. Under wine, a Linux process
// can cut a mapped file, which Windows refuses: that test runs only there.
//
// The program is also its own helper, as another process: windows_test --cut FILE LENGTH,
// --write FILE OFFSET, --arguments ARGS... and --cpus-in-job RATE (see main).
#include <gtest/gtest.h>
#include <windows.h>

#include <psapi.h>  // after windows.h, whose types it uses

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MappedFiles.h"
#include "PGM.h"
#include "PGMMessages.h"
#include "computePSNR.h"
#include "platform.h"
#include "threadedSum.h"

namespace {

namespace msg = pgm_messages;

std::wstring wide(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
  return out;
}

std::string utf8(const std::wstring& text) {
  std::string out(text.size() * 3 + 1, '\0');
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(),
                                         static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(length > 0 ? static_cast<std::size_t>(length - 1) : 0);
  return out;
}

std::string selfPath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return utf8(std::wstring(path, length));
}

bool underWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A folder of the test's own under the system's temporary folder, removed with its files.
class Folder {
 public:
  Folder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    path_ = utf8(base) + "psnr-windows-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter_++);
    CreateDirectoryW(wide(path_).c_str(), nullptr);
  }
  ~Folder() {
    for (const std::string& file : files_) {
      DeleteFileW(wide(file).c_str());
    }
    RemoveDirectoryW(wide(path_).c_str());
  }
  // `name` in the folder, written with a P5 header for `width` x `height` and `samples`.
  std::string write(const std::string& name, int width, int height,
                    const std::vector<std::uint8_t>& samples) {
    const std::string file = path_ + "\\" + name;
    files_.push_back(file);
    const std::string header =
        "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    HANDLE handle = CreateFileW(wide(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << file;
    DWORD written = 0;
    WriteFile(handle, header.data(), static_cast<DWORD>(header.size()), &written, nullptr);
    for (std::size_t at = 0; at < samples.size(); at += std::size_t{1} << 24) {
      const std::size_t part = std::min(samples.size() - at, std::size_t{1} << 24);
      WriteFile(handle, samples.data() + at, static_cast<DWORD>(part), &written, nullptr);
    }
    // Written long ago, so that a rewrite within the clock's tick still moves the time.
    FILETIME old{};
    old.dwHighDateTime = 0x01d00000;
    SetFileTime(handle, nullptr, nullptr, &old);
    CloseHandle(handle);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
  std::vector<std::string> files_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    samples[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  return samples;
}

// Runs this program (or `program`) with `arguments` on a command line of its own; the exit status,
// and what it wrote to stdout in `out`.
DWORD run(const std::wstring& commandLine, std::string* out = nullptr) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  CreatePipe(&readEnd, &writeEnd, &inherit, 0);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring line = commandLine;
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  CloseHandle(writeEnd);
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (started && ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  CloseHandle(readEnd);
  if (!started) {
    return 0xFFFFFFFF;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 0xFFFFFFFF;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (out != nullptr) {
    *out = text;
  }
  return status;
}

std::wstring self(const std::string& arguments) {
  return L"\"" + wide(selfPath()) + L"\" " + wide(arguments);
}

long long sizeOf(const std::string& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(file).c_str(), GetFileExInfoStandard, &data)) {
    return -1;
  }
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Under wine, the Linux path of a Windows one; empty elsewhere.
std::string unixPathOf(const std::string& file) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* path = unixName != nullptr ? unixName(wide(file).c_str()) : nullptr;
  const std::string unix = path != nullptr ? path : "";
  HeapFree(GetProcessHeap(), 0, path);
  return unix;
}

std::string readWholeFile(const std::string& file) {
  std::string text;
  if (std::FILE* in = _wfopen(wide(file).c_str(), L"rb")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in)) > 0;) {
      text.append(buffer, got);
    }
    std::fclose(in);
  }
  return text;
}

// The process's private memory in KiB. Windows counts it (PrivateUsage); wine gives 0 there, so
// under wine it is the Linux process's anonymous resident memory (RssAnon), found as the process
// that maps `marker`, a file only this test maps. Negative when it cannot be had.
long long privateKiB(Folder& folder, const std::string& marker) {
  if (!underWine()) {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof counters);
    return static_cast<long long>(counters.PrivateUsage >> 10);
  }
  const std::string out = folder.path() + "\\rss.txt";
  // The maps name the file by its real path, without wine's dosdevices links.
  const std::string script = "m=$(realpath '" + unixPathOf(marker) +
                             "'); for d in /proc/[0-9]*; do grep -qF \"$m\" $d/maps 2> /dev/null " +
                             "&& awk '/^RssAnon/ {print $2}' $d/status; done > '" +
                             unixPathOf(out) + "'";
  run(wide("/bin/sh -c \"" + script + "\""));
  std::string text;
  for (int tries = 0; tries < 100 && (text = readWholeFile(out)).empty(); ++tries) {
    Sleep(20);  // wine may not wait for a Linux process to end
  }
  DeleteFileW(wide(out).c_str());
  return text.empty() ? -1 : std::atoll(text.c_str());
}

// ---- Reading in place

// A 64 MP pair is viewed, not copied: the process's private memory grows by a few MiB at most
// while both are read and summed, where copies of them make it grow by their 128 MiB; and the
// system says the samples' pages are a file's (MEM_MAPPED), not the process's own.
TEST(WindowsReading, A64MegapixelPairIsMappedAndTakesLittlePrivateMemory) {
  constexpr int kSide = 8192;
  constexpr std::size_t kSamples = std::size_t{kSide} * kSide;
  Folder folder;
  const std::string a = folder.write("a.pgm", kSide, kSide, pattern(kSamples, 1));
  const std::string b = folder.write("b.pgm", kSide, kSide, pattern(kSamples, 2));
  const std::string marker = folder.write("marker.pgm", 4096, 1024, pattern(4096 * 1024, 9));
  std::unique_ptr<PGM> held;
  ASSERT_EQ(PGM::readPGM(held, marker.c_str()), nullptr);  // mapped: it names this process
  const long long before = privateKiB(folder, marker);
  ASSERT_GE(before, 0) << "no measure of private memory";
  std::unique_ptr<PGM> first, second;
  ASSERT_EQ(PGM::readPGM(first, a.c_str()), nullptr);
  ASSERT_EQ(PGM::readPGM(second, b.c_str()), nullptr);
  ASSERT_TRUE(first->samples.isFileMapping());
  ASSERT_TRUE(second->samples.isFileMapping());
  double psnr = 0;
  const PGM* changed = nullptr;
  ASSERT_EQ(computeCheckedPSNR(*first, *second, psnr, changed), nullptr);
  const long long mapped = privateKiB(folder, marker) - before;
  for (const PGM* image : {first.get(), second.get()}) {
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(image->samples.get(), &region, sizeof region), 0u);
    EXPECT_EQ(region.Type, DWORD{MEM_MAPPED});
  }
  std::unique_ptr<PGM> copyA, copyB;
  ASSERT_EQ(PGM::readPGM(copyA, a.c_str(), PGMReading::copy), nullptr);
  ASSERT_EQ(PGM::readPGM(copyB, b.c_str(), PGMReading::copy), nullptr);
  EXPECT_EQ(computePSNR(*copyA, *copyB), psnr);
  const long long copied = privateKiB(folder, marker) - before - mapped;
  std::printf("private memory: %lld KiB more for the mapped 64 MP pair, %lld KiB more for a copy\n",
              mapped, copied);
  EXPECT_LT(mapped, 8 << 10);
  EXPECT_GT(copied, 120 << 10) << "the measure does not see a copy";
}

// The same values through the mapping as through a copy, and the copy's memory is private.
TEST(WindowsReading, MappedAndCopiedRecordsGiveTheSameValue) {
  Folder folder;
  const std::string a = folder.write("a.pgm", 4096, 4096, pattern(std::size_t{4096} * 4096, 3));
  const std::string b = folder.write("b.pgm", 4096, 4096, pattern(std::size_t{4096} * 4096, 4));
  std::unique_ptr<PGM> mappedA, mappedB, copiedA, copiedB;
  ASSERT_EQ(PGM::readPGM(mappedA, a.c_str()), nullptr);
  ASSERT_EQ(PGM::readPGM(mappedB, b.c_str()), nullptr);
  ASSERT_EQ(PGM::readPGM(copiedA, a.c_str(), PGMReading::copy), nullptr);
  ASSERT_EQ(PGM::readPGM(copiedB, b.c_str(), PGMReading::copy), nullptr);
  EXPECT_TRUE(mappedA->samples.isFileMapping());
  EXPECT_FALSE(copiedA->samples.isFileMapping());
  EXPECT_EQ(computePSNR(*mappedA, *mappedB), computePSNR(*copiedA, *copiedB));
}

// A name in any script opens: the wide command line's UTF-8, back to UTF-16 for CreateFileW.
TEST(WindowsReading, ANameInAnyScriptOpens) {
  Folder folder;
  const std::string name =
      folder.write("\xe7\x94\xbb\xe5\x83\x8f \xd0\xa4\xce\xa9.pgm", 2, 1, {1, 2});
  std::unique_ptr<PGM> image;
  EXPECT_EQ(PGM::readPGM(image, name.c_str()), nullptr);
}

// A directory gives the message it gives on Linux, where it opens and then reads nothing.
TEST(WindowsReading, ADirectoryGivesLinuxsMessage) {
  Folder folder;
  std::unique_ptr<PGM> image;
  EXPECT_STREQ(PGM::readPGM(image, folder.path().c_str()), msg::kCouldNotReadMagic);
  EXPECT_STREQ(PGM::readPGM(image, (folder.path() + "\\none.pgm").c_str()), msg::kCouldNotOpen);
}

// ---- Another process and a mapped file

// Windows refuses to cut a file while a view of it lives (SetEndOfFile: ERROR_USER_MAPPED_FILE),
// in another process too, so the record keeps its samples; once it is released, the cut goes
// through.
TEST(WindowsMapping, AnotherProcessCannotCutAMappedFile) {
  Folder folder;
  const std::string file = folder.write("a.pgm", 1024, 1024, pattern(std::size_t{1} << 20, 5));
  const long long length = sizeOf(file);
  std::unique_ptr<PGM> image;
  ASSERT_EQ(PGM::readPGM(image, file.c_str()), nullptr);
  ASSERT_TRUE(image->samples.isFileMapping());
  EXPECT_EQ(run(self("--cut \"" + file + "\" 4096")), DWORD{ERROR_USER_MAPPED_FILE});
  EXPECT_EQ(sizeOf(file), length);
  EXPECT_EQ(image->checkSamples(), nullptr);
  image.reset();
  EXPECT_EQ(run(self("--cut \"" + file + "\" 4096")), DWORD{0});
  EXPECT_EQ(sizeOf(file), 4096);
}

// A rewrite in place by another process moves the file's last-write time: the record says its
// samples changed, and the checked value is refused, whether or not the view shows the new bytes.
TEST(WindowsMapping, ARewriteByAnotherProcessIsSeen) {
  Folder folder;
  const std::string file = folder.write("a.pgm", 1024, 1024, pattern(std::size_t{1} << 20, 6));
  const std::string other = folder.write("b.pgm", 1024, 1024, pattern(std::size_t{1} << 20, 7));
  std::unique_ptr<PGM> image, reference;
  ASSERT_EQ(PGM::readPGM(image, file.c_str()), nullptr);
  ASSERT_EQ(PGM::readPGM(reference, other.c_str()), nullptr);
  ASSERT_TRUE(image->samples.isFileMapping());
  const std::uint8_t before = image->samples.get()[1000];
  EXPECT_EQ(image->checkSamples(), nullptr);
  EXPECT_EQ(run(self("--write \"" + file + "\" 1000")), DWORD{0});
  // Microsoft does not promise that a view is coherent with WriteFile; only the check is.
  std::printf("the view %s the rewritten byte\n",
              image->samples.get()[1000] != before ? "shows" : "does not show");
  EXPECT_STREQ(image->checkSamples(), msg::kCouldNotReadSamples);
  double psnr = 0;
  const PGM* changed = nullptr;
  EXPECT_STREQ(computeCheckedPSNR(*reference, *image, psnr, changed), msg::kCouldNotReadSamples);
  EXPECT_EQ(changed, image.get());
}

// Under wine a Linux process can cut a mapped file; the read that follows faults (as an access
// violation) and the guard turns it into zeros and the reader's message, as SIGBUS on Linux.
TEST(WindowsMapping, ACutUnderWineEndsAsAShortReadNotACrash) {
  if (!underWine()) {
    GTEST_SKIP() << "Windows refuses to cut a mapped file (AnotherProcessCannotCutAMappedFile)";
  }
  ASSERT_TRUE(guardMappedFiles());
  constexpr int kSide = 2048;
  Folder folder;
  const auto samples = pattern(std::size_t{kSide} * kSide, 8);
  const std::string file = folder.write("a.pgm", kSide, kSide, samples);
  const std::string other = folder.write("b.pgm", kSide, kSide, samples);
  std::unique_ptr<PGM> image, reference;
  ASSERT_EQ(PGM::readPGM(image, file.c_str()), nullptr);
  ASSERT_EQ(PGM::readPGM(reference, other.c_str(), PGMReading::copy), nullptr);
  ASSERT_TRUE(image->samples.isFileMapping());
  const std::string path = unixPathOf(file);
  ASSERT_FALSE(path.empty());
  run(wide("/usr/bin/truncate -s 65536 \"" + path + "\""));
  for (int tries = 0; tries < 100 && sizeOf(file) != 65536; ++tries) {
    Sleep(50);
  }
  ASSERT_EQ(sizeOf(file), 65536) << "truncate did not cut the file";
  double psnr = 0;
  const PGM* changed = nullptr;
  EXPECT_STREQ(computeCheckedPSNR(*reference, *image, psnr, changed), msg::kCouldNotReadSamples);
  EXPECT_STREQ(image->checkSamples(), msg::kCouldNotReadSamples);
  EXPECT_EQ(image->samples.get()[samples.size() - 1], 0) << "a lost sample reads as zero";
  unguardMappedFiles();
}

// ---- Command line and CPUs

// The wide command line is split as the C runtime splits argv, and each argument comes as UTF-8.
TEST(WindowsArguments, TheWideCommandLineIsSplitAsTheRuntimeSplitsIt) {
  struct Case {
    const char* line;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"\"b c\" d", {"b c", "d"}},
      {"a\\\\b", {"a\\\\b"}},
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"\"a\"\"b\"", {"a\"b"}},
      {"\"\" x", {"", "x"}},
      {"C:\\dir\\", {"C:\\dir\\"}},
      {"\xe7\x94\xbb\xe5\x83\x8f.pgm \xd0\xa4", {"\xe7\x94\xbb\xe5\x83\x8f.pgm", "\xd0\xa4"}},
  };
  for (const Case& test : cases) {
    std::string out;
    ASSERT_EQ(run(self(std::string("--arguments ") + test.line), &out), DWORD{0}) << test.line;
    std::string expected;
    for (const std::string& argument : test.arguments) {
      expected += "[" + argument + "]";
    }
    EXPECT_EQ(out, expected) << test.line;
  }
}

// The CPU count follows the process's affinity mask, and so does the number of threads a large
// sum starts.
TEST(WindowsCpus, CountFollowsTheAffinityMask) {
  DWORD_PTR process = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
  if ((process & (process - 1)) == 0) {
    GTEST_SKIP() << "one CPU: no smaller mask to try";
  }
  const DWORD_PTR lowest = process & (~process + 1);
  const DWORD_PTR rest = process & ~lowest;
  const DWORD_PTR two = lowest | (rest & (~rest + 1));  // the two lowest CPUs of the mask
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), two));
  const unsigned cpus = platform::cpuCount();
  const unsigned threads = threadsForThisProcess(std::size_t{1} << 30);
  SetProcessAffinityMask(GetCurrentProcess(), process);
  EXPECT_EQ(cpus, 2u);
  EXPECT_EQ(threads, 2u);
  EXPECT_EQ(platform::cpuCount(), static_cast<unsigned>(__builtin_popcountll(process)));
}

// A job object's CPU rate limit lowers the count as a cgroup quota does on Linux: 25% of the
// machine's CPUs, rounded up.
TEST(WindowsCpus, AJobsCpuRateLimitLowersTheCount) {
  const unsigned machine = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  std::string out;
  const DWORD status = run(self("--cpus-in-job 2500"), &out);
  if (status == 77) {
    GTEST_SKIP() << out;
  }
  ASSERT_EQ(status, DWORD{0}) << out;
  EXPECT_EQ(out, std::to_string((machine + 3) / 4));
}

// The helpers, each run as a process of its own.
int helper(int argc, char** argv) {
  const std::string what = argv[1];
  if (what == "--cut" && argc == 4) {
    HANDLE handle = CreateFileW(wide(argv[2]).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at{};
    at.QuadPart = std::atoll(argv[3]);
    const BOOL cut = handle != INVALID_HANDLE_VALUE &&
                     SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
    const DWORD error = cut ? 0 : GetLastError();
    CloseHandle(handle);
    return static_cast<int>(error);
  }
  if (what == "--write" && argc == 4) {
    HANDLE handle = CreateFileW(wide(argv[2]).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER at{};
    at.QuadPart = std::atoll(argv[3]);
    std::uint8_t byte = 0;
    DWORD done = 0;
    const bool read = SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
                      ReadFile(handle, &byte, 1, &done, nullptr) && done == 1;
    byte = static_cast<std::uint8_t>(byte ^ 0xFF);
    const bool written = read && SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) &&
                         WriteFile(handle, &byte, 1, &done, nullptr) && done == 1;
    CloseHandle(handle);
    return written ? 0 : 1;
  }
  if (what == "--arguments") {
    int count = 0;
    char** arguments = nullptr;
    platform::utf8Arguments(argc, argv, count, arguments);
    for (int i = 2; i < count; ++i) {
      std::printf("[%s]", arguments[i]);
    }
    return 0;
  }
  if (what == "--cpus-in-job" && argc == 3) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    rate.ControlFlags = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    rate.CpuRate = static_cast<DWORD>(std::atoi(argv[2]));
    if (job == nullptr ||
        !SetInformationJobObject(job, JobObjectCpuRateControlInformation, &rate, sizeof rate) ||
        !AssignProcessToJobObject(job, GetCurrentProcess())) {
      std::printf("this system sets no CPU rate limit on a job (error %lu)", GetLastError());
      return 77;
    }
    char text[64];
    if (platform::readCpuMax(text).empty()) {
      std::printf("the job's limit was set but reads back as none%s",
                  underWine() ? " (wine keeps no CPU rate of a job)" : "");
      return underWine() ? 77 : 1;
    }
    std::printf("%u", allowedCpuCount());
    return 0;
  }
  std::fprintf(stderr, "unknown helper %s\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 &&
      std::strncmp(argv[1], "--gtest", 7) != 0) {
    return helper(argc, argv);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
