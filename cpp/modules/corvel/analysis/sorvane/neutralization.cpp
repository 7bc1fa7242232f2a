// The neutralisation step: per-date regression residuals of the factor on
// style exposures, industry dummies, further factors and an optional
// constant.
//
// The regressors of all dates and instruments form a design cube
// (dates x instruments x regressors) that the step keeps in `X` and reuses
// for later frames on the same dates and instruments.  When that cube would
// take more memory than the module's `_CUBE_MEMORY_LIMIT` (bytes), the step
// keeps only what it needs to rebuild it (the industry codes and the user's
// frames), leaves `X` None, and builds the cube block of dates by block of
// dates inside `process`, asking the client for each block's style
// exposures.  The residuals are the same either way; only the memory and the
// number of client calls differ.
#include "docs.hpp"
#include "kernels/analysis/neutralise.hpp"
#include "sorvane.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvel::sorvane {

using namespace corvel::interop;
namespace ka = corvel::kernels::analysis;

namespace {

// process first asks _is_x_prepared whether the stored cube matches the frame's instruments and
// dates, and calls _prepare_X only when it does not. _prepare_X gathers the regressor sources into
// Pieces and estimates the cube's bytes. Under the limit, build_full stores the cube in X together
// with X_mask. Over it, the Pieces go into a Plan held by the capsule `_X_plan`, and
// regress_blocks later builds and regresses one block of dates at a time. X_index and
// X_order_book_ids are set on both paths, so a repeated call on the same frame reuses either form.
constexpr int64_t kRowMajorCells = 2500000;
// Style factor count assumed for the memory estimate when every client style factor is asked for
// (style_factors None), before any answer shows the real count.
constexpr int64_t kUnknownStyleCount = 32;

py::object np_float64() { return numpy().attr("float64"); }
py::object np_float32() { return numpy().attr("float32"); }

// ---------------------------------------------------------------------------
// construction

void neutralization_init(py::object self, py::object industry, py::object style_factors,
                         py::object other_factors, py::object add_const) {
  py::object valid = global("VALID_INDUSTRY_SOURCE");
  // industry may be None, a ready category frame (dates x instruments), or one of the names in
  // VALID_INDUSTRY_SOURCE.
  if (!industry.is_none() && !is_frame(industry) && !contains(valid, industry)) {
    raise_value_error("industry: expect one of {}, got {}", valid, industry);
  }
  if (industry.is_none() && style_factors.is_none() && other_factors.is_none()) {
    raise(PyExc_ValueError,
          py::str("Expect at least one of [industry, style_factors, other_factors] not None, "
                  "but get both None."));
  }
  self.attr("industry") = industry;
  self.attr("style_neutralize") = py::bool_(truthy(style_factors));
  const bool all =
      PyUnicode_Check(style_factors.ptr()) && compare(style_factors, py::str("all"), Py_EQ);
  // The string "all" is stored as None, which is passed on as factors=None when the client is
  // asked for exposures.
  self.attr("style_factors") = all ? py::none() : style_factors;
  self.attr("other_factors") = other_factors;
  // When add_const is None, a constant is added only when there is no industry; for example,
  // industry="sws" with add_const=None gives add_const 0.
  const bool with_const = add_const.is_none() ? industry.is_none() : truthy(add_const);
  self.attr("add_const") = py::int_(with_const ? 1 : 0);
  self.attr("X") = py::none();
  self.attr("X_mask") = py::none();
  self.attr("X_index") = py::none();
  self.attr("X_order_book_ids") = py::none();
}

bool is_x_prepared(py::object self, py::object order_book_ids, py::object index) {
  py::object stored_ids = self.attr("X_order_book_ids");
  py::object stored_index = self.attr("X_index");
  if (stored_ids.is_none() || stored_index.is_none()) return false;
  // Prepared only when the ids match the stored list in the same order and the dates match element
  // by element; the length check spares array_equal on frames that obviously differ.
  if (!compare(as_list(order_book_ids), stored_ids, Py_EQ)) return false;
  if (py::len(index) != py::len(stored_index)) return false;
  py::module_ np = numpy();
  return truthy(
      np.attr("array_equal")(np.attr("asarray")(index), np.attr("asarray")(stored_index)));
}

// ---------------------------------------------------------------------------
// the pieces of a cube

struct Pieces {
  int64_t nd = 0, ni = 0;
  bool is32 = false;
  std::vector<FloatMatrix> style;  // user frames, or the client's answer of a build
  bool style_client = false;       // style exposures come from the client
  // Used only for sizing until a client answer gives the real column count; known_regressors
  // leaves it out.
  int64_t style_guess = 0;         // expected number of client style factors
  py::array cat;                   // int64 industry codes (nd x ni), compact, or empty
  int64_t n_industries = 0;
  std::vector<FloatMatrix> others;
  int64_t add_const = 0;

