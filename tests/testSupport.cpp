/*
 * Gives tests scratch folders, fed streams, sample data, child processes with captured output, and
 * control over page cache and CPU affinity, with separate Windows and POSIX bodies behind the same
 * calls. The process helpers build on one another: runProcess captures output in files inside a
 * TempDir and reads them back once the child has ended, while on POSIX runUnderTraceCut goes
 * through runProcess and countCallsUnderTraceCut through that. The cache helpers stack too: age()
 * needs evict(), which trusts only what residentPages() reports. Failed setup mostly throws
 * std::runtime_error, whereas a facility the platform lacks is reported by a return value, so that
 * a test can skip.
 */
#include "testSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform.h"

#if !defined(_WIN32)
// POSIX leaves this declaration to the program. It is passed to posix_spawn below so that children
// inherit the tests' environment.
extern char** environ;
#endif

namespace test_support {

#if defined(_WIN32)
TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / ("psnr-test-" + std::to_string(entropy()));
    // create_directory returns false when the name already exists, so a collision leads to another
    // draw instead of sharing a folder. Other failures throw from here.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}
#else
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "psnr-test-XXXXXX").string();
  // mkdtemp creates the folder and overwrites the X's in place, so `pattern` holds the real name
  // only after this call.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
  const std::string file = (path_ / name).string();
  std::ofstream stream(file, std::ios::binary);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers, so a full disk may show only at the flush; checking before it could miss a
  // failed write.
  if (!stream.flush()) {
    throw std::runtime_error("cannot write " + file);
  }
  return file;
}

#if defined(_WIN32)
// A pipe name lives outside any folder, so the TempDir is not used and a random number keeps the
// names of concurrent runs apart.
Fifo::Fifo(const TempDir&, const std::string& name) {
  std::random_device entropy;
  path_ = "\\\\.\\pipe\\psnr-test-" + std::to_string(entropy()) + "-" + name;
  // Each char is widened on its own, which is right only while `name` is ASCII.
  const std::wstring wide(path_.begin(), path_.end());
  pipe_ = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                           1 << 16, 1 << 16, 0, nullptr);
  if (pipe_ == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot make the named pipe " + path_);
  }
}

Fifo::~Fifo() {
  // The join comes first because the writer thread itself closes pipe_ and resets it. Afterwards
  // the handle is still open only if feed() was not called or its wait for a reader failed.
  if (writer_.joinable()) {
    writer_.join();
  }
  if (pipe_ != INVALID_HANDLE_VALUE) {
    CloseHandle(pipe_);
  }
}

void Fifo::feed(std::string bytes, bool forever) {
  writer_ = std::thread([this, bytes = std::move(bytes), forever] {
    // A reader may open the pipe between its creation and this call. ConnectNamedPipe then returns
    // 0 with ERROR_PIPE_CONNECTED, which counts as success.
    if (ConnectNamedPipe(pipe_, nullptr) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) {
      return;
    }
    DWORD written = 0;
    bool open =
        WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0;
    const std::string more(4096, '\n');
    while (open && forever) {
      open = WriteFile(pipe_, more.data(), static_cast<DWORD>(more.size()), &written, nullptr) != 0;
    }
    FlushFileBuffers(pipe_);  // until the reader has taken it all, or gone
    // Closed, not disconnected: the reader then sees the end of the stream, and its own
    // handle stays good to close.
    CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  });
}
#else
Fifo::Fifo(const TempDir& dir, const std::string& name) : path_((dir.path() / name).string()) {
  // Without this the signal's default action would end the whole test process. The setting is
  // process-wide and outlives the object.
  signal(SIGPIPE, SIG_IGN);  // a writer learns of a reader gone through EPIPE
  if (mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed");
  }
}

