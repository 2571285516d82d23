// trace_cut: runs a program under ptrace and, at the entry or exit of the Nth matching system
// call, changes a file under it or makes the call fail. A preloaded shim cannot reach a static
// binary; this reaches whatever binary ships.
//
//   trace_cut [--block-sigbus] [--count CALL FILE] [--at CALL:N[:entry] ACTION]... -- PROGRAM
//   [ARG...]
//
// --block-sigbus starts PROGRAM with SIGBUS blocked, as a parent's signal mask can leave it.
//
// CALL is a system call name (mmap, close, fstat, read, pread64, write, openat, clone, munmap,
// exit_group, lseek, fcntl), or "any" for every call, optionally @PATH: then only calls whose file
// descriptor refers to PATH count (for openat, whose path names PATH).
// N counts matching calls from 1 over all threads; the action runs at the call's exit unless
// ":entry" is given. ACTION is one of
//   --truncate PATH LENGTH   LENGTH bytes long; -K: K bytes shorter than the file is then
//   --rewrite PATH OFFSET    the byte at OFFSET is written again with its value inverted
//   --fail ERRNO             (exit only) the call returns -ERRNO, for example 5 for EIO
//   --replace PATH SOURCE    PATH opened with O_TRUNC and given SOURCE's bytes in one write
//   --overwrite PATH SOURCE  SOURCE's bytes written over PATH's from offset 0 in one write
//   --overwrite-keeping-mtime PATH SOURCE
//                            the same, then the modification time put back, as cp -p does
//   --chmod PATH MODE        the mode set to MODE (octal)
//   --touch-atime PATH       the access time set to now, nothing else
//   --link PATH NEWPATH      a hard link NEWPATH made to PATH
//   --unlink PATH            the name PATH removed
//   --rename SOURCE PATH     SOURCE renamed over PATH
// --count writes the number of calls that matched CALL to FILE when the program ends.
// The exit status is the program's (128 + signal if a signal ended it), 125 if a trigger was
// never reached, 77 if this system cannot trace or trace_cut does not know the architecture's
// registers (it knows x86-64, i386 and aarch64; tests then skip), 2 for bad arguments.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct CallFilter {
  bool any = false;
  std::vector<long> numbers;
  int fdArgument = 0;  // which argument holds the file descriptor; -1: the path of openat
  std::string path;    // empty: every call counts
};

struct Trigger {
  CallFilter filter;
  long ordinal = 1;
  bool atEntry = false;
  enum class Action {
    truncate,
    rewrite,
    fail,
    replace,
    overwrite,
    overwriteKeepingMtime,
    chmod,
    touchAtime,
    link,
    unlink,
    rename
  } action = Action::fail;
  std::string file;
  std::string other;     // the second path of replace, overwrite, link and rename
  long long amount = 0;  // length, offset or errno
  long seen = 0;
  bool fired = false;
};

bool parseCall(const std::string& text, CallFilter& filter) {
  std::string name = text;
  const std::size_t at = text.find('@');
  if (at != std::string::npos) {
    name = text.substr(0, at);
    char resolved[PATH_MAX];
    if (realpath(text.c_str() + at + 1, resolved) == nullptr) {
      return false;
    }
    filter.path = resolved;
  }
  struct Known {
    const char* name;
    std::vector<long> numbers;
    int fdArgument;
  };
  const Known known[] = {
#if defined(__i386__)
    // glibc maps files with mmap2 there, and with 64-bit times it asks statx for fstat.
    {"mmap", {SYS_mmap2}, 4},
    {"close", {SYS_close}, 0},
    {"fstat", {SYS_fstat64, SYS_fstatat64, SYS_statx}, 0},
#else
    {"mmap", {SYS_mmap}, 4},
    {"close", {SYS_close}, 0},
#ifdef SYS_fstat
    {"fstat", {SYS_fstat, SYS_newfstatat}, 0},
#else
    {"fstat", {SYS_newfstatat}, 0},
#endif
#endif
    {"read", {SYS_read}, 0},
    {"pread64", {SYS_pread64}, 0},
    {"write", {SYS_write}, 0},
    {"openat", {SYS_openat}, -1},
#if defined(__i386__)
    {"lseek", {SYS_lseek, SYS__llseek}, 0},
    {"fcntl", {SYS_fcntl, SYS_fcntl64}, 0},
#else
    {"lseek", {SYS_lseek}, 0},
    {"fcntl", {SYS_fcntl}, 0},
#endif
    {"clone", {SYS_clone, SYS_clone3}, 0},
    {"munmap", {SYS_munmap}, 0},
    {"exit_group", {SYS_exit_group}, 0},
  };
  if (name == "any") {
    filter.any = true;
    return filter.path.empty();  // which argument holds a descriptor depends on the call
  }
  for (const Known& call : known) {
    if (name == call.name) {
      filter.numbers = call.numbers;
      filter.fdArgument = call.fdArgument;
      return true;
    }
  }
  return false;
}

