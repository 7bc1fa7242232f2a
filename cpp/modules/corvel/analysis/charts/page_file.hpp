// A chart page file written whole or not at all. The page goes into a new
// file beside its target (same folder, so the rename below stays on one file
// system), which is renamed over the target once it is complete: a full
// disk, a file-size limit or an interrupted write leaves the target as it was
// (absent, or the previous page intact) and removes the new file. A failure
// of the file system is raised as OSError of the same errno (and subclass)
// naming the target, the original error as its cause.
#pragma once

#include "interop/messages.hpp"
#include "interop/pyobjects.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <utility>

namespace corvel::charts {

namespace py = pybind11;

namespace detail {

// The numbers that make the names of this module's new files distinct.
inline std::atomic<uint64_t>& page_file_counter() {
  static std::atomic<uint64_t> counter{0};
  return counter;
}

// Creates an empty file beside `target`, named ".<name>.<pid>-<n>.tmp" (a
// hidden name, so a listing of the folder shows only finished pages), with
// the permissions a new file gets from the umask, and returns its path. A
// name already taken (a file left by a process killed mid-write, or another
// chart module of this process) is skipped.
inline py::object new_file_beside(const py::module_& os, const py::object& target) {
  py::object path = os.attr("path");
  py::object folder = path.attr("dirname")(target);
  py::object name = path.attr("basename")(target);
  const py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
  for (int attempt = 0;; ++attempt) {
    py::object file =
        path.attr("join")(folder, interop::format(".{}.{}-{}.tmp", name, os.attr("getpid")(),
                                                  page_file_counter().fetch_add(1)));
    try {
      os.attr("close")(os.attr("open")(file, flags, 0666));
      return file;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
    }
  }
}

// An existing page's permissions stay those of the page it replaces.
inline void keep_mode(const py::module_& os, const py::object& target, const py::object& file) {
  if (!interop::truthy(os.attr("path").attr("isfile")(target))) return;
  py::object mode =
      py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
  os.attr("chmod")(file, mode);
}

inline void remove_quietly(const py::module_& os, const py::object& file) {
  try {
    os.attr("unlink")(file);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
  }
}

// Raises OSError(errno, strerror, <target's absolute path>) from `error`: the
// errno keeps its subclass (PermissionError, FileNotFoundError, ...).
[[noreturn]] inline void raise_naming(const py::module_& os, py::error_already_set& error,
                                      const py::object& target) {
  py::object original = error.value();
  py::object errno_value = py::getattr(original, "errno", py::none());
  py::object strerror = py::getattr(original, "strerror", py::none());
  py::object where = os.attr("path").attr("abspath")(target);
  py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
  py::object raised =
      errno_value.is_none()
          ? os_error(interop::format("could not write the chart page {!r}: {}", where, original))
          : os_error(errno_value, strerror.is_none() ? py::str(original) : strerror, where);
  PyException_SetCause(raised.ptr(), original.inc_ref().ptr());
  PyException_SetContext(raised.ptr(), original.inc_ref().ptr());
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
  throw py::error_already_set();
}

}  // namespace detail

// Calls `write(file)` with the path of a new empty file beside `target`, then
// renames that file over `target`. On any failure the new file is removed;
// an OSError is raised again naming `target` (detail::raise_naming), any
// other error goes through as it is.
template <typename Write>
void write_whole(const py::object& target_path, Write&& write) {
  py::module_ os = py::module_::import("os");
  py::object target = os.attr("fspath")(target_path);
  py::object file;
  try {
    file = detail::new_file_beside(os, target);
    std::forward<Write>(write)(file);
    detail::keep_mode(os, target, file);
    os.attr("replace")(file, target);
  } catch (py::error_already_set& e) {
    if (file) detail::remove_quietly(os, file);
    if (e.matches(PyExc_OSError)) detail::raise_naming(os, e, target);
    throw;
  } catch (...) {
    if (file) detail::remove_quietly(os, file);
    throw;
  }
}

}  // namespace corvel::charts
