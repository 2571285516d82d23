#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "SampleBuffer.h"

// How the chroma planes of a frame are sampled against its luma plane.
enum class Chroma { mono, c420, c422, c444 };

// The size, sampling and depth of every frame of a sequence. A frame is its planes one after the
// other (Y, then U and V unless mono), each row by row, a sample in one byte up to 8 bits and in
// two (little-endian) from 9 to 16, as Y4M and raw planar YUV hold them.
struct FrameShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Chroma chroma = Chroma::c420;
  unsigned bits = 8;

  unsigned planes() const { return chroma == Chroma::mono ? 1 : 3; }
  unsigned bytesPerSample() const { return bits > 8 ? 2 : 1; }
  // Chroma planes round up, as ffmpeg sizes them: a 5 x 3 frame has 3 x 2 samples of U at 4:2:0.
  std::uint32_t planeWidth(unsigned plane) const;
  std::uint32_t planeHeight(unsigned plane) const;
  std::uint64_t planeSamples(unsigned plane) const {
    return std::uint64_t{planeWidth(plane)} * planeHeight(plane);
  }
  std::uint64_t frameSamples() const;
  // At most 65535 x 65535 x 3 x 2 bytes: 64 bits always hold it, size_t on 32 bits may not.
  std::uint64_t frameBytes() const { return frameSamples() * bytesPerSample(); }
  // "1920x1080 420 10-bit", for the message that names both shapes.
  void describe(char (&text)[64]) const;
  bool operator==(const FrameShape&) const = default;
};

enum class SequenceKind { y4m, pgm, raw };

// "WxH:FORMAT" with one of ffmpeg's planar pixel formats (gray, gray10le, gray12le, gray16le,
// yuv420p, yuv422p, yuv444p and their 10le, 12le and 16le forms) into `shape`; null on success,
// else one of video_messages.
const char* parseRawFormat(std::string_view text, FrameShape& shape) noexcept;

// One sequence read front to back, a frame at a time: a Y4M file, a stream of concatenated binary
// PGM images (each read by the PGM grammar, with its messages), or raw planar frames of a given
// shape. A file is read with large reads, a pipe at its writer's pace. Never throws.
class SequenceReader {
 public:
  SequenceReader() = default;
  ~SequenceReader();
  SequenceReader(const SequenceReader&) = delete;
  SequenceReader& operator=(const SequenceReader&) = delete;

  // Opens `path` ("-": standard input) and reads its header: Y4M and PGM streams are told apart by
  // their first bytes; with `raw` non-null the file is raw frames of that shape. Null on success,
  // else a message of video_messages or of the PGM reader.
  const char* open(const char* path, const FrameShape* raw) noexcept;
  // The same on a stream already open (not closed by this reader), for tests and fuzzing.
  const char* open(std::FILE* stream, const FrameShape* raw) noexcept;

  const FrameShape& shape() const { return shape_; }
  SequenceKind kind() const { return kind_; }
  // The frames read (or skipped) so far.
  std::uint64_t frames() const { return frames_; }
  // With kUnknownColourspace, the colourspace as the header gave it (at most 32 bytes).
  std::string_view detail() const { return {detail_, detailLength_}; }
  // With kCouldNotOpen, the system's reason, as platform::openForReading gives it.
  int openReason() const { return openReason_; }

  // Reads the next frame's header: null with `ended` false, and shape() then holds the frame's
  // (a PGM stream's is its first image's); null with `ended` true: the sequence ended cleanly
  // before it. Otherwise a message; the reader then stays failed.
  const char* beginFrame(bool& ended) noexcept;
  // Then reads its samples into `samples` (shape().frameBytes() bytes), 16-bit samples in this
  // machine's order, or with `samples` null reads and drops them (to count the frames of the
  // longer sequence). Null, or a message.
  const char* readSamples(std::uint8_t* samples) noexcept;
  // True when the input is a regular file with fewer than `bytes` bytes left: a frame that long
  // is cut short, and its buffers need not be had.
  bool holdsFewerThan(std::uint64_t bytes) const noexcept;
  // True when the input is a regular file, read with positioned reads: its frames' samples can
  // then be left where they are (deferSamples) and read by any thread (readSamplesAt).
  bool positioned() const { return positioned_; }
  // Instead of readSamples: the offset of the frame's samples in the file, which the reader
  // steps over. Null, or kFrameCutShort when the file holds fewer bytes than the frame.
  const char* deferSamples(std::uint64_t& offset) noexcept;
  // `count` bytes of samples from `offset` of a positioned file, 16-bit samples in this machine's
  // order; safe on any thread. Null, kFrameCutShort when the file gave fewer (cut since), or
  // kCouldNotRead when a read failed.
  const char* readSamplesAt(std::uint64_t offset, std::uint8_t* out,
                            std::size_t count) const noexcept;
  // Maps a positioned file of at least SampleBuffer::kMappedFrom bytes whose pages are in the
  // page cache, so that its frames can be summed where they are (inPlace). Call it only with the
  // fault guard installed (MappedFiles.h): a cut then reads as zeros and fileChanged(). False,
  // and frames are read as before, when the file is smaller, on disk or cannot be mapped.
  bool mapIfResident() noexcept;
  // The `count` bytes of samples at `offset` in the mapping, when they lie within it and can be
  // summed as they are (16-bit samples little-endian and aligned); else null. They belong to a
  // state of the file only while mappingChanged() is false after they were summed.
  const std::uint8_t* inPlace(std::uint64_t offset, std::uint64_t count) const noexcept;
  // True when the mapped file was cut, resized or touched since it was mapped.
  bool mappingChanged() const noexcept { return mapping_.fileChanged(); }
  // beginFrame, then readSamples.
  const char* readFrame(std::uint8_t* samples, bool& ended) noexcept;

  // Closes a file this reader opened, so that a close error is seen; null, or kCouldNotClose.
  const char* close() noexcept;

  // The bytes of `byte` one at a time; for the PGM grammar's callback.
  bool nextByte(std::uint8_t& byte) noexcept;

 private:
  const char* readHeader(const FrameShape* raw) noexcept;
  const char* readY4MHeader() noexcept;
  // False at the end of the input; else the next byte waits among the pending ones.
  bool holdsAnotherByte() noexcept;
  std::size_t take(std::uint8_t* out, std::size_t count) noexcept;
  // From the file itself, past what is pending or buffered.
  std::size_t readRaw(std::uint8_t* out, std::size_t count) noexcept;
  // The offset of the next byte the parser takes, in a positioned file.
  std::uint64_t logicalPosition() const {
    return filePosition_ - (bufferEnd_ - bufferStart_) - (pendingEnd_ - pendingStart_);
  }
  const char* fail(const char* error) noexcept;

  std::FILE* file_ = nullptr;
  bool owned_ = false;
  SequenceKind kind_ = SequenceKind::raw;
  FrameShape shape_;
  std::uint64_t frames_ = 0;
  const char* failed_ = nullptr;
  std::uint8_t pending_[16] = {};  // bytes looked at to tell the kinds apart, given back first
  std::size_t pendingStart_ = 0;
  std::size_t pendingEnd_ = 0;
  bool readError_ = false;
  bool positioned_ = false;
  int fd_ = -1;
  int openReason_ = 0;
  std::uint64_t filePosition_ = 0;  // positioned: where the next read from the file starts
  std::uint8_t buffer_[4096] = {};  // positioned: header bytes read ahead
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
  SampleBuffer mapping_;  // the whole file, when mapIfResident mapped it
  char detail_[32] = {};
  std::size_t detailLength_ = 0;
};
