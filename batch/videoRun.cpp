#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "MappedFiles.h"
#include "SampleBuffer.h"
#include "orderedPool.h"
#include "platform.h"
#include "sumSquaredDifferences.h"
#include "threadedSum.h"
#include "video.h"
#include "videoMessages.h"

namespace {

namespace run_msg = video_run_messages;

// The frame buffers in flight stay within this many bytes (but two frames always fit).
constexpr std::uint64_t kBufferBudget = std::uint64_t{1} << 30;
constexpr std::size_t kStackSize = std::size_t{256} << 10;

// Both frames' sums, plane by plane, each plane split over the threads its size is worth when
// `sharing` frames are in flight on `cpus` CPUs; the frame's number is the caller's to set.
FrameResult scoreFrame(const FrameShape& shape, const std::uint8_t* test,
                       const std::uint8_t* reference, unsigned cpus, unsigned sharing) {
  FrameResult result;
  result.planes = shape.planes();
  std::size_t offset = 0;
  for (unsigned plane = 0; plane < shape.planes(); ++plane) {
    const auto samples = static_cast<std::size_t>(shape.planeSamples(plane));
    result.samples[plane] = samples;
    const unsigned threads = threadsForShare(samples * shape.bytesPerSample(), cpus, sharing);
    if (shape.bytesPerSample() == 1) {
      result.sse[plane] =
          threads == 1
              ? sumSquaredDifferences(test + offset, reference + offset, samples)
              : sumSquaredDifferencesOnThreads(test + offset, reference + offset, samples, threads);
    } else {
      const auto* a = reinterpret_cast<const std::uint16_t*>(test + offset);
      const auto* b = reinterpret_cast<const std::uint16_t*>(reference + offset);
      result.sse[plane] = threads == 1 ? sumSquaredDifferences16(a, b, samples)
                                       : sumSquaredDifferences16OnThreads(a, b, samples, threads);
    }
    offset += samples * shape.bytesPerSample();
  }
  return result;
}

// What a job reads a frame pair in: pieces of both files, together within a core's L2 cache.
constexpr std::size_t kPiece = std::size_t{128} << 10;

// Both frames' sums read from their files a piece at a time; false when a file gave fewer
// samples than it held when the frame was handed out (cut since) or a read failed: then the
// reader's message, with `culprit` the file's side.
const char* scoreInPieces(const FrameShape& shape, const SequenceReader& test, std::uint64_t testAt,
                          const SequenceReader& reference, std::uint64_t referenceAt,
                          std::uint8_t* pieces, FrameResult& result, VideoSide& culprit) {
  result.planes = shape.planes();
  std::uint64_t offset = 0;
  for (unsigned plane = 0; plane < shape.planes(); ++plane) {
    const std::uint64_t bytes = shape.planeSamples(plane) * shape.bytesPerSample();
    result.samples[plane] = shape.planeSamples(plane);
    result.sse[plane] = 0;
    for (std::uint64_t done = 0; done < bytes;) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, bytes - done));
      if (const char* error = test.readSamplesAt(testAt + offset + done, pieces, length)) {
        culprit = VideoSide::test;
        return error;
      }
      if (const char* error =
              reference.readSamplesAt(referenceAt + offset + done, pieces + kPiece, length)) {
        culprit = VideoSide::reference;
        return error;
      }
      result.sse[plane] +=
          shape.bytesPerSample() == 1
              ? sumSquaredDifferences(pieces, pieces + kPiece, length)
              : sumSquaredDifferences16(reinterpret_cast<const std::uint16_t*>(pieces),
                                        reinterpret_cast<const std::uint16_t*>(pieces + kPiece),
                                        length / 2);
      done += length;
    }
    offset += bytes;
  }
  return nullptr;
}

