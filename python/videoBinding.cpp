// psnr.psnr_video: psnr-video's reader, pool and exact sums, with per-frame numpy arrays.
#include "videoBinding.h"

#include <pybind11/numpy.h>
#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "MappedFiles.h"
#include "moduleSupport.h"
#include "options.h"
#include "threadedSum.h"
#include "video.h"
#include "videoMessages.h"

namespace py = pybind11;

namespace {

using namespace module_support;

// A str, bytes or os.PathLike as the bytes the file system takes.
std::string pathArgument(const py::handle& object, const char* name) {
  // Refused here, before pathBytes, so that the message names the argument at fault, as in "ref:
  // expected a path".
  if (!isPath(object)) {
    throw py::type_error(std::string(name) + ": expected a path (str, bytes or os.PathLike), got " +
                         typeName(object));
  }
  return pathBytes(object);
}

// The frames' sums, kept in order as the pool hands them over; false when none more fit.
bool keepFrame(void* context, const FrameResult& frame) {
  // push_back may throw while the vector grows; the exception is turned into false here, so that a
  // failed allocation reaches psnrVideo as an outcome and not as an exception passing through
  // runVideo.
  try {
    static_cast<std::vector<FrameResult>*>(context)->push_back(frame);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// A fresh 1-D array of `count` values of T.
template <class T, class Each>
py::array_t<T> column(std::size_t count, Each each) {
  // The array starts uninitialised, so the loop has to write each element. A count of 0 gives an
  // empty array. It creates a Python object, so the GIL must be held.
  py::array_t<T> array(static_cast<py::ssize_t>(count));
  T* out = array.mutable_data();
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = each(i);
  }
  return array;
}

// The reader's message as the module raises it: OSError when the file could not be opened (or is
// a directory), else PGMError with the file's name and the frame (None: the header).
[[noreturn]] void raiseReaderError(const VideoOutcome& outcome, int openErrno,
                                   const py::object& path) {
  const py::object filename = fspath(path);
  // The third argument is true only for a failure in the header of a named path, "-" being
  // standard input. A reason of 0 means that opening was not what failed, and the code goes on to
  // PGMError.
  const int reason =
      failedOpenReason(outcome.error == video_messages::kCouldNotOpen, openErrno,
                       outcome.errorFrame == 0 && filename.cast<std::string>() != "-", filename);
  if (reason != 0) {
    raiseError(osError(reason, filename));
  }
  // outcome.error must not be null here; psnrVideo calls this only after testing it.
  std::string message = outcome.error;
  if (!outcome.detail.empty()) {
    message += ": " + outcome.detail;
  }
  const py::object error = pgmError(message, filename);
  error.attr("frame") =
      outcome.errorFrame == 0 ? py::object(py::none()) : py::object(py::int_(outcome.errorFrame));
  raiseError(error);
}

// Checks the arguments into VideoOptions, runs the engine without the GIL, turns a failed outcome
// into an exception, and only then builds the dict from the kept frames and the summary. A failure
// therefore never gives partial results.
py::dict psnrVideo(const py::object& test, const py::object& ref, const py::object& raw,
                   const py::object& peak, const py::object& jobs) {
  // options holds only pointers into these two strings, so they have to stay alive and unchanged
  // until runVideo has returned.
  const std::string testPath = pathArgument(test, "test");
  const std::string refPath = pathArgument(ref, "ref");
  VideoOptions options;
  options.test = testPath.c_str();
  options.reference = refPath.c_str();
  if (testPath == "-" && refPath == "-") {
    throw py::value_error(video_run_messages::kBothStandardInput);
  }
  // None leaves hasRaw as VideoOptions sets it. parseRawFormat fills options.raw and returns null,
  // or returns the message to raise.
  if (!raw.is_none()) {
    if (!py::isinstance<py::str>(raw)) {
      throw py::type_error("raw must be a str such as '1920x1080:yuv420p10le', got " +
                           typeName(raw));
    }
    if (const char* error = parseRawFormat(raw.cast<std::string>(), options.raw)) {
      throw py::value_error(error);
    }
    options.hasRaw = true;
  }
  if (!peak.is_none()) {
    options.peak = peakArgument(peak);
  }
  // Without jobs, the thread count is the number of CPUs allowed to the process; a given value is
  // checked by namedNumber against kMaxJobs.
  const unsigned threads = jobs.is_none() ? allowedCpuCount() : namedNumber(jobs, "jobs", kMaxJobs);
  std::vector<FrameResult> frames;
  VideoOutcome outcome;
  // As the program: regular files in the page cache are summed in place, with the guard in front.
  options.mapResidentFiles = guardMappedFiles();
  {
    // No Python object may be touched in this block: runVideo gets C++ strings and options, and
    // keepFrame writes to a C++ vector. The GIL is taken back at the closing brace, before any
    // exception or array is made.
    py::gil_scoped_release release;
    const FrameSink sink{keepFrame, &frames};
    outcome = runVideo(options, threads, sink);
  }
  using namespace video_run_messages;
  // The error is a pointer matched by address, here and below, so the outcome has to carry the
  // message constant itself and not a copy of its text.
  if (outcome.error == kShapesDiffer) {
    char testShape[64];
    char refShape[64];
    outcome.testShape.describe(testShape);
    outcome.referenceShape.describe(refShape);
    throw py::value_error(std::string(kShapesDiffer) + ": test " + testShape + ", reference " +
                          refShape);
  }
  // Both mean that memory ran out: the sink here is keepFrame, which refuses a frame only on
  // bad_alloc. Python sees a MemoryError.
  if (outcome.error == kCouldNotWriteRecords ||
      outcome.error == video_messages::kCouldNotAllocate) {
    throw std::bad_alloc();
  }
  // The errors with an exception of their own are handled above, so what is left is put down to
  // one of the two inputs, and side picks the path to name.
  if (outcome.error != nullptr) {
    raiseReaderError(outcome, outcome.openReason,
                     outcome.side == VideoSide::reference ? ref : test);
  }
  // A difference in length is a flag of its own and not an error, so it needs its own test; the
  // frames kept so far are dropped with the exception.
  if (outcome.countsDiffer) {
    throw py::value_error(std::string(kCountsDiffer) + ": test " +
                          std::to_string(outcome.testFrames) + ", reference " +
                          std::to_string(outcome.referenceFrames));
  }

  const VideoSummary& summary = outcome.summary;
  const std::size_t count = frames.size();
  static constexpr const char* kPlanes[] = {"y", "u", "v", ""};
  py::dict records;
  py::dict totals;
  records["frame"] = column<std::uint64_t>(count, [&](std::size_t i) { return frames[i].frame; });
  totals["frames"] = py::int_(summary.frames());
  // Adds the columns and totals of one plane. Index 3 stands for all planes together and has no
  // prefix: p = 0 gives "y_psnr" and "y_mean", p = 3 gives "psnr" and "mean".
  const auto each = [&](unsigned p) {
    const std::string prefix = p < 3 ? std::string(kPlanes[p]) + "_" : "";
    records[py::str(prefix + "psnr")] =
        column<double>(count, [&](std::size_t i) { return framePSNR(frames[i], p, summary.peak); });
    // The sums over all planes appear only in the summary; the records get just the PSNR for index
    // 3.
    if (p < 3) {
      records[py::str(prefix + "sse")] =
          column<std::uint64_t>(count, [&](std::size_t i) { return frames[i].sse[p]; });
      records[py::str(prefix + "samples")] =
          column<std::uint64_t>(count, [&](std::size_t i) { return frames[i].samples[p]; });
    }
    const Summary& s = summary.plane[p];
    // With no frame scored there is no extreme or pooled value to show, so those entries are None,
    // while the sums are still given.
    const bool any = s.scored() > 0;
    totals[py::str(prefix + "mean")] = s.hasMean() ? py::object(py::float_(s.mean())) : py::none();
    totals[py::str(prefix + "pooled")] =
        any ? py::object(py::float_(s.pooled(summary.peak))) : py::none();
    // Summary counts positions from 0 and frames are numbered from 1: a lowest score at position 4
    // is reported as frame 5.
    totals[py::str(prefix + "min")] =
        any ? py::object(py::make_tuple(s.min(), s.minAt() + 1)) : py::none();
    totals[py::str(prefix + "max")] =
        any ? py::object(py::make_tuple(s.max(), s.maxAt() + 1)) : py::none();
    totals[py::str(prefix + "sse")] = toInt(s.sse());
    totals[py::str(prefix + "samples")] = toInt(s.samples());
  };
  // Only the planes present get keys: a sequence with one plane has y_ entries and no u_ or v_
  // ones.
  for (unsigned p = 0; p < summary.planes; ++p) {
    each(p);
  }
  each(3);
  py::dict result;
  // Taken from the summary and not from the argument, which may have been None; this is the peak
  // the PSNR columns were computed with.
  result["peak"] = py::int_(summary.peak);
  result["records"] = records;
  result["summary"] = totals;
  return result;
}

}  // namespace

void addVideoBinding(py::module_& module) {
  module.def(
      "psnr_video", &psnrVideo, py::arg("test"), py::arg("ref"), py::kw_only(),
      py::arg("raw") = py::none(), py::arg("peak") = py::none(), py::arg("jobs") = py::none(),
      "psnr-video's scores of two sequences (Y4M, PGM streams, or raw planar frames with\n"
      "raw='WxH:FORMAT' as its --raw), read and summed with the GIL released on up to jobs\n"
      "threads. A dict: 'peak' (default 2^bits - 1); 'records', per-frame numpy arrays named\n"
      "as psnr-video's record fields (frame, y_psnr, y_sse, y_samples, u_..., v_..., psnr:\n"
      "float64 PSNR, uint64 sums); 'summary', named as its summary rows (frames, y_mean,\n"
      "y_pooled, y_min and y_max as (psnr, frame), y_sse, y_samples as exact ints, ...,\n"
      "and mean, pooled, min, max, sse, samples over all planes). Raises OSError for a\n"
      "file that cannot be opened, PGMError (.message, .filename, .frame) for a refused\n"
      "one, and ValueError for sequences that differ in shape or frame count.");
}
