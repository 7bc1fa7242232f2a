#include "variants.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "docs.hpp"
#include "interop/interop.hpp"
#include "kernels/analysis/binning.hpp"
#include "kernels/analysis/bins.hpp"
#include "kernels/analysis/quantile_returns.hpp"
#include "kernels/analysis/strided.hpp"
#include "kernels/analysis/turnover.hpp"
#include "kernels/analysis/winsorize.hpp"
#include "kernels/common/memory.hpp"

namespace corvel::analysis_lib {

namespace ka = corvel::kernels::analysis;
using corvel::interop::format;
using corvel::interop::Matrix;
using corvel::interop::new_matrix;
using corvel::interop::Order;
using corvel::interop::raise;
using corvel::interop::read_matrix;
using corvel::kernels::MutableView2D;
using corvel::kernels::View2D;

namespace {

// ------------------------------------------------------------------ results

// A result laid out as the input is: row-major when its rows are near.
template <typename T>
Order order_near(const View2D<T>& in) {
  return in.rows_are_near() ? Order::kC : Order::kFortran;
}

// A writable view of a result made here (or by numpy.full_like for one).
template <typename T>
MutableView2D<T> mutable_view(py::array& arr) {
  MutableView2D<T> v;
  if (!corvel::interop::writable_view<T>(arr, v)) {
    throw py::type_error("the result is not a writable array of the kernel's element type");
  }
  return v;
}

// q * rows elements, refusing a size that does not fit in 64 bits.
int64_t flat_size(int64_t q, int64_t rows, const char* kernel) {
  int64_t size = 0;
  if (__builtin_mul_overflow(q, rows, &size)) {
    fail_argument(kernel, "q", format("is too large for {} rows", rows));
  }
  return size;
}

// Every value used as a bin must index one of q slots.
void require_bins(const ka::BinCheck& check, const char* kernel, const char* name, int32_t q,
                  const char* q_name) {
  if (check.ok) return;
  fail_argument(kernel, name,
                format("holds {!r} at row {}, column {}: bins must lie in 0..{} ({}={})",
                       check.value, check.row, check.col, static_cast<int64_t>(q) - 1, q_name, q));
}

// What a kernel reports when a bin it uses is no longer one that was checked
// before it started: another thread wrote the array while the kernel ran.
void require_unchanged(const ka::BinCheck& fault, const char* kernel, const char* name) {
  if (fault.ok) return;
  fail_argument(kernel, name,
                format("changed while the kernel read it: row {}, column {} now holds {!r}, "
                       "not one of the bins checked before",
                       fault.row, fault.col, fault.value));
}

// Whether `need` bytes fit in half of the memory the process may use: the
// system may grant a larger request and then kill the process when the pages
// are filled.  `limit` receives that memory (0 when not read).
bool fits_in_memory(double need, uint64_t& limit) {
  limit = 0;
  // Reading the limits costs tens of microseconds (proc and cgroup files):
  // a request every machine can grant is let through without them.
  if (need <= 64.0 * 1024.0 * 1024.0) return true;
  limit = corvel::kernels::memory_limit();
  return need <= static_cast<double>(limit / 2);
}

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Refuses a call whose result (q x rows elements of T) and work memory would
// take more than half of the memory the process may use.  Called with no
// work memory as soon as q and the row count are known, before the bins are
// read (a refusal must not wait for a scan of a huge input), and again with
// the work memory the bins call for.
template <typename T>
void require_memory(const char* kernel, int32_t q, int64_t rows, double work_bytes) {
  const double need = static_cast<double>(q) * static_cast<double>(rows) * sizeof(T) + work_bytes;
  uint64_t limit = 0;
  if (fits_in_memory(need, limit)) return;
  raise(PyExc_MemoryError,
        format("{}() argument 'q' = {} asks for {:.1f} GiB (a result of q x rows = {} x {} "
               "values of {} bytes{}), more than half of the {:.1f} GiB this process may use",
               kernel, q, need / kGiB, q, rows, sizeof(T),
               work_bytes > 0 ? ", and work memory" : "", static_cast<double>(limit) / kGiB));
}

// The same for a result of rows x cols elements of T (bin_weight), checked
// before the bins are read.
template <typename T>
void require_matrix_memory(const char* kernel, const char* name, int64_t rows, int64_t cols) {
  const double need = static_cast<double>(rows) * static_cast<double>(cols) * sizeof(T);
  uint64_t limit = 0;
  if (fits_in_memory(need, limit)) return;
  raise(
      PyExc_MemoryError,
      format("{}() asks for {:.1f} GiB (a result the shape of '{}', rows x cols = {} x {} "
             "values of {} bytes), more than half of the {:.1f} GiB this process may use",
             kernel, need / kGiB, name, rows, cols, sizeof(T), static_cast<double>(limit) / kGiB));
}

// ------------------------------------------------------------ bin_ranked_2d

const Signature kBinRankedSig{"bin_ranked_2d", {{"ranked_arr"}, {"q"}}};

template <typename T>
py::object bin_ranked_2d(const py::args& args, const py::kwargs& kwargs) {
  const char* kernel = kBinRankedSig.kernel;
  const std::vector<py::object> a = bind_arguments(kBinRankedSig, args, kwargs);
  const int32_t q = as_int32(a[1], kernel, "q");
  const Matrix<T> ranked = read_matrix<T>(a[0], ndarray_arg("ranked_arr"));
  require_at_least_one(q, kernel, "q");
  // Made like the input: same shape, type, memory order and array subclass.
  py::object made = py::module_::import("numpy").attr("full_like")(
      a[0], std::numeric_limits<double>::quiet_NaN());
  if (!py::isinstance<py::array>(made)) {
    throw py::type_error("numpy.full_like did not return an array");
  }
  auto result = py::reinterpret_borrow<py::array>(made);
  MutableView2D<T> out;
  if (result.ndim() != 2 || result.shape(0) != ranked.nrows || result.shape(1) != ranked.ncols ||
      !corvel::interop::writable_view<T>(result, out)) {
    throw py::type_error("numpy.full_like did not return a writable array like 'ranked_arr'");
  }
  {
    py::gil_scoped_release release;
    ka::bin_ranked_rows<T>(ranked, q, out);
  }
  return made;
}

// -------------------------------------------------- calc_quantile_turnovers

const Signature kTurnoversSig{"calc_quantile_turnovers", {{"bins_arr"}, {"q"}, {"period"}}};

template <typename T>
py::object calc_quantile_turnovers(const py::args& args, const py::kwargs& kwargs) {
  const char* kernel = kTurnoversSig.kernel;
  const std::vector<py::object> a = bind_arguments(kTurnoversSig, args, kwargs);
  const int32_t q = as_int32(a[1], kernel, "q");
  const int32_t period = as_int32(a[2], kernel, "period");
  const Matrix<T> bins = read_matrix<T>(a[0], ndarray_arg("bins_arr"));
  require_at_least_one(q, kernel, "q");
  require_at_least_one(period, kernel, "period");
  const int64_t size = flat_size(q, bins.nrows, kernel);
  require_memory<T>(kernel, q, bins.nrows, 0.0);
  int64_t start = 0;
  ka::BinCheck check;
  {
    py::gil_scoped_release release;
    start = ka::turnover_start(bins);
    check = ka::check_bin_rows(bins, start + period, bins.nrows, q);
  }
  require_bins(check, kernel, "bins_arr", q, "q");
  // two counters per bin (per row and bin for column-major bins, at most 2^22)
  require_memory<T>(kernel, q, bins.nrows, 16.0 * static_cast<double>(check.used));
  py::array_t<T> res = corvel::interop::new_vector<T>(size);
  T* out = res.mutable_data();
  ka::BinCheck fault;
  {
    py::gil_scoped_release release;
    fault = ka::quantile_turnovers<T>(bins, q, period, start, check.used, out);
  }
  require_unchanged(fault, kernel, "bins_arr");
  return std::move(res);
}

// ---------------------------------------------------- calc_quantile_returns

const Signature kReturnsSig{"calc_quantile_returns",
                            {{"bins_arr"}, {"returns_arr"}, {"q"}, {"period"}}};

const Signature kWeightedReturnsSig{
    "calc_quantile_weighted_returns",
    {{"bins_arr"}, {"returns_arr"}, {"weight_arr"}, {"q"}, {"period"}}};

// Both calls: the arrays first (bins, returns and, when weighted, weights),
// then q and period; every check in the order the arguments come.
template <typename T>
py::object quantile_returns_call(const Signature& sig, bool weighted, const py::args& args,
                                 const py::kwargs& kwargs) {
  const char* kernel = sig.kernel;
  const std::vector<py::object> a = bind_arguments(sig, args, kwargs);
  const size_t n_arrays = weighted ? 3 : 2;
  const int32_t q = as_int32(a[n_arrays], kernel, "q");
  const int32_t period = as_int32(a[n_arrays + 1], kernel, "period");
  require_ndarray(a[0], "bins_arr");
  require_ndarray(a[1], "returns_arr");
  if (weighted) require_ndarray(a[2], "weight_arr");
  const Matrix<T> bins = read_matrix<T>(a[0], ndarray_arg("bins_arr"));
  const Matrix<T> values = read_matrix<T>(a[1], ndarray_arg("returns_arr"));
  Matrix<T> weight;
  if (weighted) weight = read_matrix<T>(a[2], ndarray_arg("weight_arr"));
  require_at_least_one(q, kernel, "q");
  require_at_least_one(period, kernel, "period");
  require_covers(values, "returns_arr", bins, "bins_arr", kernel);
  if (weighted) require_covers(weight, "weight_arr", bins, "bins_arr", kernel);
  const int64_t size = flat_size(q, bins.nrows, kernel);
  require_memory<T>(kernel, q, bins.nrows, 0.0);
  ka::BinCheck check;
  {
    py::gil_scoped_release release;
    check = ka::check_bin_rows(bins, 1, bins.nrows, q);
  }
  require_bins(check, kernel, "bins_arr", q, "q");
  // three (rows x used) tables: relative values, and two counts
  require_memory<T>(kernel, q, bins.nrows,
                    static_cast<double>(bins.nrows) * static_cast<double>(check.used) *
                        (sizeof(T) + 2 * sizeof(int64_t)));
  py::array_t<T> res = corvel::interop::new_vector<T>(size);
  T* out = res.mutable_data();
  ka::BinCheck fault;
  {
    py::gil_scoped_release release;
    fault = ka::quantile_returns<T>(bins, values, weighted ? &weight.view() : nullptr, q, period,
                                    check.used, out);
  }
  require_unchanged(fault, kernel, "bins_arr");
  return std::move(res);
}

template <typename T>
py::object calc_quantile_returns(const py::args& args, const py::kwargs& kwargs) {
  return quantile_returns_call<T>(kReturnsSig, false, args, kwargs);
}

// ------------------------------------------- calc_quantile_weighted_returns

template <typename T>
py::object calc_quantile_weighted_returns(const py::args& args, const py::kwargs& kwargs) {
  return quantile_returns_call<T>(kWeightedReturnsSig, true, args, kwargs);
}

// --------------------------------------------------------------- bin_weight

const Signature kBinWeightSig{"bin_weight", {{"weight_arr"}, {"bins_arr"}, {"quantile"}}};

template <typename T>
py::object bin_weight(const py::args& args, const py::kwargs& kwargs) {
  const char* kernel = kBinWeightSig.kernel;
  const std::vector<py::object> a = bind_arguments(kBinWeightSig, args, kwargs);
  const int32_t quantile = as_int32(a[2], kernel, "quantile");
  require_ndarray(a[0], "weight_arr");
  require_ndarray(a[1], "bins_arr");
  const Matrix<T> weight = read_matrix<T>(a[0], ndarray_arg("weight_arr"));
  const Matrix<T> bins = read_matrix<T>(a[1], ndarray_arg("bins_arr"));
  require_at_least_one(quantile, kernel, "quantile");
  require_covers(weight, "weight_arr", bins, "bins_arr", kernel);
  require_matrix_memory<T>(kernel, "bins_arr", bins.nrows, bins.ncols);
  ka::BinCheck check;
  {
    py::gil_scoped_release release;
    check = ka::check_weighted_bins(weight, bins, quantile);
  }
  require_bins(check, kernel, "bins_arr", quantile, "quantile");
  py::array result = new_matrix<T>(bins.nrows, bins.ncols, order_near(bins));
  const MutableView2D<T> out = mutable_view<T>(result);
  ka::BinCheck fault;
  {
    py::gil_scoped_release release;
    fault = ka::bin_weight_rows<T>(weight, bins, check.used, out);
  }
  require_unchanged(fault, kernel, "bins_arr");
  return result;
}

// ------------------------------------------------------------ winsorize_mad

const Signature kWinsorizeMadSig{"winsorize_mad", {{"arr"}, {"n", true, 4.449}}};

template <typename T>
py::object winsorize_mad(const py::args& args, const py::kwargs& kwargs) {
  const std::vector<py::object> a = bind_arguments(kWinsorizeMadSig, args, kwargs);
  const Matrix<T> in = read_matrix<T>(a[0], buffer_arg());
  const double n = as_double(a[1]);
  // The result follows the input's layout, so a frame's column-major values
  // give a column-major result.
  py::array result = new_matrix<T>(in.nrows, in.ncols, order_near(in));
  const MutableView2D<T> out = mutable_view<T>(result);
  std::vector<double> scratch(static_cast<size_t>(in.ncols));
  {
    py::gil_scoped_release release;
    ka::winsorize_mad_rows<T>(in, n, out, scratch.data());
  }
  return result;
}

}  // namespace

const std::vector<KernelEntry>& kernel_entries() {
  static const std::vector<KernelEntry> entries{
      {&kBinRankedSig, &bin_ranked_2d<double>, &bin_ranked_2d<float>, docs::kBinRanked2d,
       "(ranked_arr, q)"},
      {&kTurnoversSig, &calc_quantile_turnovers<double>, &calc_quantile_turnovers<float>,
       docs::kCalcQuantileTurnovers, "(bins_arr, q, period)"},
      {&kReturnsSig, &calc_quantile_returns<double>, &calc_quantile_returns<float>,
       docs::kCalcQuantileReturns, "(bins_arr, returns_arr, q, period)"},
      {&kBinWeightSig, &bin_weight<double>, &bin_weight<float>, docs::kBinWeight,
       "(weight_arr, bins_arr, quantile)"},
      {&kWeightedReturnsSig, &calc_quantile_weighted_returns<double>,
       &calc_quantile_weighted_returns<float>, docs::kCalcQuantileWeightedReturns,
       "(bins_arr, returns_arr, weight_arr, q, period)"},
      {&kWinsorizeMadSig, &winsorize_mad<double>, &winsorize_mad<float>, docs::kWinsorizeMad,
       "(arr, n=4.449)"},
  };
  return entries;
}

}  // namespace corvel::analysis_lib
