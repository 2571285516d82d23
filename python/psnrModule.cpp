// The psnr Python module: the tool's strict reader, exact sum and messages, without a process.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MappedFiles.h"
#include "PGM.h"
#include "PGMMessages.h"
#include "batch.h"
#include "computePSNR.h"
#include "moduleSupport.h"
#include "platform.h"
#include "secondLook.h"
#include "sumSquaredDifferences.h"
#include "threadedSum.h"
#include "videoBinding.h"

namespace py = pybind11;

namespace {

using namespace module_support;

// What a failed read of `path` gives: the OSError subclass of the system's reason when the file
// could not be opened, or is a directory, and PGMError for the file's contents otherwise.
py::object readError(const char* message, int openErrno, const py::object& path) {
  const py::object filename = fspath(path);
  const int reason = failedOpenReason(std::strcmp(message, pgm_messages::kCouldNotOpen) == 0,
                                      openErrno, true, filename);
  return reason != 0 ? osError(reason, filename) : pgmError(message, filename);
}

// The size mismatch, with both shapes as numpy gives them: (height, width).
std::string sizesDifferText(py::ssize_t testHeight, py::ssize_t testWidth, py::ssize_t refHeight,
                            py::ssize_t refWidth) {
  return std::string(kSizesDiffer) + " test (" + std::to_string(testHeight) + ", " +
         std::to_string(testWidth) + "), ref (" + std::to_string(refHeight) + ", " +
         std::to_string(refWidth) + ")";
}

py::value_error sizesDiffer(py::ssize_t testHeight, py::ssize_t testWidth, py::ssize_t refHeight,
                            py::ssize_t refWidth) {
  return py::value_error(sizesDifferText(testHeight, testWidth, refHeight, refWidth));
}

// What psnr() and read_pgm() say of an argument that is neither a path nor a buffer.
py::type_error notAPathOrArray(const py::handle& object) {
  return py::type_error(
      "expected a path (str, bytes or os.PathLike) or a 2-D uint8 or uint16 array, got " +
      typeName(object));
}

// A path argument as the bytes the file system takes.
std::string pathArgument(const py::handle& object) {
  if (!isPath(object)) {
    throw notAPathOrArray(object);
  }
  return pathBytes(object);
}

// Reads a file as the command line does; the GIL is released meanwhile. The guard is put back
// in front first, in case a handler installed since import has taken its place. An open that a
// signal interrupted (a FIFO waiting for its writer) is made again once the signal handlers have
// run, as Python's own open() does; what a handler raises is raised.
std::unique_ptr<PGM> readRecord(const py::object& name, bool copy) {
  const std::string path = pathArgument(name);
  for (;;) {
    guardMappedFiles();
    std::unique_ptr<PGM> image;
    const char* error = nullptr;
    int openErrno = 0;
    {
      py::gil_scoped_release release;
      error = PGM::readPGM(image, path.c_str(),
                           copy ? PGMReading::copy : PGMReading::mapRegularFiles, openErrno);
    }
    if (error == nullptr) {
      return image;
    }
    if (error != pgm_messages::kCouldNotOpen || !platform::isInterrupted(openErrno)) {
      raiseError(readError(error, openErrno, name));
    }
    if (PyErr_CheckSignals() != 0) {
      throw py::error_already_set();
    }
  }
}

// faulthandler.enable() puts its own SIGBUS handler in front of the guard; disable() puts back
// what enable() found, which may be the default. Both put the guard back in front at once, as
// every call of the module that touches samples does: faulthandler, called before or after the
// import, by this name or another, then dumps a traceback only for a fault outside the mappings.
// Enabled while another thread sums, it sees that thread's fault first, prints its traceback,
// puts the guard back and sends the signal again; the guard lets that through and takes the
// fault when the access is made again.
void keepGuardInFrontOfFaulthandler() {
  py::dict scope;
  scope["guard"] = py::cpp_function([] { guardMappedFiles(); });
  py::exec(R"(
import faulthandler, functools

def then_guard(original):
    @functools.wraps(original)
    def call(*args, **kwargs):
        try:
            return original(*args, **kwargs)
        finally:
            guard()
    return call

faulthandler.enable = then_guard(faulthandler.enable)
faulthandler.disable = then_guard(faulthandler.disable)
)",
           scope);
}