  int64_t known_regressors() const {
    return static_cast<int64_t>(style.size()) + n_industries + static_cast<int64_t>(others.size()) +
           add_const;
  }
};

py::object reindexed(const py::object& frame, const py::object& index, const py::list& ids) {
  return frame.attr("reindex")(py::arg("index") = index, py::arg("columns") = ids);
}

// The style planes of a client answer, on the rows `index` and columns ids,
// in the order of `names` (a missing name gives a NaN plane).
std::vector<FloatMatrix> style_planes(py::object answer, const py::list& names,
                                      const py::object& index, const py::list& ids, bool daily) {
  // Reindexing the columns to `names` turns a factor absent from the answer into an all-NaN
  // column, so each name yields one plane.
  answer = answer.attr("reindex")(py::arg("columns") = names);
  py::object wide = answer.attr("unstack")("order_book_id");
  if (daily) {
    wide = wide.attr("reindex")(index);
  } else {
    // For a non-daily index, the exposures are looked up at each timestamp's midnight, and then
    // the original timestamps are put back so the rows line up with the factor frame.
    wide = wide.attr("reindex")(index.attr("normalize")());
    wide.attr("index") = index;
  }
  std::vector<FloatMatrix> planes;
  for (py::handle name : names) {
    // wide[name] is that factor's instruments-by-dates block; reindexing to `ids` gives NaN for
    // any instrument the client did not return.
    py::object plane = wide[name].attr("reindex")(py::arg("columns") = ids);
    planes.push_back(frame_floats(plane, false, "style exposures"));
  }
  return planes;
}

py::object category_of(py::object self, const py::object& industry, const py::object& market) {
  if (is_frame(industry)) return industry;
  return global("get_all_industry_category")(industry, market);
}

// The industry codes of a frame (dates x instruments) as a new row-major
// int64 array: whole numbers, NaN or a negative number for no industry.
py::array industry_codes(const py::object& cat) {
  py::module_ np = numpy();
  py::array values = np.attr("asarray")(cat.attr("to_numpy")());
  const char kind = values.dtype().kind();
  // Integer and boolean codes are copied as they are; anything else goes through float64 so that
  // each value can be checked.
  if (kind == 'i' || kind == 'u' || kind == 'b') {
    return np.attr("array")(values, py::arg("dtype") = np.attr("int64"), py::arg("order") = "C");
  }
  py::array floats;
  try {
    floats = np.attr("array")(values, py::arg("dtype") = np_float64(), py::arg("order") = "C");
  } catch (py::error_already_set&) {
    // Raised when the values cannot become float64 at all, such as names instead of codes.
    raise_value_error(
        "industry: expect integer industry codes (NaN or a negative code for none), got values "
        "of type {}",
        values.dtype());
  }
  py::array_t<int64_t> codes(floats.request().shape);
  const int64_t n = static_cast<int64_t>(floats.size());
  int64_t bad = -1;
  {
    const double* src = static_cast<const double*>(floats.data());
    int64_t* dst = codes.mutable_data();
    py::gil_scoped_release release;
    // Returns the position of the first value that is not a whole number, NaN or negative code, or
    // a negative number when all are valid; that position is used to name the bad value below.
    bad = ka::integer_codes(src, n, dst);
  }
  if (bad >= 0) {
    raise_value_error(
        "industry: expect integer industry codes (NaN or a negative code for none), got {!r}",
        py::float_(static_cast<const double*>(floats.data())[bad]));
  }
  return std::move(codes);
}

Pieces gather_pieces(py::object self, const py::list& ids, const py::object& index, bool is32,
                     const py::object& market) {
  Pieces p;
  p.nd = static_cast<int64_t>(py::len(index));
  p.ni = static_cast<int64_t>(py::len(ids));
  p.is32 = is32;
  if (truthy(self.attr("style_neutralize"))) {
    py::object sf = self.attr("style_factors");
    // The style factors count as user frames only when they are a non-empty list whose first item
    // is a frame; None, a single name or a list of names all go to the client.
    const bool user_frames = PyList_Check(sf.ptr()) && py::len(sf) > 0 &&
                             is_frame(py::reinterpret_borrow<py::list>(sf)[0]);
    if (user_frames) {
      for (py::handle f : sf) {
        p.style.push_back(frame_floats(reindexed(py::reinterpret_borrow<py::object>(f), index, ids),
                                       false, "style factors"));
      }
    } else {
      p.style_client = true;
      if (sf.is_none()) {
        p.style_guess = kUnknownStyleCount;
      } else if (PyUnicode_Check(sf.ptr())) {
        p.style_guess = 1;
      } else {
        p.style_guess = static_cast<int64_t>(py::len(sf));
      }
    }
  }
  py::object industry = self.attr("industry");
  if (!industry.is_none()) {
    py::object cat = category_of(self, industry, market);
    // Instruments missing from the category frame get -1, meaning no industry.
    cat = cat.attr("reindex")(py::arg("columns") = ids, py::arg("fill_value") = -1);
    // Each date takes the codes of the latest change date at or before it; for example, with
    // changes on 2020-01-02 and 2020-06-01, the date 2020-03-15 gets the 2020-01-02 row. Dates
    // before the first change come out NaN and become -1 below.
    cat = cat.attr("reindex")(index, py::arg("method") = "ffill");
    cat = cat.attr("fillna")(-1);
    p.cat = industry_codes(cat);
    int64_t* codes = static_cast<int64_t*>(p.cat.mutable_data());
    const int64_t total = static_cast<int64_t>(p.cat.size());
    {
      py::gil_scoped_release release;
      // Rewrites the codes in place and returns the industry count, which sets how many industry
      // regressors the cube has.
      p.n_industries = ka::compact_codes(codes, total);
    }
  }
  py::object other = self.attr("other_factors");
  if (!other.is_none()) {
    for (py::handle f : other) {
      // An entry that is None or has no rows adds no regressor.
      if (f.is_none() || py::len(f.attr("index")) == 0) continue;
      p.others.push_back(frame_floats(reindexed(py::reinterpret_borrow<py::object>(f), index, ids),
                                      false, "other factors"));
    }
  }
  p.add_const = truthy(self.attr("add_const")) ? 1 : 0;
  return p;
}

// The sources of the pieces' rows [i0, ...) of a cube; `style` holds the
// style planes to use (their rows relative to `style_row0`).
ka::CubePlanes cube_planes(const Pieces& p, const std::vector<FloatMatrix>& style,
                           int64_t style_row0, int64_t i0) {
  ka::CubePlanes planes;
  for (const auto& s : style) {
    planes.leading.push_back(
        {static_cast<const double*>(s.array.data()) + (i0 - style_row0) * s.rs, s.rs, s.cs});
  }
  for (const auto& o : p.others) {
    // Other factors and industry codes always span all dates, so they are offset by i0 whole rows.
    planes.trailing.push_back({static_cast<const double*>(o.array.data()) + i0 * o.rs, o.rs, o.cs});
  }
  if (p.n_industries > 0) {
    planes.codes = static_cast<const int64_t*>(p.cat.data()) + i0 * p.ni;
    planes.code_rs = p.ni;
    planes.n_industries = p.n_industries;
  }
  planes.constant = p.add_const != 0;
  return planes;
}

int64_t memory_limit() {
  // Read from the module on every call, so assigning sorvane._CUBE_MEMORY_LIMIT from Python
  // changes the next preparation.
  py::object limit = global("_CUBE_MEMORY_LIMIT");
  return as_index(limit, "_CUBE_MEMORY_LIMIT");
}

// ---------------------------------------------------------------------------
// the whole cube

template <typename T>
void build_full(py::object self, Pieces& p, const py::list& ids, const py::object& index,
                const py::object& market, const py::object& dtype) {
  if (p.style_client) {
    py::object factors = self.attr("style_factors");
    // One client call covers the whole date span from the first index date to the last.
    py::object answer = client_frame(
        brisol().attr("get_style_factor_exposure")(
            py::arg("order_book_ids") = ids, py::arg("start_date") = index[py::int_(0)],
            py::arg("end_date") = index[py::int_(p.nd - 1)], py::arg("factors") = factors,
            py::arg("market") = market),
        "get_style_factor_exposure", factors);
    if (answer.is_none()) {
      // Without an answer, the cube is built from the remaining regressors only.
      warn(py::str("none style factor exposure, ignore"));
    } else {
      // The plane count comes from the answer's columns, which may differ from style_guess.
      py::list names = as_list(answer.attr("columns"));
      const bool daily = truthy(global("_is_date_frequency_index")(index));
      p.style = style_planes(answer, names, index, ids, daily);
    }
  }
  const ka::CubePlanes planes = cube_planes(p, p.style, 0, 0);
  const int64_t nk = planes.count();
  py::module_ np = numpy();
  py::tuple shape = py::make_tuple(p.nd, p.ni, nk);
  // NaN-filled and Fortran-ordered: the cube strides (1, nd, nd*ni) run over dates fastest, then
  // instruments, then regressors.
  py::array exog =
      np.attr("full")(shape, np.attr("nan"), py::arg("dtype") = dtype, py::arg("order") = "F");
  ka::MutableCube<T> cube{
      static_cast<T*>(exog.mutable_data()), p.nd, p.ni, nk, 1, p.nd, p.nd * p.ni};
  py::array mask =
      np.attr("zeros")(py::make_tuple(p.nd, p.ni), py::arg("dtype") = np.attr("bool_"));
  {
    py::gil_scoped_release release;
    ka::fill_design_cube(cube, planes);
    ka::nan_mask(cube.view(), static_cast<uint8_t*>(mask.mutable_data()));
  }
  self.attr("X_index") = index;
  self.attr("X_order_book_ids") = ids;
  self.attr("X_mask") = mask;
  // Above 2,500,000 date-instrument cells, the cube is copied into C order, with each cell's
  // regressors contiguous; both copies exist while the copy is made.
  if (p.nd * p.ni > kRowMajorCells) {
    exog = np.attr("ascontiguousarray")(exog, py::arg("dtype") = dtype);
  }
  self.attr("X") = exog;
  // Dropping any earlier Plan frees it, since the capsule's deleter runs when the last reference
  // goes.
  self.attr("_X_plan") = py::none();
}

// Keeps what a later `process` needs to build the cube block by block.
struct Plan {
  Pieces pieces;
  py::object market;
};

void prepare_x(py::object self, py::object order_book_ids, py::object index, py::object dtype,
               py::object market) {
  py::module_ np = numpy();
  py::list ids = as_list(order_book_ids);
  // Only float32 builds a float32 cube; every other dtype gives float64.
  const bool is32 = truthy(np.attr("dtype")(dtype).attr("__eq__")(np_float32()));
  py::object cube_dtype = is32 ? np_float32() : np_float64();
  Pieces p = gather_pieces(self, ids, index, is32, market);
  const int64_t itemsize = is32 ? 4 : 8;
  const int64_t regressors = p.known_regressors() + (p.style_client ? p.style_guess : 0);
  // For example, 1000 dates x 4000 instruments x (32 guessed styles + 30 industries + 1 constant)
  // x 8 bytes is about 2.0e9 bytes, which is above the default 256 MiB, so a plan is kept. The sum
  // is done in double so that large products cannot overflow.
  const double bytes = static_cast<double>(p.nd) * static_cast<double>(p.ni) *
                       static_cast<double>(std::max<int64_t>(regressors, 1)) * itemsize;
  if (bytes <= static_cast<double>(memory_limit())) {
    if (is32) {
      build_full<float>(self, p, ids, index, market, cube_dtype);
    } else {
      build_full<double>(self, p, ids, index, market, cube_dtype);
    }
    return;
  }
  auto plan = new Plan{std::move(p), market};
  // The capsule owns the Plan and deletes it when the capsule is released.
  py::capsule holder(plan, [](void* ptr) { delete static_cast<Plan*>(ptr); });
  // These are stored so that _is_x_prepared succeeds, and later frames on the same dates and
  // instruments reuse the plan.
  self.attr("X_index") = index;
  self.attr("X_order_book_ids") = ids;
  self.attr("X_mask") = py::none();
  self.attr("X") = py::none();
  self.attr("_X_plan") = holder;
}

// ---------------------------------------------------------------------------
// regressions

// The prepared regressors (dates x instruments x regressors) as they lie;
// any type but float32 read as float64.
template <typename T>
ka::Cube<T> read_regressors(const py::handle& X, py::object& owner) {
  static constexpr ArrayMessages kMessages{
      {}, {}, {Error::kValue, "Neutralization: X must be three-dimensional"}};
  Read how;
  how.arg = "X";
  how.layout = Layout::kStrided;
  how.messages = &kMessages;
  // A strided read accepts both the Fortran and the C layout; `owner` keeps the array alive while
  // the kernel reads through the raw pointer.
  const Cube<T> c = read_cube<T>(X, how);
  owner = c.owner;
  return ka::Cube<T>{c.data, c.n0, c.n1, c.n2, c.s0, c.s1, c.s2};
}

template <typename T>
py::array regress_full(const py::handle& X, const FloatMatrix& y) {
  py::object owner;
  const ka::Cube<T> cube = read_regressors<T>(X, owner);
  // Residuals are per cell, so the cube's dates and instruments must equal the factor frame's
  // shape.
  if (cube.nd != y.nrows || cube.ni != y.ncols) {
    raise_value_error(
        "Neutralization: the prepared regressors are {} x {}, the factor frame {} x {}", cube.nd,
        cube.ni, y.nrows, y.ncols);
  }
  auto out = new_matrix<T>(cube.nd, cube.ni);
  T* dst = out.mutable_data();
  auto yv = y.view<T>();
  ka::YView<T> yy{yv.data, yv.row_stride, yv.col_stride};
  {
    py::gil_scoped_release release;
    ka::neutralise_dates(yy, cube, dst, 0);
  }
  return out;
}

template <typename T>
py::array regress_blocks(py::object self, Plan& plan, const FloatMatrix& y, const py::list& ids,
                         const py::object& index) {
  Pieces& p = plan.pieces;
  const int64_t nd = p.nd, ni = p.ni;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  py::module_ np = numpy();
  auto out = new_matrix<T>(nd, ni);
  T* dst = out.mutable_data();
  // Every cell starts as NaN, so dates whose block is never regressed stay NaN.
  for (int64_t k = 0; k < nd * ni; ++k) dst[k] = static_cast<T>(nan);
  py::array_t<uint8_t> mask_bytes({static_cast<py::ssize_t>(nd), static_cast<py::ssize_t>(ni)});
  uint8_t* mask = mask_bytes.mutable_data();
  // Every mask cell starts at 1, so cells of blocks that never run keep 1.
  for (int64_t k = 0; k < nd * ni; ++k) mask[k] = 1;
  auto yv = y.view<T>();
  const int64_t itemsize = static_cast<int64_t>(sizeof(T));
  // Each block's buffer is budgeted at one eighth of the memory limit, and at least one byte.
  const int64_t block_bytes = std::max<int64_t>(memory_limit() / 8, 1);

  bool daily = true;
  if (p.style_client) daily = truthy(global("_is_date_frequency_index")(index));
  py::object names = py::none();  // the client's style factors, once known
  std::vector<std::pair<int64_t, int64_t>> pending;

  auto run_block = [&](int64_t i0, int64_t i1, const std::vector<FloatMatrix>& style) {
    const int64_t nb = i1 - i0;
    const int64_t style_row0 = p.style_client ? i0 : 0;
    const ka::CubePlanes planes = cube_planes(p, style, style_row0, i0);
    const int64_t nk = planes.count();
    std::vector<T> buffer(static_cast<size_t>(std::max<int64_t>(nb * ni * nk, 1)));
    // The block buffer is C-ordered (strides ni*nk, nk, 1) and is freed when the lambda returns;
    // the mask and residual rows i0 to i1 are written in place.
    ka::MutableCube<T> cube{buffer.data(), nb, ni, nk, ni * nk, nk, 1};
    ka::YView<T> yy{yv.row(i0), yv.row_stride, yv.col_stride};
    py::gil_scoped_release release;
    ka::fill_design_cube(cube, planes);
    ka::nan_mask(cube.view(), mask + i0 * ni);
    ka::neutralise_dates(yy, cube.view(), dst + i0 * ni, 0);
  };

  int64_t i0 = 0;
  while (i0 < nd) {
    int64_t nk = p.known_regressors();
    if (p.style_client)
      nk += names.is_none() ? p.style_guess : static_cast<int64_t>(py::len(names));
    const int64_t per_date = std::max<int64_t>(ni * std::max<int64_t>(nk, 1) * itemsize, 1);
    // At least one date per block. For example, a 32 MiB budget (33,554,432 bytes) with 4000
    // instruments, 63 regressors and float64 gives 2,016,000 bytes per date, hence 16 dates.
    const int64_t nb = std::max<int64_t>(1, std::min<int64_t>(nd - i0, block_bytes / per_date));
    const int64_t i1 = i0 + nb;
    std::vector<FloatMatrix> style;
    if (p.style_client) {
      py::object factors = self.attr("style_factors");
      py::object answer = client_frame(
          brisol().attr("get_style_factor_exposure")(
              py::arg("order_book_ids") = ids, py::arg("start_date") = index[py::int_(i0)],
              py::arg("end_date") = index[py::int_(i1 - 1)], py::arg("factors") = factors,
              py::arg("market") = plan.market),
          "get_style_factor_exposure", factors);
      if (answer.is_none()) {
        // without exposures these dates' cells stay NaN, unless no block has
        // any exposures at all (see below)
        if (names.is_none()) pending.emplace_back(i0, i1);
        i0 = i1;
        continue;
      }
      if (names.is_none()) {
        names = as_list(answer.attr("columns"));
        pending.clear();
      }
      py::slice rows(i0, i1, 1);
      py::object block_index = index[rows];
      // These planes cover only this block's dates, which is why run_block then sets style_row0 to
      // i0.
      style = style_planes(answer, names, block_index, ids, daily);
    } else {
      // User frames span all dates and are used by each block as they are.
      style = p.style;
    }
    run_block(i0, i1, style);
    i0 = i1;
  }
  if (p.style_client && names.is_none()) {
    warn(py::str("none style factor exposure, ignore"));
    // When no block got any exposures, every skipped block is regressed without style planes, as
    // build_full does after an empty answer.
    for (auto& b : pending) run_block(b.first, b.second, {});
  }
  // In block mode, X stays None and only the mask is stored.
  self.attr("X_mask") = np.attr("asarray")(mask_bytes, py::arg("dtype") = np.attr("bool_"));
  return out;
}

py::object neutralization_process(py::object self, py::object df, py::object market) {
  df = numeric_frame(df, "df");
  py::list ids = as_list(df.attr("columns"));
  py::object index = df.attr("index");
  if (!truthy(self.attr("_is_x_prepared")(ids, index))) {
    // The cube's precision follows the frame's float dtype at preparation time.
    self.attr("_prepare_X")(ids, index, float_dtype(df), market);
  }
  py::object X = self.attr("X");
  py::object result;
  if (!X.is_none()) {
    // With a prepared cube, the cube's dtype decides the precision, and the factor values are
    // converted to match.
    const bool is32 = is_array_of<float>(X);
    py::object values = df.attr("to_numpy")(py::arg("dtype") = is32 ? np_float32() : np_float64());
    FloatMatrix y = float_matrix(values, is32, "factor values");
    result = is32 ? py::object(regress_full<float>(X, y)) : py::object(regress_full<double>(X, y));
  } else {
    py::object holder = py::getattr(self, "_X_plan", py::none());
    if (holder.is_none()) {
      raise(PyExc_RuntimeError, py::str("Neutralization: the regressors were not prepared"));
    }
    Plan* plan = static_cast<Plan*>(py::reinterpret_borrow<py::capsule>(holder).get_pointer());
    const bool is32 = plan->pieces.is32;
    py::object values = df.attr("to_numpy")(py::arg("dtype") = is32 ? np_float32() : np_float64());
    FloatMatrix y = float_matrix(values, is32, "factor values");
    // The shape is checked before the first client call of the block loop.
    if (y.nrows != plan->pieces.nd || y.ncols != plan->pieces.ni) {
      raise_value_error(
          "Neutralization: the prepared regressors are {} x {}, the factor frame {} x {}",
          plan->pieces.nd, plan->pieces.ni, y.nrows, y.ncols);
    }
    result = is32 ? py::object(regress_blocks<float>(self, *plan, y, ids, index))
                  : py::object(regress_blocks<double>(self, *plan, y, ids, index));
  }
  py::object frame = make_frame(result, index, ids);
  frame.attr("columns").attr("name") = "order_book_id";
  return frame;
}

void public_prepare_x(py::object self, py::object order_book_ids, py::object index,
                      py::object dtype, py::object market) {
  if (!truthy(self.attr("_is_x_prepared")(order_book_ids, index))) {
    self.attr("_prepare_X")(order_book_ids, index, dtype, market);
  }
  py::object X = self.attr("X");
  if (X.is_none()) return;
  // A Fortran-ordered cube from build_full is copied into C order with the requested dtype; block
  // mode has no cube to convert.
  if (!truthy(X.attr("flags").attr("c_contiguous"))) {
    self.attr("X") = numpy().attr("ascontiguousarray")(X, py::arg("dtype") = dtype);
  }
}

}  // namespace