Fifo::~Fifo() {
  if (writer_.joinable()) {
    writer_.join();
  }
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void Fifo::feed(std::string bytes, bool forever) {
  writer_ = std::thread([this, bytes = std::move(bytes), forever] {
    // Opening a FIFO for writing blocks until a reader opens it. Once feed() has been called, some
    // reader must therefore open the path, or the destructor's join waits for ever.
    const int fd = open(path_.c_str(), O_WRONLY);
    if (fd < 0) {
      return;
    }
    bool open = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const std::string more(4096, '\n');
    while (open && forever) {
      open = write(fd, more.data(), more.size()) > 0;
    }
    close(fd);
  });
}
#endif

bool age(const std::string& path) {
  // Eviction has to succeed first: pages still cached would be served as they are, and the read
  // below would not bring them back in small pieces.
  if (!evict(path)) {
    return false;
  }
  readFirstBytes(path, SIZE_MAX);
  return true;
}

bool readsFilesOnDisk() {
  return !platform::isPortable();
}

std::string squareSamples(int side, unsigned seed) {
  // The cast makes the product a size_t, so a large side does not overflow int.
  std::string bytes(static_cast<std::size_t>(side) * side, '\0');
  for (char& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same wherever unsigned has 32
    // bits. Seed 1 gives 1103527590 first, whose top byte is 65. The top byte is taken because the
    // low bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// The samples are not checked against width x height, so a caller can also build a file that is
// too short or too long.
std::string pgmFile(int width, int height, std::string_view samples) {
  return "P5 " + std::to_string(width) + " " + std::to_string(height) + " 255\n" +
         std::string(samples);
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  // The standard fixes the output of mt19937 for a given seed, but not that of the distributions,
  // so the low byte of each draw is used directly.
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(n);
  for (auto& byte : bytes) {
    byte = static_cast<std::uint8_t>(random());
  }
  return bytes;
}

PGM makeImage(int width, int height, const std::vector<std::uint8_t>& samples) {
  PGM image;
  image.width = width;
  image.height = height;
  // The buffer is sized by `samples`, not by width x height; the caller must keep the two in
  // agreement.
  image.samples = SampleBuffer::allocate(samples.size());
  std::copy(samples.begin(), samples.end(), image.samples.writable());
  return image;
}

std::string printed(double value) {
  char text[64];
  // 42.5 becomes "42.5000" and infinity becomes "inf". Longer text would be cut to the 63
  // characters that fit.
  std::snprintf(text, sizeof text, "%.4lf", value);
  return text;
}

#if defined(_WIN32)
namespace {

// One argument quoted as the C runtime's command-line parser takes it apart again.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument has to be quoted too, or it would vanish from the command line and shift
  // those after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Before a quote, n backslashes become 2n + 1: the pairs give back the n, and the odd one
      // makes the quote literal. Elsewhere backslashes stand for themselves and are copied
      // unchanged.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring wide(const std::string& utf8) {
  // The first call only measures. The length is passed explicitly, so no terminating null is
  // counted, and an empty string gives 0 and an empty result.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  // The TRUE marks the handle as inheritable; without it the child could not use it as a standard
  // stream.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Runs `program` with standard output `out`, an inheritable handle that this call closes, and
// standard error to a file.
ProcessResult runWithOutput(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit, HANDLE out,
                            const std::filesystem::path& outFile) {
  TempDir capture;
  const std::filesystem::path errFile = capture.path() / "err";
  HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE err = inheritable(errFile.wstring(), GENERIC_WRITE, CREATE_ALWAYS);

  std::wstring commandLine = quoted(wide(program));
  for (const std::string& arg : args) {
    commandLine += L" " + quoted(wide(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // CreateProcessW may modify the command line, so it gets the string's own writable buffer. The
  // TRUE lets the child inherit the three standard handles.
  const bool started = CreateProcessW(wide(program).c_str(), commandLine.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &process) != 0;
  // The child has its own copies by now. Closing ours before the check below releases them whether
  // or not the start succeeded.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    throw std::runtime_error("cannot start " + program);
  }
  ProcessResult result;
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
    // TerminateProcess only requests the end. This second wait makes sure the process is gone
    // before its files are read and their folder is removed; `status` stays -1.
    WaitForSingleObject(process.hProcess, INFINITE);
    result.timedOut = true;
  } else {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.status = static_cast<int>(code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // An empty path means that the output went to a pipe, as in runIntoClosedPipe, and there is
  // nothing to collect.
  if (!outFile.empty()) {
    result.out = readFile(outFile);
  }
  result.err = readFile(errFile);
  return result;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  TempDir capture;
  const std::filesystem::path outFile = capture.path() / "out";
  return runWithOutput(program, args, limit,
                       inheritable(outFile.wstring(), GENERIC_WRITE, CREATE_ALWAYS), outFile);
}

unsigned long cutShort(const std::string& path, long long length) {
  // The sharing flags let this open succeed beside other handles to the file, provided those allow
  // writing as well.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return GetLastError();
  }
  LARGE_INTEGER end{};
  end.QuadPart = length;
  const bool cut = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  // Read before CloseHandle, which could replace the error code.
  const unsigned long error = cut ? 0 : GetLastError();
  CloseHandle(file);
  return error;
}

ProcessResult runIntoClosedPipe(const std::string& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE reading = nullptr, writing = nullptr;
  if (CreatePipe(&reading, &writing, &inherit, 0) == 0) {
    throw std::runtime_error("cannot make a pipe");
  }
  // Closed before the program starts. This end is inheritable too, so a copy left open would pass
  // to the child and keep the pipe from being broken.
  CloseHandle(reading);
  return runWithOutput(program, args, std::chrono::seconds(20), writing, {});
}

ProcessResult runUnderTraceCut(const std::string&, const std::vector<std::string>&,
                               const std::string&, const std::vector<std::string>&,
                               std::chrono::milliseconds) {
  ProcessResult result;
  result.status = 77;  // trace_cut's "cannot trace here"
  result.err = kTraceNeedsNativeRun;
  return result;
}

long countCallsUnderTraceCut(const std::string&, const std::string&, const std::string&,
                             const std::string&, const std::vector<std::string>&) {
  return -1;
}
#else
int waitBounded(pid_t pid, std::chrono::milliseconds limit, bool* timedOut) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child is still running, so the loop polls about once
  // a millisecond and can check the deadline in between.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped: this collects its status and leaves no zombie.
      waitpid(pid, &status, 0);
      if (timedOut != nullptr) {
        *timedOut = true;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

std::string messageFromChild(const std::function<const char*()>& work) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    close(pipeFds[0]);
    const char* message = work();
    const std::string text = message != nullptr ? message : "(success)";
    (void)!write(pipeFds[1], text.data(), text.size());
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // could otherwise print pending test output twice.
    _exit(0);
  }
  // While the parent held this end open, the pipe would not report end of file.
  close(pipeFds[1]);
  // The child is waited for first: its message is short and fits in the pipe.
  const int status = waitBounded(pid);
  std::string text;
  char buffer[256];
  pollfd ready{pipeFds[0], POLLIN, 0};
  ssize_t got = 0;
  // With a zero timeout, poll lets the loop read only what is already there, so it cannot block if
  // a descendant of the child still holds the writing end.
  while (poll(&ready, 1, 0) == 1 && (got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  // SIGKILL is taken as the mark of waitBounded's time limit; any other signal or a non-zero exit
  // gets the general message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "(the child did not end in time)"
                                                              : "(the child did not end normally)";
  }
  return text;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  TempDir capture;
  const std::string outFile = (capture.path() / "out").string();
  const std::string errFile = (capture.path() / "err").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  // These pointers reach into argvStrings, which must not grow or be destroyed until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (std::string& arg : argvStrings) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno. It does not search PATH, so
  // `program` has to be a usable path.
  const int spawnError =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawnError != 0) {
    throw std::runtime_error("cannot start " + program);
  }

  ProcessResult result;
  const int wstatus = waitBounded(pid, limit, &result.timedOut);
  if (!result.timedOut && WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  }
  result.out = readFile(outFile);
  result.err = readFile(errFile);
  return result;
}

ProcessResult runUnderTraceCut(const std::string& traceCut,
                               const std::vector<std::string>& triggers, const std::string& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  // In `sh -c`, the word after the script becomes $0 and the rest become "$@", so arguments pass
  // through without being parsed again. An ASAN_OPTIONS of a=1 turns into a=1:detect_leaks=0, and
  // an unset one into detect_leaks=0. Thanks to exec, the process that the time limit kills is
  // trace_cut itself, not a shell around it.
  std::vector<std::string> shellArgs = {
      "-c", "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" exec \"$@\"", "sh",
      traceCut};
  shellArgs.insert(shellArgs.end(), triggers.begin(), triggers.end());
  // Separates trace_cut's own arguments from the command it runs.
  shellArgs.push_back("--");
  shellArgs.push_back(program);
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runProcess("/bin/sh", shellArgs, limit);
}

long countCallsUnderTraceCut(const std::string& traceCut, const std::string& countSpec,
                             const std::string& countFile, const std::string& program,
                             const std::vector<std::string>& args) {
  if (runUnderTraceCut(traceCut, {"--count", countSpec, countFile}, program, args).status != 0) {
    return -1;
  }
  std::ifstream in(countFile);
  // This value remains if the count file cannot be opened.
  long count = -1;
  in >> count;
  return count;
}

#endif

#if defined(_WIN32)
long residentPages(const std::string&) {
  return -1;
}

bool evict(const std::string&) {
  // Because this is false, age() returns before it reads anything on Windows.
  return false;
}

OnCpus::OnCpus(unsigned) {}
OnCpus::~OnCpus() = default;

void readFirstBytes(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  // The buffer is as large as the request, so `bytes` must be a realistic length here. The
  // SIZE_MAX that age() passes does not arrive, as its eviction fails first.
  std::vector<char> buffer(bytes);
  in.read(buffer.data(), static_cast<std::streamsize>(bytes));
}
#else
long residentPages(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  // mmap refuses a length of 0, so an empty file is answered here with 0 pages.
  if (fd < 0 || fstat(fd, &status) != 0 || status.st_size == 0) {
    if (fd >= 0) {
      close(fd);
    }
    return fd < 0 ? -1 : 0;
  }
  const auto length = static_cast<std::size_t>(status.st_size);
  // Mapping alone reads nothing in, so the probe does not disturb the residency it measures. The
  // mapping keeps its own hold on the file, which is why fd can be closed at once.
  void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) {
    return -1;
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // mincore writes one byte per page, counting a partial last page: with 4096-byte pages, 10000
  // bytes need (10000 + 4095) / 4096 = 3.
  std::vector<unsigned char> pages((length + page - 1) / page);
  long resident = -1;
  if (mincore(mapped, length, pages.data()) == 0) {
    // Only the lowest bit of each byte says whether the page is resident; the others are reserved.
    resident = static_cast<long>(
        std::count_if(pages.begin(), pages.end(), [](unsigned char bits) { return bits & 1; }));
  }
  munmap(mapped, length);
  return resident;
}

bool evict(const std::string& path) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return false;
    }
    // POSIX_FADV_DONTNEED leaves dirty pages in place, so they are written out first.
    fsync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
    long left = residentPages(path);
    if (left == 0) {
      // A read-ahead that an earlier read of the file started may still bring pages back: gone
      // only when they are gone a moment later too.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      left = residentPages(path);
      if (left == 0) {
        return true;
      }
    }
    // Residency could not be determined, and further attempts would prove nothing.
    if (left < 0) {
      return false;
    }
    // The pause grows from 1 ms for the first ten attempts to 20 ms for the last ten, so a file
    // that stays cached costs about 2.1 seconds of these sleeps before the answer is false.
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt / 10));
  }
  return false;
}