// A flag: True or False (numpy's too), not any object that merely has a truth value.
bool flagArgument(const py::handle& value, const char* function, const char* name) {
  if (!PyBool_Check(value.ptr()) && !py::isinstance(value, numpyBoolHandle)) {
    throw py::type_error(std::string(function) + ": " + name + " must be True or False, got " +
                         typeName(value));
  }
  return PyObject_IsTrue(value.ptr()) == 1;
}

// psnr_many's jobs: None for the CPUs this process may use, or an int from 1 to kMaxJobs, as
// psnr-batch's --jobs takes it.
unsigned jobsArgument(const py::handle& jobs) {
  if (jobs.is_none()) {
    return allowedCpuCount();
  }
  const std::string range =
      "psnr_many: jobs takes a whole number from 1 to " + std::to_string(kMaxJobs);
  return wholeNumber(jobs, kMaxJobs, range + " or None, got ", range + ", got ");
}

// A 2-D buffer of uint8 or uint16 samples, as Python's buffer protocol describes it.
struct Matrix {
  py::buffer_info info;
  bool wide;     // uint16
  bool swapped;  // uint16 in the other byte order than the machine's ('>u2' here)
};

Matrix matrixArgument(const py::handle& object, const char* name) {
  if (!PyObject_CheckBuffer(object.ptr())) {
    throw py::type_error(
        std::string(name) +
        ": expected a 2-D uint8 or uint16 array (any object with the buffer protocol), got " +
        typeName(object));
  }
  py::buffer_info info = py::reinterpret_borrow<py::buffer>(object).request();
  const std::string& format = info.format;
  const bool narrow = info.itemsize == 1 && (format == "B" || format == "=B" || format == "<B");
  const bool wide = info.itemsize == 2 && (format == "H" || format == "=H" || format == "@H" ||
                                           format == "<H" || format == ">H" || format == "!H");
  if (!narrow && !wide) {
    throw py::type_error(std::string(name) +
                         ": expected dtype uint8 or uint16 (buffer format 'B' or 'H'), got '" +
                         format + "'");
  }
  if (info.ndim != 2) {
    throw py::value_error(std::string(name) + ": expected a 2-D array, got " +
                          std::to_string(info.ndim) + " dimensions");
  }
  const bool little = format[0] == '<';
  const bool big = format[0] == '>' || format[0] == '!';
  const bool swapped = wide && (std::endian::native == std::endian::little ? big : little);
  return Matrix{std::move(info), wide, swapped};
}

const char* dtypeOf(const Matrix& m) {
  return m.wide ? "uint16" : "uint8";
}

// Both arrays of a call, of one dtype and shape.
struct MatrixPair {
  Matrix test;
  Matrix ref;
  std::size_t count;  // samples in each
};

MatrixPair matrixPair(const py::handle& a, const py::handle& b) {
  MatrixPair pair{matrixArgument(a, "test"), matrixArgument(b, "ref"), 0};
  const py::buffer_info& ia = pair.test.info;
  const py::buffer_info& ib = pair.ref.info;
  if (pair.test.wide != pair.ref.wide) {
    throw py::type_error(std::string("test and ref differ in dtype: test ") + dtypeOf(pair.test) +
                         ", ref " + dtypeOf(pair.ref));
  }
  if (ia.shape != ib.shape) {
    throw sizesDiffer(ia.shape[0], ia.shape[1], ib.shape[0], ib.shape[1]);
  }
  pair.count = static_cast<std::size_t>(ia.shape[0]) * static_cast<std::size_t>(ia.shape[1]);
  return pair;
}

// Whether a matrix's samples lie in one run, row after row, of `bytes` each.
bool contiguous(const py::buffer_info& m, py::ssize_t bytes) {
  return m.strides[1] == bytes && (m.shape[0] <= 1 || m.strides[0] == m.shape[1] * bytes);
}

