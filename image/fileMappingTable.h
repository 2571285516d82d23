#pragma once

// The files this library reads or views, as SampleBuffer and the reader claim and release them;
// the SIGBUS guard (MappedFiles.h) reads the same table. Internal to the image library.

#include <cstddef>
#include <cstdint>

#include "MappedFiles.h"
#include "platform.h"

namespace file_mapping_table {

inline constexpr int kNoSlot = -1;  // SampleBuffer's mark for memory that is not a file

struct Mapping {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  int slot = kNoSlot;
};

// Maps the first `length` bytes of `fd` read-only and enters the mapping in the table before
// returning, so that a fault is handled from the first byte read. Keeps a duplicate of `fd` and
// the file's state, taken before any write under way is waited for. Empty when the system
// refuses, the table is full or the file is no longer `length` bytes long.
Mapping map(int fd, std::size_t length) noexcept;

// Leaves the table, then unmaps and closes the duplicate.
void unmap(const Mapping& mapping) noexcept;
// Unmaps, keeping the slot, its duplicate and the state taken before the mapping: the file is
// then watched as watch() watches it, and read through descriptorOf(slot).
void unmapKeepingWatch(const Mapping& mapping) noexcept;
// The slot's duplicate of its file.
int descriptorOf(int slot) noexcept;

// A slot with no mapping, for a file read through a stream: the same wait and state, so that
// changeOf() tells the same changes. kNoSlot when the table is full or the system refuses.
int watch(int fd) noexcept;
void unwatch(int slot) noexcept;

// What the file in `slot` went through since its state was taken.
using Change = FileChange;
Change changeOf(int slot) noexcept;
// changeOf(slot) != Change::none. False for kNoSlot: memory the process filled itself.
bool fileChanged(int slot) noexcept;
// Takes the file's state anew, before a second look.
void restamp(int slot) noexcept;
// The file's first `length` bytes, its header, which `header` holds, are to stay as they are;
// without a mapping they are read from the file again to be compared.
void keepHeader(int slot, const std::uint8_t* header, std::size_t length) noexcept;

// A file's size and its modification and change times, where the file system keeps them.
using FileStamp = platform::FileStamp;
// False when the file cannot be asked.
bool stampOf(int fd, FileStamp& stamp) noexcept;
// stampOf, then the wait for a write another process has under way on the file: such a write
// set the file's times when it began, before the stamp, and is copied by the time the file is
// read. Every reading path takes its state this way, with or without a slot.
bool stampBeforeReading(int fd, FileStamp& stamp) noexcept;
// What the stamps of one file, `then` and `now`, say it went through: its size or modification
// time moved (ofContent), only its change time (ofChangeTime), or nothing.
Change changeBetween(const FileStamp& then, const FileStamp& now) noexcept;

}  // namespace file_mapping_table