bool refersTo(pid_t tid, long long fd, const std::string& path) {
  const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 && std::string(target, static_cast<std::size_t>(length)) == path;
}

// True when the NUL-terminated path at `address` in the tracee names `path`.
bool namesPath(pid_t tid, unsigned long long address, const std::string& path) {
  const std::string memory = "/proc/" + std::to_string(tid) + "/mem";
  const int fd = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char name[PATH_MAX];
  const ssize_t got = pread(fd, name, sizeof name - 1, static_cast<off_t>(address));
  close(fd);
  if (got <= 0) {
    return false;
  }
  name[got] = '\0';
  char resolved[PATH_MAX];
  return realpath(name, resolved) != nullptr && path == resolved;
}

bool matches(const CallFilter& filter, const __ptrace_syscall_info& info, pid_t tid) {
  bool known = filter.any;
  for (long number : filter.numbers) {
    known = known || static_cast<long>(info.entry.nr) == number;
  }
  if (!known) {
    return false;
  }
  if (filter.path.empty()) {
    return true;
  }
  if (filter.fdArgument < 0) {
    return namesPath(tid, info.entry.args[1], filter.path);
  }
  return refersTo(tid, static_cast<long long>(info.entry.args[filter.fdArgument]), filter.path);
}

void setReturnValue(pid_t tid, long value) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  iovec vector{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector) == 0) {
    regs.rax = static_cast<unsigned long long>(value);
    ptrace(PTRACE_SETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector);
  }
#elif defined(__aarch64__)
  user_regs_struct regs{};
  iovec vector{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector) == 0) {
    regs.regs[0] = static_cast<unsigned long long>(value);
    ptrace(PTRACE_SETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector);
  }
#elif defined(__i386__)
  user_regs_struct regs{};
  iovec vector{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector) == 0) {
    regs.eax = value;
    ptrace(PTRACE_SETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector);
  }
#else
#define PSNR_TRACE_CUT_UNKNOWN_REGISTERS 1
  (void)tid;
  (void)value;
#endif
}