// The exact sum over two equal-shaped uint8 matrices: the whole on the command line's threads
// when both are contiguous, row by row when only their rows are, through a copy of each row if not.
std::uint64_t sumOfMatrices(const py::buffer_info& a, const py::buffer_info& b) {
  const auto height = static_cast<std::size_t>(a.shape[0]);
  const auto width = static_cast<std::size_t>(a.shape[1]);
  const auto* pa = static_cast<const std::uint8_t*>(a.ptr);
  const auto* pb = static_cast<const std::uint8_t*>(b.ptr);
  guardMappedFiles();  // in front again, whatever was put there since the last call
  py::gil_scoped_release release;
  const FaultsReachTheGuard faults;
  if (contiguous(a, 1) && contiguous(b, 1)) {
    const std::size_t n = width * height;
    return sumSquaredDifferencesOnThreads(pa, pb, n, threadsForThisProcess(n));
  }
  std::uint64_t sum = 0;
  std::vector<std::uint8_t> rowA, rowB;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* ra = pa + static_cast<py::ssize_t>(y) * a.strides[0];
    const std::uint8_t* rb = pb + static_cast<py::ssize_t>(y) * b.strides[0];
    if (a.strides[1] != 1 || b.strides[1] != 1) {
      rowA.resize(width);
      rowB.resize(width);
      for (std::size_t x = 0; x < width; ++x) {
        rowA[x] = ra[static_cast<py::ssize_t>(x) * a.strides[1]];
        rowB[x] = rb[static_cast<py::ssize_t>(x) * b.strides[1]];
      }
      ra = rowA.data();
      rb = rowB.data();
    }
    sum += sumSquaredDifferences(ra, rb, width);
  }
  return sum;
}

// Samples a 16-bit kernel call sums at most: (2^16 - 1)^2 x 2^31 < 2^64.
constexpr std::size_t kMostPerCall = std::size_t{1} << 31;
// Samples gathered at a time from a row that cannot be summed where it lies.
constexpr std::size_t kGathered = 4096;

// `count` samples of a row from sample `first` on, in the machine's byte order.
void gather(const Matrix& m, const std::uint8_t* row, std::size_t first, std::size_t count,
            std::uint16_t* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(&out[i], row + static_cast<py::ssize_t>(first + i) * m.info.strides[1], 2);
    if (m.swapped) {
      out[i] = static_cast<std::uint16_t>(out[i] >> 8 | out[i] << 8);
    }
  }
}

// The exact sum over two equal-shaped uint16 matrices, as psnr-video sums a plane: a row (the
// whole, when both are contiguous) where it lies when its samples are aligned and in the
// machine's byte order, in gathered pieces otherwise.
WideSum sumOfMatrices16(const Matrix& a, const Matrix& b) {
  const bool whole = contiguous(a.info, 2) && contiguous(b.info, 2);
  const auto rows =
      static_cast<std::size_t>(whole ? std::min<py::ssize_t>(a.info.shape[0], 1) : a.info.shape[0]);
  const std::size_t length = static_cast<std::size_t>(a.info.shape[1]) *
                             static_cast<std::size_t>(whole ? a.info.shape[0] : 1);
  const auto inPlace = [](const Matrix& m, const std::uint8_t* row) {
    return m.info.strides[1] == 2 && !m.swapped &&
           reinterpret_cast<std::uintptr_t>(row) % alignof(std::uint16_t) == 0;
  };
  guardMappedFiles();
  py::gil_scoped_release release;
  const FaultsReachTheGuard faults;
  WideSum sum;
  std::uint16_t pieceA[kGathered];
  std::uint16_t pieceB[kGathered];
  for (std::size_t y = 0; y < rows; ++y) {
    const auto* ra = static_cast<const std::uint8_t*>(a.info.ptr) +
                     static_cast<py::ssize_t>(y) * a.info.strides[0];
    const auto* rb = static_cast<const std::uint8_t*>(b.info.ptr) +
                     static_cast<py::ssize_t>(y) * b.info.strides[0];
    const bool direct = inPlace(a, ra) && inPlace(b, rb);
    const std::size_t step = direct ? kMostPerCall : kGathered;
    for (std::size_t x = 0; x < length; x += step) {
      const std::size_t n = std::min(step, length - x);
      if (direct) {
        sum.add(sumSquaredDifferences16(reinterpret_cast<const std::uint16_t*>(ra) + x,
                                        reinterpret_cast<const std::uint16_t*>(rb) + x, n));
      } else {
        gather(a, ra, x, n, pieceA);
        gather(b, rb, x, n, pieceB);
        sum.add(sumSquaredDifferences16(pieceA, pieceB, n));
      }
    }
  }
  return sum;
}

// The extent in memory of a matrix, which the files it views are told by.
struct Extent {
  const std::uint8_t* begin;
  std::size_t length;
};

