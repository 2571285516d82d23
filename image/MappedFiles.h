#pragma once

#include <cstddef>

// What happens to a record whose file another process cuts short or rewrites while the record
// views it in place (samples.isFileMapping()).
//
// Touching a page past the new end of a mapped file raises SIGBUS. guardMappedFiles() installs
// this library's one SIGBUS handler: a fault inside a live file mapping replaces the rest of that
// mapping with zeros in one step (so any number of faults costs at most one more mapping) and
// marks it cut; a fault anywhere else goes to whatever handled SIGBUS before, or ends the process
// as SIGBUS does by default. The handler writes nothing and never ends the process itself: the
// cut shows through the normal return paths, as "PGM::readPGM: Could not read all samples" from
// PGM::readPGM when it happens during the read, and from PGM::checkSamples() afterwards.
//
// Without the guard, a truncation ends the process by SIGBUS as soon as a lost sample is touched.
// A program that cannot install it reads with PGMReading::copy instead.
//
// Call it once, before the first read, from the thread that starts the program (the psnr tool's
// main does). Calling it again puts the handler back in front if something replaced it, and
// takes that handler as the one to pass other signals to. Returns false when the system refused
// the handler.
//
// A handler put in front of the guard later sees the faults first. One that puts the guard back
// and sends the signal again, as Python's faulthandler does, still leaves the cut to the guard
// (after it has done its own work, such as printing a traceback): while a mapped file is cut
// short, a SIGBUS that the process sends one of its threads is taken for that, and let through.
// One that returns without either makes the faulting access again for ever, as it would without
// the guard. A fault outside the mappings passed to a handler that returns without mending it
// ends the process as SIGBUS does by default when it comes back.
bool guardMappedFiles() noexcept;

// Puts back the SIGBUS handling that guardMappedFiles() found, if the guard is in front; for a
// host that installs a handler of its own and then guards again.
void unguardMappedFiles() noexcept;

// While one lives, this thread's faults on mapped samples reach the guard whatever the signal
// mask it was given: SIGBUS is unblocked in the thread (and so in the threads it starts) and
// blocked again at the end if it was. Blocked, a fault would end the process by SIGBUS without
// calling any handler. PGM::readPGM and computePSNR hold one; a caller that touches mapped
// samples itself, in a thread that may have SIGBUS blocked, holds one around that.
class FaultsReachTheGuard {
 public:
  FaultsReachTheGuard() noexcept;
  ~FaultsReachTheGuard();
  FaultsReachTheGuard(const FaultsReachTheGuard&) = delete;
  FaultsReachTheGuard& operator=(const FaultsReachTheGuard&) = delete;

 private:
  bool wasBlocked_ = false;
};

// True when a live file mapping of this library that overlaps [data, data + length) lost pages to
// a cut, or its file's size, modification time or change time moved since it was mapped. A result
// computed from such samples may belong to no state of the file.
bool mappedFilesChanged(const void* data, std::size_t length) noexcept;

// True when, of those files, some changed and only in their change time: a chmod, a link made or
// removed, the file deleted or renamed over, but also a rewrite whose modification time was put
// back (cp -p). A result that a second computation, after restampMappedFiles(), gives again, with
// mappedFilesChanged() false after it, belongs to the files as they then are.
bool mappedFilesOnlyChangeTimesMoved(const void* data, std::size_t length) noexcept;
void restampMappedFiles(const void* data, std::size_t length) noexcept;

// What a file went through since its state was taken, the worst last.
enum class FileChange {
  none,
  // Only the change time moved: a change of mode, links or access time, which leaves the samples
  // alone, or a rewrite whose modification time was put back (cp -p), which does not. A second
  // look at the samples tells the two apart (secondLook.h).
  ofChangeTime,
  // Cut under its mapping, its size or modification time moved, or the bytes before its samples
  // are no longer the same.
  ofContent,
};

// The worst of what the live file mappings of this library that overlap [data, data + length)
// went through: mappedFilesChanged and mappedFilesOnlyChangeTimesMoved in one answer.
FileChange changeOfMappedFiles(const void* data, std::size_t length) noexcept;
