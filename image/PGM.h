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
  // A regular file as mapRegularFiles reads it when it is at least SampleBuffer::kMappedFrom
  // long, a smaller one as copy: for a process that reads many small files on many threads,
  // where each unmapping would stop all of them.
  mapLargeFiles,
  // A regular file whose last page is in the page cache as mapRegularFiles reads it; one still on
  // disk is left there (samples.isOnDisk()): its header is read from its first piece, checked as a
  // mapped one's, and its samples are read piece by piece by the sum (computeCheckedSum). Faulting
  // a cold file in through a mapping cost 2 to 3 times the CPU time that large reads take, and
  // left the page cache in 4 KiB pieces that every later mapped read paid for. For a caller that
  // sums each pair once, as the psnr tool does; get() is then null.
  mapResidentFiles,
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
  // empty. Returns null on success, otherwise one of the static texts in PGMMessages.h. On a
  // failure the slot stays empty up to the allocation of the record; from the samples on it
  // holds the record, its samples as far as they were read, except after a read that saw the
  // file change, whose samples belong to no state of it: the slot is then empty. A header whose
  // samples no process of the build can hold (SampleBuffer::kLargestAllocation; 65535 x 65535 on
  // 32 bits) leaves the slot empty: a regular file too short for them gives "Could not read all
  // samples", as on 64 bits, and any other file "Could not create image buffer".
  // Never throws; an allocation failure is reported as a message. The messages and their order
  // are the same whichever way the samples are read. A regular file that another process changes
  // while it is read gives "Could not read all samples", or, when the change comes while its
  // header is read, the message the file as it then is gives. A mapped record
  // (samples.isFileMapping()) goes on viewing the file: see MappedFiles.h for what a cut by
  // another process then does, and checkSamples() for telling whether it happened.
  static const char* readPGM(std::unique_ptr<PGM>& slot, const char* filename,
                             PGMReading reading = PGMReading::mapRegularFiles) noexcept;
  // The same, with the system's reason (an errno value) in `openReason` when the message is
  // "Could not open file", 0 otherwise (EMFILE or ENFILE: the file may open once another
  // descriptor of the process or the system is closed).
  static const char* readPGM(std::unique_ptr<PGM>& slot, const char* filename, PGMReading reading,
                             int& openReason) noexcept;

  // Null while the samples are what the file held when the record was read; otherwise
  // "PGM::readPGM: Could not read all samples": a mapped file was cut short (its lost samples
  // read as zeros under guardMappedFiles()), or its size, modification time or change time moved.
  // A value computed from a mapped record belongs to a state of its file if this returns null
  // after the computation; computeCheckedPSNR also takes a second look when only the change time
  // moved. Always null for a copied record.
  const char* checkSamples() const noexcept;
};

// Reads the samples of two records of the same size a piece at a time (at most
// SampleBuffer::kPiece samples), a file on disk as it goes, and gives each pair of pieces to
// `use(a, b, length)`, valid until the next: the way a sum reads a pair with a file on disk. Null,
// or the record whose file gave fewer samples than its header promised (cut meanwhile); the
// second's piece is read first, so that of two files cut the second is named.
template <class Use>
const PGM* readPairInPieces(const PGM& first, const PGM& second, Use&& use) {
  const std::size_t count = first.sampleCount();
  for (std::size_t offset = 0; offset < count; offset += SampleBuffer::kPiece) {
    const std::size_t left = count - offset;
    const std::size_t length = left < SampleBuffer::kPiece ? left : SampleBuffer::kPiece;
    const std::uint8_t* b = second.samples.samplesAt(offset, length);
    if (b == nullptr) {
      return &second;
    }
    const std::uint8_t* a = first.samples.samplesAt(offset, length);
    if (a == nullptr) {
      return &first;
    }
    use(a, b, length);
  }
  return nullptr;
}

// Samples [begin, end) of two mapped records, each file read with pread into `pieces`
// (SampleBuffer::kPiece for each file, allocated here when first needed) where `readFirst` or
// `readSecond` says so, and used in place through its mapping elsewhere, or when no pieces can be
// had. Null, or the record whose file gave fewer samples than its header promised.
template <class Use>
const PGM* readPairAsDecided(const PGM& first, const PGM& second, std::size_t begin,
                             std::size_t end, bool readFirst, bool readSecond, SampleBuffer& pieces,
                             Use&& use) {
  constexpr std::size_t kPiece = SampleBuffer::kPiece;
  if ((readFirst || readSecond) && !pieces) {
    pieces = SampleBuffer::allocate(2 * kPiece);
  }
  if (!pieces || !(readFirst || readSecond)) {
    use(first.samples.get() + begin, second.samples.get() + begin, end - begin);
    return nullptr;
  }
  for (std::size_t at = begin; at < end; at += kPiece) {
    const std::size_t length = end - at < kPiece ? end - at : kPiece;
    const std::uint8_t* b = second.samples.get() + at;
    if (readSecond) {
      b = pieces.writable() + kPiece;
      if (!second.samples.readSamples(at, length, pieces.writable() + kPiece)) {
        return &second;
      }
    }
    const std::uint8_t* a = first.samples.get() + at;
    if (readFirst) {
      a = pieces.writable();
      if (!first.samples.readSamples(at, length, pieces.writable())) {
        return &first;
      }
    }
    use(a, b, length);
  }
  return nullptr;
}

// Samples [begin, end) of two records read as readPairInPieces reads them, in windows of
// kReadWindow samples, each file's part of a window read where it costs least: in place through
// its mapping, or, where the file sits in the page cache in small pieces (inSmallPiecesAt, asked
// in the window's middle: an aged file, faulted in 64 KiB at a time), with pread
// (readPairAsDecided). Null, or the record whose file gave fewer samples than its header
// promised.
inline constexpr std::size_t kReadWindow = std::size_t{4} << 20;
template <class Use>
const PGM* readPairWhereCheapest(const PGM& first, const PGM& second, std::size_t begin,
                                 std::size_t end, Use&& use) {
  SampleBuffer pieces;
  for (std::size_t window = begin; window < end;) {
    const std::size_t windowEnd = end - window < kReadWindow ? end : window + kReadWindow;
    // Asked in the middle: a fresh file's first folios are small, its later ones large.
    const std::size_t middle = window + (windowEnd - window) / 2;
    const bool readSecond = second.samples.inSmallPiecesAt(middle);
    const bool readFirst = first.samples.inSmallPiecesAt(middle);
    const PGM* cut =
        readPairAsDecided(first, second, window, windowEnd, readFirst, readSecond, pieces, use);
    if (cut != nullptr) {
      return cut;
    }
    window = windowEnd;
  }
  return nullptr;
}

// The PGM grammar's header alone (magic, width, height, MaxVal 255, and the one whitespace byte
// that ends it), from bytes that `next` gives one at a time, with readPGM's messages and in its
// order: for readers of a stream of images, whose samples follow each header. Null on success.
using NextHeaderByte = bool (*)(void* source, std::uint8_t& byte) noexcept;
const char* readPGMHeader(NextHeaderByte next, void* source, std::uint32_t& width,
                          std::uint32_t& height) noexcept;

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