Extent extentOf(const py::buffer_info& m) {
  const auto* p = static_cast<const std::uint8_t*>(m.ptr);
  py::ssize_t low = 0, high = 0;
  for (int d = 0; d < 2; ++d) {
    const py::ssize_t span = (m.shape[d] > 0 ? m.shape[d] - 1 : 0) * m.strides[d];
    (span < 0 ? low : high) += span;
  }
  return {p + low, static_cast<std::size_t>(high - low + m.itemsize)};
}

// The exact sum of a pair, which belongs to a state of the files its arrays view.
WideSum sumOfPair(const MatrixPair& pair) {
  const auto sumOf = [&] {
    return pair.test.wide ? sumOfMatrices16(pair.test, pair.ref)
                          : WideSum{sumOfMatrices(pair.test.info, pair.ref.info)};
  };
  const WideSum sum = sumOf();
  const Extent extents[] = {extentOf(pair.test.info), extentOf(pair.ref.info)};
  const Extent* const files[] = {&extents[0], &extents[1]};
  const int blamed = second_look::fileToBlame(
      files, [](const Extent& e) { return changeOfMappedFiles(e.begin, e.length); },
      [](const Extent& e) { restampMappedFiles(e.begin, e.length); },
      [&] { return sumOf() == sum ? second_look::kSame : second_look::kDiffers; });
  if (blamed != second_look::kStands) {
    raiseError(pgmError(pgm_messages::kCouldNotReadSamples, py::none()));
  }
  return sum;
}

py::array readPGM(const py::object& path, bool copy) {
  std::unique_ptr<PGM> image = readRecord(path, copy);
  const py::ssize_t width = image->width;
  const py::ssize_t height = image->height;
  auto* data = const_cast<std::uint8_t*>(image->samples.get());
  // The array owns the record, and with it the mapping.
  py::capsule owner(image.release(), [](void* p) { delete static_cast<PGM*>(p); });
  py::array array(py::dtype::of<std::uint8_t>(), {height, width}, {width, py::ssize_t{1}}, data,
                  owner);
  array.attr("flags").attr("writeable") = false;
  return array;
}

// What psnr(test, ref) would return for a pair, or the exception it would raise, unraised; with
// `sums`, a scored pair's value with its exact sum and sample count.
py::object resultOf(const PairResult& result, const py::object& test, const py::object& ref,
                    bool sums) {
  if (result.error == nullptr) {
    if (sums) {
      return py::make_tuple(result.psnr, result.sse, result.samples);
    }
    return py::float_(result.psnr);
  }
  if (result.culprit == Culprit::sizes) {
    return py::module_::import("builtins")
        .attr("ValueError")(sizesDifferText(result.testHeight, result.testWidth, result.refHeight,
                                            result.refWidth));
  }
  return readError(result.error, result.openErrno,
                   result.culprit == Culprit::reference ? ref : test);
}

double psnrOf(const py::object& test, const py::object& ref, const py::object& peak) {
  if (isPath(test) != isPath(ref)) {
    throw py::type_error("test and ref must both be paths or both be arrays");
  }
  if (isPath(test)) {
    if (!peak.is_none()) {
      throw py::type_error("psnr: peak is for arrays: a PGM file's samples have the peak 255");
    }
    // As on the command line: a failing test file ends the call before ref is opened.
    const std::string testPath = pathArgument(test);
    const std::string refPath = pathArgument(ref);
    for (;;) {
      KeptRecords records;
      PairResult result;
      guardMappedFiles();
      {
        py::gil_scoped_release release;
        result = scorePair(testPath.c_str(), refPath.c_str(), PGMReading::mapRegularFiles, records);
      }
      if (result.error == nullptr) {
        return result.psnr;
      }
      // An open that a signal interrupted is made again once the handlers have run, as Python's
      // own open() does; what a handler raises is raised.
      if (!openInterrupted(result)) {
        raiseError(resultOf(result, test, ref, false));
      }
      if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
      }
    }
  }
  for (const py::handle& object : {test, ref}) {
    if (!PyObject_CheckBuffer(object.ptr())) {
      throw notAPathOrArray(object);
    }
  }
  // As psnr-video's --peak; a uint8 array's is 255 unless given.
  const std::uint32_t given = peak.is_none() ? 0 : peakArgument(peak);
  const MatrixPair pair = matrixPair(test, ref);
  if (pair.test.wide && given == 0) {
    throw py::type_error(
        "psnr: peak is required for uint16 arrays (peak=1023 for 10-bit samples, 65535 for "
        "16-bit): the dtype does not tell their depth");
  }
  if (pair.count == 0) {
    throw py::value_error("the images hold no samples");
  }
  return psnrOfSum(sumOfPair(pair), WideSum{pair.count}, given != 0 ? given : 255);
}

