#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <string_view>

#include "PGMMessages.h"
#include "commandLine.h"

namespace {

// "ERROR: PGM::readPGM: Could not read all samples\n", built once so that the handler makes a
// single write.
constexpr auto kTruncatedInputLine = [] {
  constexpr std::string_view prefix = "ERROR: ";
  constexpr std::string_view text = pgm_messages::kCouldNotReadSamples;
  std::array<char, prefix.size() + text.size() + 1> line{};
  auto end = std::copy(prefix.begin(), prefix.end(), line.begin());
  end = std::copy(text.begin(), text.end(), end);
  *end = '\n';
  return line;
}();

// The inputs are mapped: if another process cuts a file short during the run, touching the
// lost samples raises SIGBUS, on whichever thread touches them. The run then ends as a read that
// came up short, before anything is printed on standard output. Several threads can fault at
// once: the first reports and ends the process, the others wait for the end.
void reportTruncatedInput(int) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) {
    for (;;) {
      pause();
    }
  }
  (void)!write(STDERR_FILENO, kTruncatedInputLine.data(), kTruncatedInputLine.size());
  _exit(1);
}

void handleTruncatedInputs() {
  struct sigaction action {};
  action.sa_handler = reportTruncatedInput;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  handleTruncatedInputs();
  if (const char* error = runCommandLine(argc, argv)) {
    std::fprintf(stderr, "ERROR: %s\n", error);
    return 1;
  }
  return 0;
}