struct FrameSlot {
  SampleBuffer test;  // the frames' samples, unless they are left in their files
  SampleBuffer reference;
  bool deferred = false;  // the samples are read from the files at these offsets
  std::uint64_t testAt = 0;
  std::uint64_t referenceAt = 0;
  FrameShape shape;
  FrameResult result;
  const char* error = nullptr;  // a file cut while its frame was read
  VideoSide errorSide = VideoSide::none;
};

// psnr-video's frames on the ordered pool: read in order by the calling thread into a ring of
// slots, scored by the jobs, written in order.
class FramePool {
 public:
  // Up to `jobs` threads, none for one job: the calling thread then reads and scores in turn.
  // Throws std::bad_alloc when the ring cannot be had.
  FramePool(const VideoOptions& options, std::FILE* out, const FrameSink* sink, std::uint32_t peak,
            std::size_t slots, unsigned jobs, const SequenceReader& test,
            const SequenceReader& reference)
      : options_(options),
        out_(out),
        sink_(sink),
        peak_(peak),
        cpus_(jobs),
        test_(test),
        reference_(reference),
        ring_(slots),
        pieces_(std::size_t{jobs} + 1),
        pool_(slots, jobs > 1 ? jobs : 0, kStackSize, work()) {}

  // A slot whose frame is written, for the next frame; null after a write failed.
  FrameSlot* freeSlot() {
    std::uint64_t item = 0;
    return pool_.nextSlot(item) ? &ring_[item % ring_.size()] : nullptr;
  }
  // Hands the frame in the slot freeSlot gave to the jobs (or scores it here, with none).
  void post() { pool_.post(); }
  // The calling thread's pieces; false when they cannot be had.
  bool start(unsigned planes);
  // Waits for every posted frame to be scored and written.
  void finish(VideoOutcome& outcome);

 private:
  OrderedWork work() {
    OrderedWork work;
    work.context = this;
    work.prepare = [](void* pool, unsigned job) {
      auto& self = *static_cast<FramePool*>(pool);
      self.pieces_[job] = SampleBuffer::allocate(2 * kPiece);
      return static_cast<bool>(self.pieces_[job]);
    };
    work.score = [](void* pool, unsigned job, std::uint64_t item, unsigned inFlight) {
      auto& self = *static_cast<FramePool*>(pool);
      self.score(item, self.pieces_[job].writable(), inFlight);
    };
    work.write = [](void* pool, std::uint64_t item) {
      auto& self = *static_cast<FramePool*>(pool);
      return self.write(self.ring_[item % self.ring_.size()]);
    };
    if (out_ != nullptr) {
      work.flush = [](void* pool) { return std::fflush(static_cast<FramePool*>(pool)->out_) == 0; };
    }
    return work;
  }
  void score(std::uint64_t number, std::uint8_t* pieces, unsigned inFlight);
  // Writes the frame's record (or gives it to the sink) and counts it; false when it could not
  // be written or its file was cut.
  bool write(FrameSlot& slot);

  const VideoOptions& options_;
  std::FILE* out_;
  const FrameSink* sink_;  // when non-null, takes the frames instead of out_
  std::uint32_t peak_;
  unsigned cpus_;  // the jobs asked for: the CPUs a frame's planes may share
  const SequenceReader& test_;
  const SequenceReader& reference_;
  std::vector<FrameSlot> ring_;
  std::vector<SampleBuffer> pieces_;  // each job's pieces, the calling thread's first
  const char* error_ = nullptr;       // the cut file's message, its side and frame
  VideoSide errorSide_ = VideoSide::none;
  std::uint64_t errorFrame_ = 0;
  std::uint64_t framesBelow_ = 0;
  std::uint64_t firstBelow_ = 0;
  VideoSummary summary_;
  std::string record_;
  OrderedPool pool_;  // last: its jobs end before what they use goes
};

bool FramePool::start(unsigned planes) {
  summary_.peak = peak_;
  summary_.planes = planes;
  pieces_[0] = SampleBuffer::allocate(2 * kPiece);
  return static_cast<bool>(pieces_[0]);
}