// scorePairs asks this, on the calling thread, when a signal interrupted the open of one of its
// pairs: the handlers run, and the batch goes on unless one raised (which is left set).
bool runSignalHandlers(void*) {
  const py::gil_scoped_acquire acquire;
  return PyErr_CheckSignals() == 0;
}

// Every pair scored as psnr() scores it, up to `jobs` at once with the GIL released throughout;
// a failed pair's place holds its exception, and the others are still scored.
py::list psnrMany(const py::object& pairs, const py::object& jobs, const py::object& sums) {
  const unsigned threads = jobsArgument(jobs);
  const bool withSums = flagArgument(sums, "psnr_many", "sums");
  const std::string iterable = "psnr_many: pairs must be an iterable of (test, ref) pairs, got ";
  if (py::isinstance<py::str>(pairs) || py::isinstance<py::bytes>(pairs) ||
      !py::isinstance<py::iterable>(pairs)) {
    throw py::type_error(iterable + typeName(pairs));
  }
  std::vector<py::object> names;
  std::vector<std::pair<std::string, std::string>> paths;
  for (const py::handle& pair : pairs) {
    // A string is a sequence too, but "ab" is no pair of files "a" and "b"; nor is a set, whose
    // order is its own, or an iterator, which a second look would find empty.
    if (py::isinstance<py::str>(pair) || py::isinstance<py::bytes>(pair) ||
        !PySequence_Check(pair.ptr())) {
      throw py::type_error("psnr_many: expected (test, ref) pairs, got " + typeName(pair));
    }
    const py::tuple both = py::tuple(py::reinterpret_borrow<py::object>(pair));
    if (both.size() != 2) {
      throw py::value_error("psnr_many: each pair must hold a test and a ref path, got " +
                            std::to_string(both.size()) + " items");
    }
    for (const py::handle& path : both) {
      if (!isPath(path)) {
        throw py::type_error("psnr_many: expected paths (str, bytes or os.PathLike), got " +
                             typeName(path));
      }
    }
    paths.emplace_back(pathArgument(both[0]), pathArgument(both[1]));
    names.emplace_back(both[0]);
    names.emplace_back(both[1]);
  }
  std::vector<PairResult> results(paths.size());
  guardMappedFiles();
  bool finished = false;
  {
    py::gil_scoped_release release;
    finished = scorePairs(paths, results, threads, runSignalHandlers).finished;
  }
  if (!finished) {
    throw py::error_already_set();  // what a signal handler raised
  }
  py::list values(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    values[i] = resultOf(results[i], names[2 * i], names[2 * i + 1], withSums);
  }
  return values;
}

}  // namespace

