#pragma once

#include <cstddef>
#include <cstdint>

// An owned, uninitialised block of samples. Large blocks are mapped straight from the operating
// system on a huge-page boundary, so filling them takes a few page faults instead of one per 4 KiB.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  // Empty (false) when the memory cannot be had; never throws.
  static SampleBuffer allocate(std::size_t size) noexcept;

  ~SampleBuffer();
  SampleBuffer(SampleBuffer&& other) noexcept;
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  std::uint8_t* get() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  SampleBuffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};
