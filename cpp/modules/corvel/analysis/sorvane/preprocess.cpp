// Preprocessing steps: the base class, winsorising and standardising.
#include "docs.hpp"
#include "kernels/analysis/standardise.hpp"
#include "sorvane.hpp"

namespace corvel::sorvane {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

namespace {

// Stores the method only if it is found in the module's VALID_WINSORIZE_METHODS, which is read at
// call time; any other method raises ValueError and leaves self without a method attribute.
void winzorization_init(py::object self, py::object method) {
  py::object valid = global("VALID_WINSORIZE_METHODS");
  if (!contains(valid, method)) {
    raise_value_error("method: expect one of {}, got {}", valid, method);
  }
  self.attr("method") = method;
}

// Prefers a whole-frame function from BATCH_WINSORIZE_METHODS. Only when the method has no entry
// there does it apply the per-row function from WINSORIZE_METHODS with axis=1, so that function
// sees one date's cross-section at a time. The market argument is accepted but not read.
py::object winzorization_process(py::object self, py::object factor_data, py::object market) {
  factor_data = numeric_frame(factor_data, "factor_data");
  py::object method = self.attr("method");
  py::object batch;
  try {
    batch = global("BATCH_WINSORIZE_METHODS")[method];
  } catch (py::error_already_set& e) {
    // Only a missing key selects the per-row fallback. Any other Python error from the lookup
    // propagates unchanged.
    if (!e.matches(PyExc_KeyError)) throw;
    py::object per_row = global("WINSORIZE_METHODS")[method];
    return factor_data.attr("apply")(per_row, py::arg("axis") = 1);
  }
  return batch(factor_data);
}

// The rows of v standardised into `arr` (a new array of v's float type).
template <typename T>
py::array_t<T> standardised(const FloatMatrix& v, py::array_t<T> arr) {
  T* dst = arr.mutable_data();
  auto view = v.view<T>();
  {
    // The kernel writes straight into arr's buffer with the GIL released. Both buffers stay
    // referenced, by v and arr, until it returns.
    py::gil_scoped_release release;
    ka::standardise_rows(view, dst);
  }
  return arr;
}

// Reads the values as floats, keeping float32 as float32. Each row, one date, is standardised into
// a new matrix, and the result is a new frame on the input's index and columns. The input frame is
// left as it is.
py::object normalization_process(py::object self, py::object factor_data, py::object market) {
  factor_data = numeric_frame(factor_data, "factor_data");
  FloatMatrix v = frame_floats(factor_data, true, "factor values");
  py::object out;
  // The output type has to match the type that view<T> reinterprets v's data as, so it follows
  // v.is32.
  if (v.is32) {
    out = standardised(v, new_matrix<float>(v.nrows, v.ncols));
  } else {
    out = standardised(v, new_matrix<double>(v.nrows, v.ncols));
  }
  return make_frame(out, factor_data.attr("index"), factor_data.attr("columns"));
}

}  // namespace

void define_preprocessors(py::module_& m) {
  py::object base =
      ClassBuilder(m, "FactorPreprocessor", builtin_object(), docs::kFactorPreprocessor)
          .def(
              "process",
              [](py::object, py::object, py::object) -> py::object {
                // The base process always raises. Winzorization and Normalization each register
                // their own process with the same signature and the same market default.
                raise(PyExc_NotImplementedError,
                      py::str("Need implement FactorPreprocessor.process"));
              },
              py::arg("self"), py::arg("factor_data"), py::arg("market") = "cn",
              docs::kPreprocessorProcess)
          .finish();

  ClassBuilder(m, "Winzorization", base)
      .def("__init__", &winzorization_init, py::arg("self"), py::arg("method") = "mad",
           docs::kWinzorizationInit)
      .def("process", &winzorization_process, py::arg("self"), py::arg("factor_data"),
           py::arg("market") = "cn", docs::kWinzorizationProcess)
      .finish();

  ClassBuilder(m, "Normalization", base, docs::kNormalization)
      .def("process", &normalization_process, py::arg("self"), py::arg("factor_data"),
           py::arg("market") = "cn", docs::kNormalizationProcess)
      .finish();
}

}  // namespace corvel::sorvane
