#pragma once
// What both halves of the module say alike: paths as the system takes them, the exceptions of a
// failed read, whole-number arguments and exact sums as Python ints.
#include <pybind11/pybind11.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "wideSum.h"

namespace module_support {

namespace py = pybind11;

// The module's PGMError and numpy.bool_, kept from import: PGMError is not found by name, since
// a module vendored under another name would look for a "psnr" that is not there.
inline py::handle pgmErrorHandle;
inline py::handle numpyBoolHandle;

inline std::string typeName(const py::handle& object) {
  return py::str(py::type::handle_of(object).attr("__name__"));
}

inline bool isPath(const py::handle& object) {
  return py::isinstance<py::str>(object) || py::isinstance<py::bytes>(object) ||
         py::hasattr(py::type::handle_of(object), "__fspath__");
}

inline py::object fspath(const py::handle& path) {
  return py::module_::import("os").attr("fspath")(path);
}

// A str, bytes or os.PathLike (isPath) as the bytes the file system takes.
inline std::string pathBytes(const py::handle& path) {
  std::string bytes = py::module_::import("os").attr("fsencode")(fspath(path)).cast<std::string>();
  // The system would read the path only up to the NUL: another file than the one named.
  if (bytes.find('\0') != std::string::npos) {
    throw py::value_error("embedded null byte");
  }
  return bytes;
}

// PGMError with the reader's message and the name of the file it refused (None for arrays).
inline py::object pgmError(const std::string& message, const py::object& filename) {
  py::object error = py::reinterpret_borrow<py::object>(pgmErrorHandle)(py::str(message));
  error.attr("filename") = filename;
  return error;
}

// The errno of the OSError a failed read gives, 0 when the file's contents are to blame: the
// open's own when it failed, EISDIR when it opened a directory (whose first read fails: Python's
// open() says so at once) and `mayBeDirectory`.
inline int failedOpenReason(bool couldNotOpen, int openErrno, bool mayBeDirectory,
                            const py::object& filename) {
  if (couldNotOpen) {
    return openErrno;
  }
  if (mayBeDirectory && py::module_::import("os.path").attr("isdir")(filename).cast<bool>()) {
    return EISDIR;
  }
  return 0;
}

// OSError picks the subclass of the errno, as it does when Python raises it.
inline py::object osError(int reason, const py::object& filename) {
  return py::module_::import("builtins")
      .attr("OSError")(reason, py::str(std::strerror(reason)), filename);
}

[[noreturn]] inline void raiseError(const py::object& error) {
  PyErr_SetObject(py::type::handle_of(error).ptr(), error.ptr());
  throw py::error_already_set();
}

// `value` as a whole number from 1 to `largest`: an int or a numpy integer. TypeError for a
// bool, float, str..., `notAnInt` and its type; ValueError out of range, `outOfRange` and it.
inline unsigned wholeNumber(const py::handle& value, long long largest, const std::string& notAnInt,
                            const std::string& outOfRange) {
  if (PyBool_Check(value.ptr()) || py::isinstance(value, numpyBoolHandle) ||
      !PyIndex_Check(value.ptr())) {
    throw py::type_error(notAnInt + typeName(value));
  }
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) {
    throw py::error_already_set();
  }
  int overflow = 0;
  const long long asked = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || asked < 1 || asked > largest) {
    throw py::value_error(outOfRange + std::string(py::str(number)));
  }
  return static_cast<unsigned>(asked);
}

// psnr_video's and psnr()'s arguments: "peak must be an int, got float".
inline unsigned namedNumber(const py::handle& value, const char* name, long long largest) {
  return wholeNumber(
      value, largest, std::string(name) + " must be an int, got ",
      std::string(name) + " must be from 1 to " + std::to_string(largest) + ", got ");
}

// A peak as psnr-video's --peak takes it.
inline std::uint32_t peakArgument(const py::handle& value) {
  return namedNumber(value, "peak", 65535);
}

// An exact sum as a Python int, past 2^64 too.
inline py::int_ toInt(const WideSum& sum) {
  const auto high = py::reinterpret_steal<py::object>(
      PyNumber_Lshift(py::int_(sum.high).ptr(), py::int_(64).ptr()));
  if (!high) {
    throw py::error_already_set();
  }
  auto value = py::reinterpret_steal<py::int_>(PyNumber_Or(high.ptr(), py::int_(sum.low).ptr()));
  if (!value) {
    throw py::error_already_set();
  }
  return value;
}

}  // namespace module_support
