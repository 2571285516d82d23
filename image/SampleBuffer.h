#pragma once

#include <cstddef>
#include <cstdint>

// The samples of one image and the memory that holds them, released together. The memory is
// either fresh and writable (allocate) or a read-only view of a file (mapFile).
//
// A file mapping reads the page cache in place: nothing is copied and no private memory is used.
// If another process truncates the file while it is mapped, touching a sample past the new end
// raises SIGBUS. Programs that cannot rule that out either handle SIGBUS (the psnr tool ends with
// "Could not read all samples") or read with PGMReading::copy.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  // `size` uninitialised writable bytes. Large blocks are mapped on a huge-page boundary, so that
  // filling them takes a few page faults instead of one per 4 KiB. Empty (false) when the memory
  // cannot be had; never throws.
  static SampleBuffer allocate(std::size_t size) noexcept;
  // The first `length` bytes of the open file `fd`, mapped read-only. Empty when the system
  // refuses the mapping (a FIFO, a file system without mmap, an exhausted address space).
  static SampleBuffer mapFile(int fd, std::size_t length) noexcept;

  ~SampleBuffer();
  SampleBuffer(SampleBuffer&& other) noexcept;
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  const std::uint8_t* get() const { return data_; }
  // Null for a file mapping, whose pages are read-only.
  std::uint8_t* writable() const { return fileMapping_ ? nullptr : data_; }
  std::size_t size() const { return size_; }
  bool isFileMapping() const { return fileMapping_; }
  explicit operator bool() const { return data_ != nullptr; }
  // False when the last page of a file mapping is not in the page cache: the file is still on
  // disk, and is read as its samples are touched. True for memory the process filled itself.
  bool isResident() const noexcept;

  // Leaves the first `count` bytes (a file's header) out of view; the whole mapping is still
  // released with the buffer.
  void skip(std::size_t count) noexcept;

 private:
  void release() noexcept;

  std::uint8_t* mapping_ = nullptr;  // what was mapped or allocated, and its length
  std::size_t mappingLength_ = 0;
  std::uint8_t* data_ = nullptr;  // the samples within it
  std::size_t size_ = 0;
  bool fileMapping_ = false;
};
