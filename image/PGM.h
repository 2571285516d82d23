#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "SampleBuffer.h"

// How PGM::readPGM gets the samples of a regular file. FIFOs, devices, files that report size 0
// and files the system will not map are always copied.
// Mapping is at least as fast as copying at every size, from a 16 x 16 file up.
enum class PGMReading {
  mapRegularFiles,  // a regular file whose length is exactly header + samples is mapped
  copy,             // the samples go into fresh memory: immune to a file cut short later
};

// An 8-bit grayscale image: width x height samples, row after row, top row first.
struct PGM {
  std::int32_t width = 0;
  std::int32_t height = 0;
  SampleBuffer samples;

  // Number of samples; formed in size_t since 65535 x 65535 exceeds a signed 32-bit int.
  std::size_t sampleCount() const {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  }

  // Reads a binary P5 file with MaxVal 255 into a new record stored in `slot`, which must be
  // empty. Returns null on success, otherwise one of the static texts in PGMMessages.h.
  // Never throws; an allocation failure is reported as a message. The messages and their order
  // are the same whichever way the samples are read. A mapped record (samples.isFileMapping())
  // views the file: see SampleBuffer.h for what a truncation by another process then does.
  static const char* readPGM(std::unique_ptr<PGM>& slot, const char* filename,
                             PGMReading reading = PGMReading::mapRegularFiles) noexcept;
};

// Header byte classes: only space, tab and line feed separate header fields.
constexpr bool isHeaderWhitespace(std::uint8_t byte) {
  return byte == 0x20 || byte == 0x09 || byte == 0x0A;
}
constexpr bool isNonZeroDigit(std::uint8_t byte) {
  return byte >= '1' && byte <= '9';
}
constexpr bool isDecimalDigit(std::uint8_t byte) {
  return byte >= '0' && byte <= '9';
}