void FramePool::finish(VideoOutcome& outcome) {
  pool_.finish();
  if (error_ != nullptr) {
    outcome.error = error_;
    outcome.side = errorSide_;
    outcome.errorFrame = errorFrame_;
  } else if (pool_.stopped()) {
    outcome.error = run_msg::kCouldNotWriteRecords;
    outcome.side = VideoSide::none;
  }
  outcome.framesBelow = framesBelow_;
  outcome.firstBelow = firstBelow_;
  outcome.pooledBelow = options_.hasThreshold && summary_.frames() > 0 &&
                        summary_.plane[options_.thresholdPlane].pooled(peak_) < options_.failBelow;
  outcome.belowThreshold = outcome.pooledBelow || framesBelow_ > 0;
  outcome.summary = summary_;
}

void FramePool::score(std::uint64_t number, std::uint8_t* pieces, unsigned inFlight) {
  FrameSlot& slot = ring_[number % ring_.size()];
  slot.error = nullptr;
  if (!slot.deferred) {
    slot.result = scoreFrame(slot.shape, slot.test.get(), slot.reference.get(), cpus_, inFlight);
  } else {
    // Summed in place while both files are as they were mapped; else from the files as they are.
    const std::uint64_t bytes = slot.shape.frameBytes();
    const std::uint8_t* test = test_.inPlace(slot.testAt, bytes);
    const std::uint8_t* reference = reference_.inPlace(slot.referenceAt, bytes);
    bool summed = false;
    if (test != nullptr && reference != nullptr) {
      slot.result = scoreFrame(slot.shape, test, reference, cpus_, inFlight);
      summed = !test_.mappingChanged() && !reference_.mappingChanged();
    }
    if (!summed) {
      slot.error = scoreInPieces(slot.shape, test_, slot.testAt, reference_, slot.referenceAt,
                                 pieces, slot.result, slot.errorSide);
    }
  }
  slot.result.frame = number + 1;
}

bool FramePool::write(FrameSlot& slot) {
  if (slot.error != nullptr) {
    // The file was cut: the records before it are written, and the run ends here.
    error_ = slot.error;
    errorSide_ = slot.errorSide;
    errorFrame_ = slot.result.frame;
    return false;
  }
  bool ok = true;
  if (sink_ != nullptr) {
    ok = sink_->take(sink_->context, slot.result);
  } else {
    record_.clear();
    appendFrameRecord(record_, options_.format, slot.result, peak_);
    ok = std::fwrite(record_.data(), 1, record_.size(), out_) == record_.size();
  }
  summary_.add(slot.result);
  if (options_.hasThreshold &&
      framePSNR(slot.result, options_.thresholdPlane, peak_) < options_.failBelow) {
    firstBelow_ = framesBelow_++ == 0 ? slot.result.frame : firstBelow_;
  }
  return ok;
}

// A buffer of `bytes` for the slot, kept while the frames keep their size.
bool ensureBuffer(SampleBuffer& buffer, std::uint64_t bytes) {
  if (buffer && buffer.size() == bytes) {
    return true;
  }
  buffer = SampleBuffer{};
  buffer = SampleBuffer::allocate(static_cast<std::size_t>(bytes));
  return static_cast<bool>(buffer);
}

// A reader's failure, recorded in the outcome.
void failed(VideoOutcome& outcome, const char* error, VideoSide side, std::uint64_t frame,
            const SequenceReader& reader) {
  outcome.error = error;
  outcome.side = side;
  outcome.errorFrame = frame;
  if (error == video_messages::kUnknownColourspace) {
    outcome.detail = std::string(reader.detail());
  }
  if (error == video_messages::kCouldNotOpen) {
    outcome.openReason = reader.openReason();
  }
}