void act(Trigger& trigger, pid_t tid) {
  trigger.fired = true;
  switch (trigger.action) {
    case Trigger::Action::truncate: {
      struct stat status {};
      long long length = trigger.amount;
      if (length < 0 && stat(trigger.file.c_str(), &status) == 0) {
        length = status.st_size + length;
      }
      if (truncate(trigger.file.c_str(), length < 0 ? 0 : length) != 0) {
        std::perror("trace_cut: truncate");
      }
      break;
    }
    case Trigger::Action::rewrite: {
      const int fd = open(trigger.file.c_str(), O_RDWR);
      unsigned char byte = 0;
      if (fd < 0 || pread(fd, &byte, 1, trigger.amount) != 1) {
        std::perror("trace_cut: rewrite");
      } else {
        byte = static_cast<unsigned char>(~byte);
        (void)!pwrite(fd, &byte, 1, trigger.amount);
      }
      if (fd >= 0) {
        close(fd);
      }
      break;
    }
    case Trigger::Action::fail:
      setReturnValue(tid, -static_cast<long>(trigger.amount));
      break;
    case Trigger::Action::replace:
    case Trigger::Action::overwrite:
    case Trigger::Action::overwriteKeepingMtime: {
      struct stat old {};
      stat(trigger.file.c_str(), &old);
      std::string bytes;
      if (std::FILE* in = std::fopen(trigger.other.c_str(), "rb")) {
        char chunk[65536];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
          bytes.append(chunk, got);
        }
        std::fclose(in);
      }
      const int flags = trigger.action == Trigger::Action::replace ? O_WRONLY | O_TRUNC : O_WRONLY;
      const int fd = open(trigger.file.c_str(), flags);
      if (fd < 0 ||
          pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        std::perror("trace_cut: write");
      }
      if (fd >= 0) {
        close(fd);
      }
      const timespec times[2] = {{0, UTIME_OMIT}, old.st_mtim};
      if (trigger.action == Trigger::Action::overwriteKeepingMtime &&
          utimensat(AT_FDCWD, trigger.file.c_str(), times, 0) != 0) {
        std::perror("trace_cut: utimensat");
      }
      break;
    }
    case Trigger::Action::chmod:
      if (chmod(trigger.file.c_str(), static_cast<mode_t>(trigger.amount)) != 0) {
        std::perror("trace_cut: chmod");
      }
      break;
    case Trigger::Action::touchAtime: {
      const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
      if (utimensat(AT_FDCWD, trigger.file.c_str(), times, 0) != 0) {
        std::perror("trace_cut: utimensat");
      }
      break;
    }
    case Trigger::Action::link:
      if (link(trigger.file.c_str(), trigger.other.c_str()) != 0) {
        std::perror("trace_cut: link");
      }
      break;
    case Trigger::Action::unlink:
      if (unlink(trigger.file.c_str()) != 0) {
        std::perror("trace_cut: unlink");
      }
      break;
    case Trigger::Action::rename:
      if (rename(trigger.file.c_str(), trigger.other.c_str()) != 0) {
        std::perror("trace_cut: rename");
      }
      break;
  }
}

