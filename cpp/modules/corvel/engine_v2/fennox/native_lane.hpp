// What the parts of the native lane share:
//   native_lane.cpp      when the lane applies, the traded days and threads of
//                        a call, and the run of the per-instrument loop
//   native_compiler.cpp  a factor's expression compiled into a program
//   python_host.cpp      the program's Python nodes (callables, constants and
//                        the objects they return)
//   served_sources.cpp   the served frames and fixed values as the program's
//                        sources
#pragma once

#include "fennox.hpp"
#include "kernels/engine/program.hpp"

#include <cstdint>
#include <vector>

namespace corvel::fennox::lane {

namespace eng = corvel::kernels::engine;

// numpy.<name>
py::object numpy_type(const char* name);

// The lane's tag of numpy's element type (kind and item size): float64,
// int64 or bool; false for any other.
bool dtype_tag(char kind, int64_t itemsize, eng::DType& t);

// ---- python_host.cpp

// Runs the program's Python nodes: their callables, constants and the Python
// objects they return, by node index.
class PyHost : public eng::Host {
 public:
  std::vector<py::object> funcs;
  std::vector<py::object> consts;
  std::vector<py::object> objects;

  void call(int32_t node, const eng::Value* const* args, int n, eng::Value& out) override;

  // A value as the Python lane holds it: a numpy array of its dtype for a
  // series, else the constant or object it stands for.
  py::object to_py(const eng::Value& v);

  // A call's result into `out`: a series when it is a plain 1-D float64,
  // int64 or bool array, else an object kept in `objects`.
  void from_py(py::object r, eng::Value& out);

 private:
  py::object ndarray_ = numpy_type("ndarray");
};

// ---- native_compiler.cpp

// Compiles `expr` into `prog` (numpy's loops attached, the nodes planned),
// with the callables and constants of its nodes in `host` and the served
// nodes it reads, one per source, in `source_nodes`; false for what the
// native lane leaves to the Python lane.
bool compile_program(const py::object& expr, eng::Program& prog, PyHost& host,
                     std::vector<py::object>& source_nodes);

// ---- served_sources.cpp

// A frame with one row per context date and columns of one numeric dtype as
// a Source for `ids`; `keep` holds the buffer alive.
bool frame_source(const py::object& value, const py::list& ids, int64_t ndays, eng::Source& src,
                  std::vector<py::object>& keep);

// A fixed node's value (a 1-D array or series of one value per date) as a
// Source that serves every instrument the same column.
bool fixed_source(const py::object& value, const py::object& ids, int64_t ndays, eng::Source& src,
                  std::vector<py::object>& keep);

}  // namespace corvel::fennox::lane