// Reads the rest of the longer sequence to count its frames; false (with the outcome's error)
// when it fails meanwhile.
bool countTheRest(SequenceReader& reader, VideoSide side, VideoOutcome& outcome) {
  for (;;) {
    bool ended = false;
    const char* error = reader.beginFrame(ended);
    if (error == nullptr && ended) {
      return true;
    }
    error = error != nullptr ? error : reader.readSamples(nullptr);
    if (error != nullptr) {
      failed(outcome, error, side, reader.frames() + 1, reader);
      return false;
    }
  }
}

// The records written to `out`, or with `out` null the frames given to `sink`.
VideoOutcome runVideoTo(const VideoOptions& options, unsigned jobs, std::FILE* out,
                        const FrameSink* sink) {
  const FaultsReachTheGuard faults;  // the jobs start with this thread's signal mask
  VideoOutcome outcome;
  SequenceReader test;
  SequenceReader reference;
  const FrameShape* raw = options.hasRaw ? &options.raw : nullptr;
  if (const char* error = test.open(options.test, raw)) {
    failed(outcome, error, VideoSide::test, 0, test);
    return outcome;
  }
  if (const char* error = reference.open(options.reference, raw)) {
    failed(outcome, error, VideoSide::reference, 0, reference);
    return outcome;
  }
  outcome.testShape = test.shape();
  outcome.referenceShape = reference.shape();
  // A PGM stream's shape is its first image's, known with its first frame.
  const bool shapesKnown =
      test.kind() != SequenceKind::pgm && reference.kind() != SequenceKind::pgm;
  if (shapesKnown && !(test.shape() == reference.shape())) {
    outcome.error = run_msg::kShapesDiffer;
    outcome.side = VideoSide::both;
    return outcome;
  }
  const unsigned planes = test.kind() == SequenceKind::pgm ? 1 : test.shape().planes();
  if (options.hasThreshold && options.thresholdPlane < 3 && options.thresholdPlane >= planes) {
    outcome.error = run_msg::kNoSuchPlane;
    return outcome;
  }
  const std::uint32_t peak =
      options.peak != 0 ? options.peak : (std::uint32_t{1} << test.shape().bits) - 1;
  const std::string header = out != nullptr ? frameRecordHeader(options.format, planes) : "";
  if (out != nullptr && std::fwrite(header.data(), 1, header.size(), out) != header.size()) {
    outcome.error = run_msg::kCouldNotWriteRecords;
    return outcome;
  }
  // A few frames per job, within the budget of buffers; one job reads and scores in turn.
  const std::uint64_t pairBytes = std::max<std::uint64_t>(2 * test.shape().frameBytes(), 1);
  const std::uint64_t affordable = std::max<std::uint64_t>(kBufferBudget / pairBytes, 2);
  const std::size_t slots =
      jobs <= 1 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(2 * jobs, affordable));
  std::unique_ptr<FramePool> pool;
  try {
    pool = std::make_unique<FramePool>(options, out, sink, peak, slots, jobs, test, reference);
  } catch (const std::bad_alloc&) {
  }
  if (!pool || !pool->start(planes)) {
    outcome.error = video_messages::kCouldNotAllocate;
    return outcome;
  }
  // Two regular files: each frame's samples are read by the job that scores it, in pieces that
  // stay in its cache, so that the reads run on every job; files in the page cache are mapped
  // and their frames summed in place, on any number of jobs.
  if (options.mapResidentFiles && test.mapIfResident()) {
    reference.mapIfResident();
  }
  const bool deferred = test.positioned() && reference.positioned();
  for (std::uint64_t frame = 1;; ++frame) {
    bool testEnded = false;
    bool referenceEnded = false;
    if (const char* error = test.beginFrame(testEnded)) {
      failed(outcome, error, VideoSide::test, frame, test);
      break;
    }
    if (const char* error = reference.beginFrame(referenceEnded)) {
      failed(outcome, error, VideoSide::reference, frame, reference);
      break;
    }
    if (testEnded || referenceEnded) {
      if (testEnded != referenceEnded) {
        SequenceReader& longer = testEnded ? reference : test;
        const VideoSide side = testEnded ? VideoSide::reference : VideoSide::test;
        if (const char* error = longer.readSamples(nullptr)) {
          failed(outcome, error, side, frame, longer);
        } else if (countTheRest(longer, side, outcome)) {
          outcome.countsDiffer = true;
          outcome.testFrames = test.frames();
          outcome.referenceFrames = reference.frames();
        }
      }
      break;
    }
    if (!(test.shape() == reference.shape())) {
      outcome.testShape = test.shape();
      outcome.referenceShape = reference.shape();
      outcome.error = run_msg::kShapesDiffer;
      outcome.side = VideoSide::both;
      break;
    }
    FrameSlot* slot = pool->freeSlot();
    if (slot == nullptr) {
      break;  // a record could not be written
    }
    const std::uint64_t bytes = test.shape().frameBytes();
    // A file too short for the frame it declares is refused before its buffers are allocated.
    if (test.holdsFewerThan(bytes) || reference.holdsFewerThan(bytes)) {
      SequenceReader& shorter = test.holdsFewerThan(bytes) ? test : reference;
      failed(outcome, video_messages::kFrameCutShort,
             &shorter == &test ? VideoSide::test : VideoSide::reference, frame, shorter);
      break;
    }
    // A frame no buffer of this build can hold (32 bits): refused, but a file too short for it
    // is cut short, as on 64 bits.
    if (bytes > SampleBuffer::kLargestAllocation) {
      failed(outcome, video_messages::kFrameTooLarge, VideoSide::test, frame, test);
      break;
    }
    slot->deferred = deferred;
    if (deferred) {
      if (const char* error = test.deferSamples(slot->testAt)) {
        failed(outcome, error, VideoSide::test, frame, test);
        break;
      }
      if (const char* error = reference.deferSamples(slot->referenceAt)) {
        failed(outcome, error, VideoSide::reference, frame, reference);
        break;
      }
    } else {
      if (!ensureBuffer(slot->test, bytes) || !ensureBuffer(slot->reference, bytes)) {
        failed(outcome, video_messages::kCouldNotAllocate, VideoSide::none, frame, test);
        break;
      }
      if (const char* error = test.readSamples(slot->test.writable())) {
        failed(outcome, error, VideoSide::test, frame, test);
        break;
      }
      if (const char* error = reference.readSamples(slot->reference.writable())) {
        failed(outcome, error, VideoSide::reference, frame, reference);
        break;
      }
    }
    slot->shape = test.shape();
    pool->post();
  }
  pool->finish(outcome);
  if (outcome.error == nullptr) {
    if (const char* error = test.close()) {
      failed(outcome, error, VideoSide::test, 0, test);
    } else if (const char* error2 = reference.close()) {
      failed(outcome, error2, VideoSide::reference, 0, reference);
    }
  }
  if (outcome.error == nullptr && out != nullptr && std::fflush(out) != 0) {
    outcome.error = run_msg::kCouldNotWriteRecords;
  }
  return outcome;
}

}  // namespace

VideoOutcome runVideo(const VideoOptions& options, unsigned jobs, std::FILE* out) {
  return runVideoTo(options, jobs, out, nullptr);
}

VideoOutcome runVideo(const VideoOptions& options, unsigned jobs, const FrameSink& sink) {
  return runVideoTo(options, jobs, nullptr, &sink);
}

int videoExitStatus(const VideoOutcome& outcome) {
  using namespace video_run_messages;
  if (outcome.error == kCouldNotWriteRecords || outcome.error == kCouldNotWriteSummary) {
    return kVideoExitCouldNotWrite;
  }
  if (outcome.error == kNoSuchPlane) {
    return kVideoExitUsage;
  }
  if (outcome.error != nullptr) {
    return kVideoExitUnreadable;
  }
  if (outcome.countsDiffer) {
    return kVideoExitCountsDiffer;
  }
  return outcome.belowThreshold ? kVideoExitBelowThreshold : 0;
}