int usage() {
  std::fputs(
      "usage: trace_cut [--block-sigbus] [--count CALL FILE] [--at CALL:N[:entry] ACTION]... -- "
      "PROGRAM [ARG...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Trigger> triggers;
  CallFilter counted;
  bool counting = false;
  bool blockSigbus = false;
  std::string countFile;
  long countSeen = 0;
  int arg = 1;
  for (; arg < argc && std::strcmp(argv[arg], "--") != 0; ++arg) {
    const std::string option = argv[arg];
    if (option == "--block-sigbus") {
      blockSigbus = true;
    } else if (option == "--count" && arg + 2 < argc) {
      if (!parseCall(argv[arg + 1], counted)) {
        return usage();
      }
      counting = true;
      countFile = argv[arg + 2];
      arg += 2;
    } else if (option == "--at" && arg + 1 < argc) {
      Trigger trigger;
      std::string at = argv[++arg];
      if (at.size() > 6 && at.compare(at.size() - 6, 6, ":entry") == 0) {
        trigger.atEntry = true;
        at.resize(at.size() - 6);
      }
      const std::size_t colon = at.rfind(':');
      if (colon == std::string::npos || !parseCall(at.substr(0, colon), trigger.filter)) {
        return usage();
      }
      trigger.ordinal = std::atol(at.c_str() + colon + 1);
      triggers.push_back(trigger);
    } else if (option == "--truncate" && arg + 2 < argc && !triggers.empty()) {
      triggers.back().action = Trigger::Action::truncate;
      triggers.back().file = argv[arg + 1];
      triggers.back().amount = std::atoll(argv[arg + 2]);
      arg += 2;
    } else if (option == "--rewrite" && arg + 2 < argc && !triggers.empty()) {
      triggers.back().action = Trigger::Action::rewrite;
      triggers.back().file = argv[arg + 1];
      triggers.back().amount = std::atoll(argv[arg + 2]);
      arg += 2;
    } else if ((option == "--replace" || option == "--overwrite" ||
                option == "--overwrite-keeping-mtime" || option == "--link" ||
                option == "--rename") &&
               arg + 2 < argc && !triggers.empty()) {
      Trigger& trigger = triggers.back();
      trigger.action = option == "--replace"     ? Trigger::Action::replace
                       : option == "--overwrite" ? Trigger::Action::overwrite
                       : option == "--overwrite-keeping-mtime"
                           ? Trigger::Action::overwriteKeepingMtime
                       : option == "--link" ? Trigger::Action::link
                                            : Trigger::Action::rename;
      trigger.file = argv[arg + 1];
      trigger.other = argv[arg + 2];
      arg += 2;
    } else if (option == "--chmod" && arg + 2 < argc && !triggers.empty()) {
      triggers.back().action = Trigger::Action::chmod;
      triggers.back().file = argv[arg + 1];
      triggers.back().amount = std::strtoll(argv[arg + 2], nullptr, 8);
      arg += 2;
    } else if ((option == "--touch-atime" || option == "--unlink") && arg + 1 < argc &&
               !triggers.empty()) {
      triggers.back().action =
          option == "--unlink" ? Trigger::Action::unlink : Trigger::Action::touchAtime;
      triggers.back().file = argv[++arg];
    } else if (option == "--fail" && arg + 1 < argc && !triggers.empty()) {
      triggers.back().action = Trigger::Action::fail;
      triggers.back().amount = std::atoll(argv[++arg]);
    } else {
      return usage();
    }
  }
  if (arg + 1 >= argc) {
    return usage();
  }
  char** program = argv + arg + 1;
#ifdef PSNR_TRACE_CUT_UNKNOWN_REGISTERS
  // Without the return register no call can be made to fail: the tests that need it skip.
  std::fputs("trace_cut: this architecture's registers are unknown to trace_cut\n", stderr);
  return 77;
#endif

  const pid_t child = fork();
  if (child < 0) {
    return 77;
  }
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      _exit(77);
    }
    raise(SIGSTOP);
    if (blockSigbus) {
      sigset_t bus;
      sigemptyset(&bus);
      sigaddset(&bus, SIGBUS);
      sigprocmask(SIG_BLOCK, &bus, nullptr);
    }
    execvp(program[0], program);
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 77;
  }
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                       PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, options) != 0 ||
      ptrace(PTRACE_SYSCALL, child, nullptr, nullptr) != 0) {
    kill(child, SIGKILL);
    return 77;
  }

  std::map<pid_t, std::vector<Trigger*>> pendingAtExit;
  int result = 0;
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      break;  // no tracee left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child) {
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      pendingAtExit.erase(tid);
      continue;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    int deliver = 0;
    const int stopSignal = WSTOPSIG(status);
    if (stopSignal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) > 0) {
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
          if (counting && matches(counted, info, tid)) {
            ++countSeen;
          }
          for (Trigger& trigger : triggers) {
            if (!trigger.fired && matches(trigger.filter, info, tid) &&
                ++trigger.seen == trigger.ordinal) {
              if (trigger.atEntry) {
                act(trigger, tid);
              } else {
                pendingAtExit[tid].push_back(&trigger);
              }
            }
          }
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
          const auto pending = pendingAtExit.find(tid);
          if (pending != pendingAtExit.end()) {
            for (Trigger* trigger : pending->second) {
              act(*trigger, tid);
            }
            pendingAtExit.erase(pending);
          }
        }
      }
    } else if (stopSignal == SIGTRAP && (status >> 16) != 0) {
      // a clone, fork or exec event: the new thread is traced from its start
    } else if (stopSignal != SIGSTOP || tid == child) {
      deliver = stopSignal;
    }
    ptrace(PTRACE_SYSCALL, tid, nullptr, deliver);
  }
  if (counting) {
    if (std::FILE* out = std::fopen(countFile.c_str(), "w")) {
      std::fprintf(out, "%ld\n", countSeen);
      std::fclose(out);
    }
  }
  for (const Trigger& trigger : triggers) {
    if (!trigger.fired) {
      return 125;
    }
  }
  return result;
}
