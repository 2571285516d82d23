#pragma once

// The live file mappings, as SampleBuffer makes and releases them; the SIGBUS guard
// (MappedFiles.h) reads the same table. Internal to the image library.

#include <cstddef>
#include <cstdint>

namespace file_mapping_table {

inline constexpr int kNoSlot = -1;  // SampleBuffer's mark for memory that is not a file

struct Mapping {
  std::uint8_t* data = nullptr;
  std::size_t length = 0;
  int slot = kNoSlot;
};

// Maps the first `length` bytes of `fd` read-only and enters the mapping in the table before
// returning, so that a fault is handled from the first byte read. Keeps a duplicate of `fd` and
// the file's state, for fileChanged(). Empty when the system refuses, the table is full or the
// file is now shorter than `length`.
Mapping map(int fd, std::size_t length) noexcept;

// Leaves the table, then unmaps and closes the duplicate.
void unmap(const Mapping& mapping) noexcept;

// The mapping in `slot` was cut, or its file is no longer as it was when mapped.
bool fileChanged(int slot) noexcept;

// A file's size and its modification and change times, where the file system keeps them: two
// equal stamps taken around a read mean that the read saw one state of the file.
struct FileStamp {
  long long size = 0;
  long long modifiedSeconds = 0, modifiedNanoseconds = 0;
  long long changedSeconds = 0, changedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};
// False when the file cannot be asked.
bool stampOf(int fd, FileStamp& stamp) noexcept;

}  // namespace file_mapping_table
