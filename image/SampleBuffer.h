#pragma once

#include <cstddef>
#include <cstdint>

#include "MappedFiles.h"

// The samples of one image and the memory that holds them, released together. The memory is
// either fresh and writable (allocate) or a read-only view of a file (mapFile); or the samples are
// those of a file still on disk (stayOnDisk), read a piece at a time by whoever sums them.
//
// A file mapping reads the page cache in place: nothing is copied and no private memory is used.
// If another process cuts the file short while it is mapped, touching a sample past the new end
// raises SIGBUS: see MappedFiles.h for the guard that turns that into zeros and a message, and
// fileChanged() for the check that tells a result from samples that changed under it.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  // From this size on, allocate() maps its block; a smaller one comes from the heap.
  static constexpr std::size_t kMappedFrom = std::size_t{4} << 20;
  // Heap blocks kept after their release, for the next allocations (see allocate).
  static constexpr std::size_t kKeptBlocks = 16;
  // The most allocate() gives: close to SIZE_MAX, which 65535 x 65535 samples exceed on 32 bits.
  static constexpr std::size_t kLargestAllocation = SIZE_MAX - (std::size_t{4} << 20);
  // `size` uninitialised writable bytes. Large blocks are mapped on a huge-page boundary, so that
  // filling them takes a few page faults instead of one per 4 KiB; small ones come from the heap,
  // on a 64-byte boundary, and the largest kKeptBlocks blocks released last are kept for the next
  // allocations that fit them (at least their size, at most twice it), their pages faulted in
  // already. Empty (false) when the memory cannot be had; never throws.
  static SampleBuffer allocate(std::size_t size) noexcept;
  // Frees the heap blocks kept for the next allocations, and returns their bytes: a program that
  // is done with images can give their memory back.
  static std::size_t freeKeptBlocks() noexcept;
  // The first `length` bytes of the open file `fd`, mapped read-only; the buffer keeps its own
  // descriptor of the file until it is released. Empty when the system refuses the mapping (a
  // FIFO, a file system without mmap, an exhausted address space or descriptor table) or when
  // 4096 mappings are already live.
  static SampleBuffer mapFile(int fd, std::size_t length) noexcept;
  // Turns a file mapping that is not resident into a file on disk: the mapping goes, untouched,
  // and the buffer keeps the file's descriptor and its state, taken before it was mapped, and a
  // piece of memory of its own (kPiece bytes) to read it into. False, and the mapping stays, when
  // that memory cannot be had or the buffer is no such mapping.
  bool stayOnDisk() noexcept;
  // A piece of a file on disk: large reads that the system serves in large folios and copies
  // into memory the cache keeps, two of them (one per file of a pair) within a core's L2 cache.
  static constexpr std::size_t kPiece = std::size_t{128} << 10;
  // What firstBytes reads of a file on disk for its header. A first read of one page starts the
  // system's read-ahead small, so that it returns soon and the rest arrives while the sum runs; a
  // first read of a whole piece would wait for four pieces before the header could be judged.
  static constexpr std::size_t kHeaderRead = 4096;
  // From this size on, firstBytes reads a whole piece: a large file read after a small first
  // read was slow in one run of a few, where a first piece was not (docs/performance.md).
  static constexpr std::size_t kLargeFirstReadFrom = std::size_t{8} << 20;

  ~SampleBuffer();
  SampleBuffer(SampleBuffer&& other) noexcept;
  SampleBuffer& operator=(SampleBuffer&& other) noexcept;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  // Null for a file on disk, whose samples are read with samplesAt.
  const std::uint8_t* get() const { return inMemory() ? state_.block + state_.skipped : nullptr; }
  // Null for a file mapping, whose pages are read-only, and for a file on disk.
  std::uint8_t* writable() const {
    return state_.kind == Kind::heap || state_.kind == Kind::hugePages
               ? state_.block + state_.skipped
               : nullptr;
  }
  std::size_t size() const { return state_.size; }
  bool isFileMapping() const { return state_.kind == Kind::fileMapping; }
  bool isOnDisk() const { return state_.kind == Kind::onDisk; }
  // Samples [offset, offset + length) (length at most kPiece): in place, or for a file on disk
  // read into the buffer's piece, valid until the next call. Null when the file gave fewer.
  const std::uint8_t* samplesAt(std::size_t offset, std::size_t length) const noexcept;
  // Reads samples [offset, offset + length) of a file mapping or a file on disk from the file
  // (pread) into `into`. False when the file gave fewer, and for memory.
  bool readSamples(std::size_t offset, std::size_t length, std::uint8_t* into) const noexcept;
  // The distance between two touches of a file mapping that inSmallPiecesAt makes: the system
  // maps an aged file's pages 64 KiB at a time (fault-around), a fresh one's whole folios.
  static constexpr std::size_t kFaultAround = std::size_t{64} << 10;
  // True when two touches of the file mapping kFaultAround apart, from the first boundary of
  // 2 x kFaultAround of the file at or after sample `offset` on, took a fault each: there the page
  // cache holds the file in small pieces (an aged file), which readSamples reads for less than
  // faulting them in. False where fewer than two such touches fit, for memory and a file on disk,
  // and where the system counts no faults.
  bool inSmallPiecesAt(std::size_t offset) const noexcept;
  // The first bytes of the view, for its header: all of a mapping or of memory, the first
  // kHeaderRead bytes of a file on disk, kPiece from kLargeFirstReadFrom on (fewer when the file
  // is shorter). Their count goes to `length`.
  const std::uint8_t* firstBytes(std::size_t& length) const noexcept;
  // True when part of a file mapping was cut away (those samples now read as zeros), or the file
  // is no longer the size it was or was modified since it was mapped. Always false for memory
  // the process filled itself.
  bool fileChanged() const noexcept;
  // True when fileChanged() and only the file's change time moved (see MappedFiles.h for what
  // that may be), and restampFile() takes its state anew, for a second look.
  bool onlyChangeTimeMoved() const noexcept;
  // What the file went through since its state was taken: fileChanged() and
  // onlyChangeTimeMoved() in one answer; none for memory the process filled itself.
  FileChange change() const noexcept;
  void restampFile() const noexcept;
  explicit operator bool() const { return state_.kind != Kind::empty; }
  // False when the last page of a file mapping is not in the page cache: the file is still on
  // disk, and is read as its samples are touched; false for a file on disk. True for memory the
  // process filled itself.
  bool isResident() const noexcept;

  // Leaves the first `count` bytes (a file's header) out of view; the whole mapping is still
  // released with the buffer. A file's header then counts as part of its state (for a file on
  // disk, as firstBytes last read it).
  void skip(std::size_t count) noexcept;

 private:
  // What holds the samples, and so what releasing them means: one kind per buffer, told once.
  enum class Kind : std::uint8_t {
    empty,        // nothing
    heap,         // a heap block of `length` bytes, kept for the next allocations when released
    hugePages,    // `length` bytes of memory mapped on a huge-page boundary
    fileMapping,  // `length` bytes of a file mapped read-only, entered in the table at `slot`
    onDisk,       // a file left on disk, watched at `slot`; `block` is its piece (kPiece bytes)
  };
  // Everything a buffer holds, moved as one.
  struct State {
    Kind kind = Kind::empty;
    std::uint8_t* block = nullptr;  // what was allocated or mapped
    std::size_t length = 0;
    std::size_t skipped = 0;        // the bytes before the samples (a header)
    std::size_t size = 0;           // the samples after them
    int slot = -1;                  // a file's entry in the table of watched files; -1 for memory
    bool onDiskWhenMapped = false;  // a file mapping whose last page was not resident when made
  };

  bool inMemory() const { return state_.kind != Kind::empty && state_.kind != Kind::onDisk; }
  void release() noexcept;

  State state_;
};
