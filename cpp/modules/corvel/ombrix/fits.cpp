// Per-date fits: regression residuals and the symmetric orthogonalisation,
// over kernels/cross_section/linalg.hpp.
#include "kernels/cross_section/linalg.hpp"
#include "ombrix.hpp"

#include <limits>
#include <vector>

namespace corvel::ombrix {

using namespace corvel::interop;

// Residuals of Y on the X frames, date by date. Each row of Y and the matching rows of the X
// frames go to the regression row kernel, which writes that date's residuals into a new frame with
// Y's index and columns.
py::object regression_frame(py::object Y, py::args X, py::object add_const) {
  const bool with_const = truthy(add_const);
  // With no X and no constant there is nothing to regress on, so the call fails the way numpy's
  // concatenate of nothing does.
  if (X.size() == 0 && !with_const) {
    raise(PyExc_ValueError, py::str("need at least one array to concatenate"));
  }
  std::vector<FrameView> frames;
  frames.push_back(values_of(Y, "Y"));
  const int64_t nrows = frames[0].nrows, ncols = frames[0].ncols;
  for (py::handle x : X) {
    FrameView fv = values_of(x, "X");
    // An X with fewer rows than Y raises IndexError. An X with more rows is cut to Y's row count
    // below, so only its leading rows are read.
    if (fv.nrows < nrows) {
      raise(PyExc_IndexError,
            format("index {} is out of bounds for axis 0 with size {}", fv.nrows, fv.nrows));
    }
    // Column counts must match exactly. Nothing is broadcast, not even an X with a single column.
    if (fv.ncols != ncols) {
      raise_value_error("operands could not be broadcast together with shapes ({},) ({},)", ncols,
                        fv.ncols);
    }
    fv.nrows = nrows;
    frames.push_back(std::move(fv));
  }
  // views[0] is Y and views[1..] are the X frames in argument order. The kernel takes nx from
  // X.size(), so the two must stay aligned.
  std::vector<kc::MatrixView> views;
  for (auto& f : frames) views.push_back(f.view());
  auto out = new_result_matrix(nrows, ncols);
  double* dst = out.mutable_data();
  kc::RegressionRow row;
  row.nx = static_cast<int64_t>(X.size());
  row.add_const = with_const;
  {
    py::gil_scoped_release release;
    // The worker is a copy of row. Inside, only the raw views and dst are touched, which is why
    // the GIL can be released around it.
    kc::for_each_row<double>(views, dst, [&]() { return row; });
  }
  return frame_like(out, Y);
}

// Unlike regression_frame, this demands at least one X even with a constant. The node's function
// is regression with add_const bound by functools.partial. Its sub-factors are Y and then X in
// order, so execute passes frames in the order regression_frame expects.
py::object regression_factor(py::object Y, py::args X, py::object add_const) {
  if (X.size() == 0) raise(PyExc_ValueError, py::str("CS_REGRESSION: at least one X required"));
  py::object partial = py::module_::import("functools").attr("partial");
  py::dict kw;
  kw["add_const"] = add_const;
  py::object wrapper = call_with(partial, py::make_tuple(global("regression")), kw);
  py::tuple args(2 + X.size());
  args[0] = wrapper;
  args[1] = Y;
  for (size_t i = 0; i < X.size(); ++i) args[2 + i] = X[i];
  return call_with(global("CombinedOmbrixFactor"), args, py::none());
}

// ---------------------------------------------------------------------------
// symmetric orthogonalisation

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Names at most ten dates. For example, 13 dates show the first ten followed by ", ... (3 more)".
void warn_unusable_dates(const std::vector<py::object>& dates) {
  if (dates.empty()) return;
  py::list shown;
  const size_t limit = 10;
  for (size_t i = 0; i < dates.size() && i < limit; ++i) shown.append(py::str(dates[i]));
  py::str listed = py::str(", ").attr("join")(shown);
  if (dates.size() > limit) listed = format("{}, ... ({} more)", listed, dates.size() - limit);
  warn(
      format("symmetric_orth: the factors' moment matrix is singular or not finite on {} "
             "date(s), left missing: {}",
             dates.size(), listed));
}

[[noreturn]] void too_few_factors(size_t k) {
  py::object err = numpy().attr("linalg").attr("LinAlgError");
  raise(err, format("symmetric_orth needs at least two factors, got {}", k));
}

}  // namespace