PYBIND11_MODULE(psnr, module) {
  module.doc() =
      "PSNR of 8-bit grayscale images, with the psnr tool's strict PGM reader and exact sum.\n\n"
      "read_pgm(path) reads a binary P5 file with MaxVal 255 into a read-only array;\n"
      "psnr(test, ref) gives the PSNR in dB of two files or two arrays (uint8, or uint16 with\n"
      "peak=...); sum_squared_differences gives the exact integer sum; psnr_video scores\n"
      "sequences as psnr-video does. A file that cannot be opened, or is a directory, raises the\n"
      "matching OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...) with errno,\n"
      "strerror and filename; a file the reader refuses raises PGMError, a ValueError whose\n"
      ".message is the tool's message, whose .filename names the file and whose str() is both.\n\n"
      "Arrays read from a regular file view the file in place. If another process cuts the\n"
      "file short while such an array lives, its lost samples read as 0 instead of ending the\n"
      "interpreter, and psnr() and sum_squared_differences() raise PGMError ('Could not read\n"
      "all samples') for it. read_pgm(path, copy=True) holds a copy instead.";

  const py::object valueError = py::module_::import("builtins").attr("ValueError");
  const py::object pgmErrorType =
      py::module_::import("builtins")
          .attr("type")(
              "PGMError", py::make_tuple(valueError),
              py::dict(py::arg("__module__") = module.attr("__name__"),
                       py::arg("filename") = py::none(),
                       py::arg("__doc__") = "A file that the reader refuses. .message is the "
                                            "reader's message, for example 'PGM::readPGM: Wrong "
                                            "magic number'; .filename is the file's path as "
                                            "given (str or bytes), None for an array; str() is "
                                            "both, as OSError gives them."));
  // .message is the reader's message alone, whatever str() adds to it.
  pgmErrorType.attr("message") =
      py::module_::import("builtins")
          .attr("property")(py::cpp_function(
              [](const py::object& self) {
                const py::tuple args = self.attr("args");
                return py::object(args[0]);
              },
              py::doc("The reader's message, without the file's name.")));
  // str() names the file as OSError's does: "message: 'path'", the message alone for an array.
  pgmErrorType.attr("__str__") = py::cpp_function(
      [valueError](const py::object& self) {
        const py::tuple args = self.attr("args");
        const py::object filename = self.attr("filename");
        if (args.size() != 1 || filename.is_none()) {
          return py::str(valueError.attr("__str__")(self));
        }
        return py::str("{}: {!r}").format(args[0], filename);
      },
      py::is_method(pgmErrorType));
  module.attr("PGMError") = pgmErrorType;
  pgmErrorHandle = pgmErrorType.inc_ref();
  numpyBoolHandle = py::object(py::module_::import("numpy").attr("bool_")).release();

  module.def(
      "read_pgm",
      [](const py::object& path, const py::object& copy) {
        return readPGM(path, flagArgument(copy, "read_pgm", "copy"));
      },
      py::arg("path"), py::kw_only(), py::arg("copy") = false,
      "Reads a binary PGM file (P5, MaxVal 255) as strictly as the psnr tool does and\n"
      "returns a read-only uint8 array of shape (height, width). A regular file is viewed\n"
      "in place, without a copy, unless copy is true. path is a str, bytes or\n"
      "os.PathLike. Raises the matching OSError (FileNotFoundError, PermissionError,\n"
      "IsADirectoryError, ...) if the file cannot be opened or is a directory, and\n"
      "PGMError with the reader's message and the file's name if its contents are refused.");
  module.def(
      "psnr", &psnrOf, py::arg("test"), py::arg("ref"), py::kw_only(), py::arg("peak") = py::none(),
      "The PSNR in dB of test against ref: two paths, read as the command line reads them\n"
      "(test first; ref is not opened if test fails), or two 2-D arrays of one dtype, uint8 or\n"
      "uint16, and one shape. float('inf') for identical images. f'{value:.4f}' is what the\n"
      "command line prints. peak, for arrays only, is a whole number from 1 to 65535 as\n"
      "psnr-video's --peak: 255 by default for uint8; required for uint16, whose dtype does not\n"
      "tell the depth (1023 for 10-bit samples, as psnr-video's default 2^bits - 1). Raises\n"
      "OSError for a file that cannot be opened and PGMError for a refused file, as read_pgm\n"
      "does, ValueError for a size mismatch, and TypeError for a dtype mismatch or a missing\n"
      "peak.");
  module.def("psnr_many", &psnrMany, py::arg("pairs"), py::kw_only(), py::arg("jobs") = py::none(),
             py::arg("sums") = false,
             "The PSNR of each (test, ref) pair of paths, in the pairs' order, scored up to jobs\n"
             "pairs at once (1 to 1024; default: the CPUs this process may use) with the GIL\n"
             "released for the whole batch. Each value is what psnr(test, ref) returns; with\n"
             "sums=True, a tuple (psnr, sse, samples) of the value, the exact sum of squared\n"
             "differences and the sample count, which pool across pairs. Where psnr() would\n"
             "raise, the list holds the exception it would raise (OSError, PGMError or\n"
             "ValueError), unraised, and the other pairs are still scored. Raises TypeError or\n"
             "ValueError, before any pair is scored, for an item that is not a pair of paths\n"
             "and for a jobs or sums it does not take.");
  module.def(
      "sum_squared_differences",
      [](const py::object& a, const py::object& b) { return toInt(sumOfPair(matrixPair(a, b))); },
      py::arg("a"), py::arg("b"),
      "The exact sum of (a - b)**2 over two 2-D arrays of one dtype, uint8 or uint16, and one\n"
      "shape, as an int.");
  addVideoBinding(module);
  module.attr("__version__") = PSNR_VERSION;
  guardMappedFiles();
  keepGuardInFrontOfFaulthandler();
}