OnCpus::OnCpus(unsigned count) {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) < static_cast<int>(count)) {
    return;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&set);
  // The mask is kept as plain bytes, so the header can declare the member without the system's
  // cpu_set_t.
  saved_.assign(bytes, bytes + sizeof set);
  cpu_set_t fewer;
  CPU_ZERO(&fewer);
  // Takes the lowest-numbered CPUs of the current mask, not simply 0 to count - 1: from {2, 5, 7}
  // with a count of 2 it picks {2, 5}.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(count); ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &fewer);
      ++taken;
    }
  }
  ok_ = sched_setaffinity(0, sizeof fewer, &fewer) == 0;
}

OnCpus::~OnCpus() {
  if (ok_) {
    // The 0 means the calling thread, so the object has to be destroyed on the thread that made
    // it. If ok_ is false the mask was not changed and there is nothing to restore.
    sched_setaffinity(0, saved_.size(), reinterpret_cast<const cpu_set_t*>(saved_.data()));
  }
}

void readFirstBytes(const std::string& path, std::size_t bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // no read-ahead past them
  }
  std::vector<char> buffer(std::size_t{128} << 10);
  for (std::size_t done = 0; fd >= 0 && done < bytes;) {
    // The limit stops the last read at `bytes` exactly: 200000 takes one read of up to 131072 and
    // then the remaining 68928. Short reads just continue the loop.
    const ssize_t got = read(fd, buffer.data(), std::min(buffer.size(), bytes - done));
    // End of file or an error ends the loop, which is how age() can pass SIZE_MAX to mean the
    // whole file.
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  if (fd >= 0) {
    close(fd);
  }
}
#endif

}  // namespace test_support