void define_neutralization(py::module_& m) {
  // 256 MiB by default; as a module attribute, it can be changed at run time.
  m.attr("_CUBE_MEMORY_LIMIT") = py::int_(256LL * 1024 * 1024);
  py::object f64 = np_float64();
  // Neutralization derives from the module's FactorPreprocessor. prepare_X, the public method,
  // wraps _prepare_X and adds the C-order conversion.
  ClassBuilder(m, "Neutralization", m.attr("FactorPreprocessor"))
      .def("__init__", &neutralization_init, py::arg("self"), py::arg("industry") = "citics_2019",
           py::arg("style_factors") = "all", py::arg("other_factors") = py::none(),
           py::arg("add_const") = py::none(), docs::kNeutralizationInit)
      .def("_is_x_prepared", &is_x_prepared, py::arg("self"), py::arg("order_book_ids"),
           py::arg("index"))
      .def("prepare_X", &public_prepare_x, py::arg("self"), py::arg("order_book_ids"),
           py::arg("index"), py::arg("dtype") = f64, py::arg("market") = "cn", docs::kPrepareX)
      .def("_prepare_X", &prepare_x, py::arg("self"), py::arg("order_book_ids"), py::arg("index"),
           py::arg("dtype") = f64, py::arg("market") = "cn")
      .def("process", &neutralization_process, py::arg("self"), py::arg("df"),
           py::arg("market") = "cn", docs::kNeutralizationProcess)
      .finish();
}

}  // namespace corvel::sorvane