// Z-scores each frame and aligns it to the first frame's index and columns. The symmetric-orth row
// kernel then runs over the k factors of each date into one frame under those labels. Dates the
// kernel flags are named in a single warning.
py::object symmetric_orth_frame(py::args dfs, py::kwargs kwargs) {
  // Any keyword is rejected, and the first one met is named in the error.
  if (kwargs.size() > 0) {
    for (auto item : kwargs) {
      raise_type_error(
          format("symmetric_orth() got an unexpected keyword argument '{}'", item.first));
    }
  }
  // No frames gives IndexError, as indexing an empty tuple would. A single frame passes this
  // check, has its labels read, and then fails in too_few_factors.
  if (dfs.size() == 0) raise(PyExc_IndexError, py::str("tuple index out of range"));
  py::object first = dfs[0];
  py::object index = first.attr("index");
  py::object columns = first.attr("columns");
  if (dfs.size() < 2) too_few_factors(dfs.size());

  py::object zscore = global("zscore");
  std::vector<py::object> zframes;
  std::vector<FrameView> views;
  for (py::handle df : dfs) {
    py::object z = zscore(df);
    const bool same = truthy(z.attr("index").attr("equals")(index)) &&
                      truthy(z.attr("columns").attr("equals")(columns));
    // Reindexing happens only when the labels differ, and labels absent from a z-scored frame
    // become NaN.
    if (!same) z = z.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);
    views.push_back(values_of(z, "factor values"));
    zframes.push_back(z);
  }
  const int64_t nrows = views[0].nrows, ncols = views[0].ncols;
  // Shapes are checked after reindexing, so this catches values that do not match the frame's own
  // labels.
  for (auto& v : views) {
    if (v.nrows != nrows || v.ncols != ncols) {
      raise_value_error("symmetric_orth: frames of different shapes");
    }
  }
  std::vector<kc::MatrixView> mv;
  for (auto& v : views) mv.push_back(v.view());
  auto out = new_result_matrix(nrows, ncols);
  double* dst = out.mutable_data();
  // One flag per date, set by the kernel for each date it cannot use. The flags are read only
  // after the GIL is held again.
  std::vector<char> bad(static_cast<size_t>(nrows), 0);
  kc::SymmetricOrthRow row;
  row.k = static_cast<int64_t>(mv.size());
  row.bad = bad.data();
  {
    py::gil_scoped_release release;
    kc::for_each_row<double>(mv, dst, [&]() { return row; });
  }
  std::vector<py::object> unusable;
  for (int64_t i = 0; i < nrows; ++i) {
    if (bad[i]) unusable.push_back(index[py::int_(i)]);
  }
  warn_unusable_dates(unusable);
  return make_frame(out, index, columns);
}

// One date's block: rows (date, instrument), one column per factor.
py::object symmetric_orth_block(py::object df) {
  // The instrument labels, left after the date level is dropped from the block's index.
  py::object instruments = df.attr("index").attr("droplevel")(0);
  FrameView fv = values_of(df, "block values");
  const int64_t n = fv.nrows, k = fv.ncols;
  // The block's columns become the kernel's factor rows of n cells each.
  std::vector<double> cols(static_cast<size_t>(n * k));
  // Transposes the block so each factor's cells are contiguous. For example, with n=3 and k=2,
  // cell (i, 1) goes to cols[3+i].
  for (int64_t c = 0; c < k; ++c) {
    for (int64_t i = 0; i < n; ++i) cols[c * n + i] = fv.at(i, c);
  }
  std::vector<const double*> rows(static_cast<size_t>(k));
  for (int64_t c = 0; c < k; ++c) rows[c] = cols.data() + c * n;
  auto result = py::array_t<double>(static_cast<py::ssize_t>(n));
  char bad = 0;
  kc::SymmetricOrthRow row;
  row.k = k;
  row.bad = &bad;
  // With no factor columns the kernel is not called and every instrument gets NaN. One column
  // still goes to the kernel.
  if (k >= 1) {
    row(0, rows.data(), n, result.mutable_data());
  } else {
    for (int64_t i = 0; i < n; ++i) result.mutable_data()[i] = kNaN;
  }
  if (bad) {
    py::object date = py::none();
    // The date is the first level of the first row's index. An empty block reports None.
    if (n > 0) date = df.attr("index")[py::int_(0)][py::int_(0)];
    warn_unusable_dates({date});
  }
  return pandas().attr("Series")(result, py::arg("index") = instruments);
}

// The signature requires at least two factors. The node binds the module's symmetric_orth frame
// function and passes X1, X2 and then X as its sub-factors.
py::object symmetric_orth_factor(py::object X1, py::object X2, py::args X) {
  py::tuple args(3 + X.size());
  args[0] = global("symmetric_orth");
  args[1] = X1;
  args[2] = X2;
  for (size_t i = 0; i < X.size(); ++i) args[3 + i] = X[i];
  return call_with(global("CombinedOmbrixFactor"), args, py::none());
}

}  // namespace corvel::ombrix
