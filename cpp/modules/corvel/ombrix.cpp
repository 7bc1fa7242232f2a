// corvel.ombrix: cross-sectional factor nodes and operators.
//
// A cross-sectional node's value for an instrument on a date depends on the
// whole cross-section of that date.  The engine evaluates such a node frame by
// frame: it computes the sub-factors' date x instrument frames, masks them
// with the universe and calls the node's `execute`, which applies a frame
// function.  Each operator is a pair: a lower-case frame function working on
// frames and an upper-case factory that checks its arguments and returns a
// node binding the frame function.
//
// The frame functions run their per-date work in the kernels of
// kernels/cross_section over the frames' float64 values, with the GIL
// released.  Inputs that are not plain numeric frames (or keyword arguments
// the kernels do not take) go to the equivalent pandas expression, so that
// pandas' own behaviour and errors stand for them.
#include "interop/interop.hpp"
#include "kernels/cross_section/linalg.hpp"
#include "kernels/cross_section/moments.hpp"
#include "kernels/cross_section/rank.hpp"
#include "kernels/cross_section/rows.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace corvel::interop;
namespace ck = corvel::kernels;

namespace {

// ombrix_global resolves names in this module when it is called, so a node binds whichever frame
// function the module holds at that moment.
constexpr const char* kModule = "corvel.ombrix";
// Fills result rows that the kernels cannot compute.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Help texts

constexpr const char* kOmbrixFactorDoc = "基础截面因子抽象类";

constexpr const char* kUnaryDoc = R"doc(单输入截面因子类

Parameters
----------
func : function
    截面计算函数，以 ``func(df, *args, **kwargs)`` 调用，df 为日期 x 股票的因子值表，返回同样形状的表
factor : corvel.interface.AbstractFactor
    输入因子
args :
    传给 func 的额外位置参数
kwargs :
    传给 func 的额外关键字参数

Examples
--------
>>> def cummin(df, **kwargs):
...     return df.cummin(axis=1, **kwargs)
>>> UnaryOmbrixFactor(cummin, Factor('close'))
Ombrix(cummin, Factor('close'))
)doc";

constexpr const char* kCombinedDoc = R"doc(将多个因子组合成一个新截面因子的类

Parameters
----------
func : function
    截面计算函数，每个输入因子按顺序对应一个日期 x 股票的因子值表，返回一个新的表
factors : corvel.interface.AbstractFactor
    输入因子，可以有多个

Examples
--------
>>> def add(*dfs):
...     return sum(dfs[1:], dfs[0])
>>> CombinedOmbrixFactor(add, Factor('close'), Factor('open'))
)doc";

constexpr const char* kRankDoc = R"doc(截面排序

按日期在所有股票之间排序，得到百分比排名，取值在 (0, 1] 内，缺失值保持缺失。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表
kwargs :
    method : str
        相同取值的排名方式：

        - average: 相同值取该组排名的平均值
        - min: 相同值取该组的最小排名
        - max: 相同值取该组的最大排名
        - first: 相同值按在当日出现的先后排名
        - dense: 与 min 类似，但组与组之间的排名总是只差 1
    ascending : bool
        是否按升序排名

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kRANKDoc = R"doc(截面排序

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
method : str, 默认 'average'
    相同取值的排名方式：

    - average: 相同值取该组排名的平均值
    - min: 相同值取该组的最小排名
    - max: 相同值取该组的最大排名
    - first: 相同值按在当日出现的先后排名
    - dense: 与 min 类似，但组与组之间的排名总是只差 1
ascending : bool, 默认 True
    是否按升序排名

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kScaleDoc = R"doc(截面缩放（函数）

每个日期内，各股票的值除以当日所有有限值的绝对值之和，再乘以 to。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表
to : float or int, 默认 1
    缩放系数，缩放后当日绝对值之和等于 to

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kSCALEDoc = R"doc(截面缩放

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
to : float or int, 默认 1
    缩放系数，缩放后当日绝对值之和等于 to，必须大于 0

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kDemeanDoc = R"doc(截面去均值（函数）

每个日期内，各股票的值减去当日所有有限值的均值。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kDEMEANDoc = R"doc(截面去均值

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kZscoreDoc = R"doc(截面标准化（函数）

每个日期内，各股票的值减去当日有限值的均值，再除以当日有限值的样本标准差（除数 n - 1）。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kCS_ZSCOREDoc = R"doc(截面标准化

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kQuantileDoc = R"doc(截面分位数（函数）

每个日期内按取值把股票等频分成 bins 组，最低的一组为第 1 组。当日无法分组的（有效值过少，
或相同取值过多导致分组边界重复）整行为缺失值。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表
bins : int, 默认 5
    分组数，例如 10 表示分为十组
ascending : bool, 默认 True
    True 时组号从低到高为 1, 2, ..., bins；False 时为 bins, bins-1, ..., 1

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kQUANTILEDoc = R"doc(截面分位数

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
bins : int, 默认 5
    分组数，例如 10 表示分为十组
ascending : bool, 默认 True
    True 时组号从低到高为 1, 2, ..., bins；False 时为 bins, bins-1, ..., 1

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kTopDoc = R"doc(截面取头部（函数）：截面排序后，排名最靠前的若干股票置为 1，其余置为 0

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表
threshold : int or float, 默认 50
    截取阈值：pct 为 False 时为股票数量，为 True 时为百分比（50 表示一半）
pct : bool, 默认 False
    是否按百分比截取

See also
--------
bottom : 取排名最靠后的 N 只（N%）股票

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kTOPDoc = R"doc(截面取头部：截面排序后，排名最靠前的若干股票置为 1，其余置为 0

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
threshold : int or float, 默认 50
    截取阈值：pct 为 False 时为股票数量，为 True 时为百分比（50 表示一半）
pct : bool, 默认 False
    是否按百分比截取

See also
--------
BOTTOM : 取排名最靠后的 N 只（N%）股票

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kBottomDoc = R"doc(截面取尾部（函数）：截面排序后，排名最靠后的若干股票置为 1，其余置为 0

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表
threshold : int or float, 默认 50
    截取阈值：pct 为 False 时为股票数量，为 True 时为百分比（50 表示一半）
pct : bool, 默认 False
    是否按百分比截取

See also
--------
top : 取排名最靠前的 N 只（N%）股票

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kBOTTOMDoc = R"doc(截面取尾部：截面排序后，排名最靠后的若干股票置为 1，其余置为 0

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
threshold : int or float, 默认 50
    截取阈值：pct 为 False 时为股票数量，为 True 时为百分比（50 表示一半）
pct : bool, 默认 False
    是否按百分比截取

See also
--------
TOP : 取排名最靠前的 N 只（N%）股票

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kIndustryNeutralizeDoc = R"doc(截面行业中性化（函数）

每个日期内，各股票的值减去其所在行业当日有限值的均值；无穷值视为缺失。行业分类取自表中最后
一个日期（对更早的日期而言用到了之后的行业信息），没有行业的股票归为同一组。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表
source : str, 默认 'citics_2019'
    行业分类：sws 为申万行业分类，citics 为中信行业分类，citics_2019 为中信行业分类（2019 版），
    gildata 为聚源行业分类；其他取值参见 brisol.get_instrument_industry 的说明

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kINDUSTRY_NEUTRALIZEDoc = R"doc(截面行业中性化

行业分类取自计算区间的最后一个日期，用于之前所有日期（对更早的日期有前视）。

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
source : str, 默认 'citics_2019'
    行业分类：sws 为申万行业分类，citics 为中信行业分类，citics_2019 为中信行业分类（2019 版），
    jy 为聚源行业分类

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kFillnaDoc = R"doc(截面用行业均值填充缺失值（函数）

每个日期内，缺失（或无穷）的值用其所在行业当日有限值的均值填充；行业当日没有有限值时保持缺失。
行业分类取自表中最后一个日期（对更早的日期而言用到了之后的行业信息），没有行业的股票归为同一组。

Parameters
----------
df : pandas.DataFrame
    日期 x 股票的因子值表
source : str, 默认 'citics_2019'
    行业分类：sws 为申万行业分类，citics 为中信行业分类，citics_2019 为中信行业分类（2019 版），
    gildata 为聚源行业分类；其他取值参见 brisol.get_instrument_industry 的说明

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kCS_FILLNADoc = R"doc(截面用行业均值填充缺失值

行业分类取自计算区间的最后一个日期，用于之前所有日期（对更早的日期有前视）。

Parameters
----------
factor : corvel.interface.AbstractFactor
    输入因子
source : str, 默认 'citics_2019'
    行业分类：sws 为申万行业分类，citics 和 citics_2019 为中信行业分类，jy 为聚源行业分类

Returns
-------
UnaryOmbrixFactor
)doc";

constexpr const char* kRegressionDoc = R"doc(截面回归拟合函数

每个日期内，用 X 对 Y 做最小二乘回归，返回残差；Y 或任一 X 不是有限值的股票当日不参与回归，
结果为缺失值。各表按位置对应（第 i 行、第 j 列为同一日期、同一股票）。

Parameters
----------
Y : pandas.DataFrame
    拟合目标
X : pandas.DataFrame
    回归变量 Xi，可以有多个
add_const : bool, 默认 True
    是否包含常数项

Returns
-------
pandas.DataFrame
)doc";

constexpr const char* kCS_REGRESSIONDoc = R"doc(截面回归拟合

每个日期内，用 X 对 Y 做最小二乘回归，因子值为回归残差。

Parameters
----------
Y : corvel.interface.AbstractFactor
    拟合目标因子
X : corvel.interface.AbstractFactor
    回归变量因子，至少一个
add_const : bool, 默认 True
    拟合模型是否含常数项：False 时为 X·θ = Y，True 时为 X·θ + 常数 = Y

Examples
--------
>>> CS_REGRESSION_RESIDUAL(Factor('close'), Factor('open'))
Ombrix(functools.partial(<built-in method regression ...>, add_const=True), (Factor('close'), Factor('open')))

Returns
-------
CombinedOmbrixFactor
)doc";

constexpr const char* kSYMMETRIC_ORTHDoc = R"doc(对称正交，等权相加

每个日期内先对各因子做截面标准化，再对所有因子都有值的股票做对称正交（Löwdin 正交），
最后把正交后的因子等权相加。某日因子的协方差矩阵奇异或不是有限值时（例如有值的股票数
不多于因子数），该日结果为缺失值并给出警告。

Parameters
----------
X1 : corvel.interface.AbstractFactor
    因子 1
X2 : corvel.interface.AbstractFactor
    因子 2
X : corvel.interface.AbstractFactor
    更多因子

Returns
-------
CombinedOmbrixFactor
)doc";

// ---------------------------------------------------------------------------
// Frames <-> kernel views

py::module_ pandas() { return py::module_::import("pandas"); }
py::module_ numpy() { return py::module_::import("numpy"); }

// Names are looked up through module_global with this module's name, so a rebound module function
// is the one used.
py::object ombrix_global(const char* name) { return module_global(kModule, name); }

// Importing pandas on each call is cheap once it sits in sys.modules.
bool is_dataframe(const py::handle& obj) {
  return is_instance(obj, pandas().attr("DataFrame"));
}

// The frame's values as a strided float64 view.  The array keeps them alive.
struct FrameView {
  // Owns the buffer that view points into, so the view is only usable while this object is alive.
  py::array array;
  ck::MatrixView view;
};

// Forces values to float64 and raises ValueError when they cannot be cast. For a float64 array
// whose strides are not whole elements, or whose data pointer is misaligned, it makes a C-ordered
// copy. It then turns the byte strides into element strides: a Fortran-ordered 3x4 float64 array
// has strides (8, 24), which gives row_stride 1 and col_stride 3.
FrameView view_of_array(py::object values, const char* what) {
  py::array arr = py::array_t<double, py::array::forcecast>::ensure(values);
  if (!arr) {
    PyErr_Clear();
    raise_value_error("{} must be convertible to a float64 array", py::str(what));
  }
  if (arr.ndim() != 2) {
    raise_value_error("{} must be two-dimensional, got {} dimensions", py::str(what), arr.ndim());
  }
  const auto s0 = arr.strides(0), s1 = arr.strides(1);
  const auto addr = reinterpret_cast<std::uintptr_t>(arr.data());
  // A stride that is not a multiple of 8 would leave a fractional element stride below, so such
  // arrays are copied first.
  if (s0 % 8 != 0 || s1 % 8 != 0 || addr % alignof(double) != 0) {
    arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
  }
  FrameView f;
  f.view.data = static_cast<const double*>(arr.data());
  f.view.nrows = static_cast<int64_t>(arr.shape(0));
  f.view.ncols = static_cast<int64_t>(arr.shape(1));
  f.view.row_stride = static_cast<int64_t>(arr.strides(0) / 8);
  f.view.col_stride = static_cast<int64_t>(arr.strides(1) / 8);
  f.array = std::move(arr);
  return f;
}

// True when every column of the frame has a plain numpy dtype whose kind is
// in `kinds` (float columns only as float64 unless `any_float_width`).
bool numeric_columns(const py::handle& df, const char* kinds, bool any_float_width) {
  py::object np_dtype = numpy().attr("dtype");
  py::list dtypes = df.attr("dtypes").attr("tolist")();
  PyObject* last_ok = nullptr;
  for (py::handle d : dtypes) {
    // Columns that share a dtype often share one dtype object, so an object already accepted is
    // not checked again.
    if (d.ptr() == last_ok) continue;
    int is = PyObject_IsInstance(d.ptr(), np_dtype.ptr());
    if (is < 0) throw py::error_already_set();
    if (!is) return false;
    std::string kind = py::str(d.attr("kind"));
    if (kind.size() != 1 || std::strchr(kinds, kind[0]) == nullptr) return false;
    // float32 and float16 columns are rejected here unless any_float_width is set, which keeps
    // them on the pandas route.
    if (kind == "f" && !any_float_width && d.attr("itemsize").cast<int64_t>() != 8) return false;
    last_ok = d.ptr();
  }
  return true;
}

// The values of a plain numeric frame, or nothing when the frame must go to
// pandas instead.
std::optional<FrameView> native_frame(const py::handle& df, const char* kinds = "fiu",
                                      bool any_float_width = false) {
  // Integer columns become float64 values here, so the kernels only ever see doubles.
  if (!is_dataframe(df) || !numeric_columns(df, kinds, any_float_width)) return std::nullopt;
  py::object values = df.attr("to_numpy")(py::arg("dtype") = numpy().attr("float64"));
  return view_of_array(values, "frame values");
}

// Allocates a column-major result that numpy does not zero-fill, so each kernel must write every
// cell it returns.
py::array_t<double, py::array::f_style> new_result(int64_t nrows, int64_t ncols) {
  return py::array_t<double, py::array::f_style>(
      {static_cast<py::ssize_t>(nrows), static_cast<py::ssize_t>(ncols)});
}

py::object frame_like(const py::handle& values, const py::handle& df) {
  return make_frame(values, df.attr("index"), df.attr("columns"));
}

// Runs a one-input row kernel over a frame into a new float64 frame.
template <typename MakeWorker>
py::object apply_rows(const py::handle& df, const FrameView& fv, MakeWorker make_worker) {
  // The kernel runs without the GIL. make_worker hands back a copy of a row functor that holds
  // only plain C++ values, so the kernel touches no Python objects. The result keeps df's index
  // and columns.
  auto out = new_result(fv.view.nrows, fv.view.ncols);
  double* dst = out.mutable_data();
  {
    py::gil_scoped_release release;
    ck::for_each_row<double>({fv.view}, dst, make_worker);
  }
  return frame_like(out, df);
}


// Uses Python ==, so any object equal to the string matches, and an error raised by the comparison
// propagates.
bool equals(const py::handle& a, const char* b) {
  int r = PyObject_RichCompareBool(a.ptr(), py::str(b).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// A Python int or float as a double; nothing for anything else.
std::optional<double> plain_real(const py::handle& obj) {
  // bool passes as an int (True becomes 1.0). numpy.float64 passes because it subclasses float,
  // while numpy.int64 does not. An int too large for a double gives nothing, and its OverflowError
  // is cleared.
  if (!PyFloat_Check(obj.ptr()) && !PyLong_Check(obj.ptr())) return std::nullopt;
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// Applies a factor that is not a plain real through Python's *, so pandas or the factor's own type
// decides the result.
py::object multiply(const py::handle& a, const py::handle& b) {
  PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

[[noreturn]] void raise_type_error(const py::handle& message) { raise(PyExc_TypeError, message); }

// The frame with +/-inf read as missing, for the pandas route of the row
// statistics.
py::object without_infinities(const py::handle& df) {
  py::object np = numpy();
  py::list infs;
  infs.append(np.attr("inf"));
  // The second entry is -inf as a Python float, so replace matches both signs.
  infs.append(-np.attr("inf").cast<double>());
  return df.attr("replace")(infs, np.attr("nan"));
}

// ---------------------------------------------------------------------------
// Node classes

py::object make_id(const py::handle& self) {
  // Hashes a node by its address, so two nodes built alike are still separate keys.
  return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(self.ptr()));
}

// The base node's execute and sub_factors raise NotImplementedError until a subclass overrides
// them.
[[noreturn]] void raise_not_implemented() {
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

// kwargs is copied before the call, so a callee that mutates its keyword dictionary leaves a
// node's stored _kwargs intact. A null or None kwargs means no keywords at all.
py::object call_with(const py::handle& func, const py::tuple& args, const py::handle& kwargs) {
  PyObject* kw = nullptr;
  py::object kw_copy;
  if (kwargs && !kwargs.is_none()) {
    kw_copy = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
    if (!kw_copy) throw py::error_already_set();
    kw = kw_copy.ptr();
  }
  PyObject* r = PyObject_Call(func.ptr(), args.ptr(), kw);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Each node lists only itself as a dependency, so code that walks dependencies does not descend
// into sub_factors.
void define_classes(py::module_& m, const py::object& base) {
  ClassBuilder(m, "OmbrixFactor", base, kOmbrixFactorDoc)
      .def("__hash__", [](py::object self) { return make_id(self); }, py::arg("self"))
      .def("execute", [](py::object, py::args) -> py::object { raise_not_implemented(); },
           py::arg("self"))
      .def_property("sub_factors", [](py::object) -> py::object { raise_not_implemented(); })
      .def_property("expr", [](py::object self) { return self; })
      .def_property("dependencies",
                    [](py::object self) {
                      py::list deps;
                      deps.append(self);
                      return deps;
                    })
      .finish();
}

// The node stores the frame function, the input factor, the extra positional arguments as a tuple
// and its own copy of the keyword arguments.
void define_unary_class(py::module_& m) {
  ClassBuilder(m, "UnaryOmbrixFactor", m.attr("OmbrixFactor"), kUnaryDoc)
      .def("__init__",
           [](py::object self, py::object func, py::object factor, py::args args,
              py::kwargs kwargs) {
             self.attr("_func") = func;
             self.attr("_factor") = factor;
             self.attr("_args") = py::tuple(args);
             py::object own = py::reinterpret_steal<py::object>(PyDict_Copy(kwargs.ptr()));
             if (!own) throw py::error_already_set();
             self.attr("_kwargs") = own;
           },
           py::arg("self"), py::arg("func"), py::arg("factor"))
      .def("__repr__",
           [](py::object self) {
             // The repr shows the bound function's __name__ and the repr of the input factor.
             return format("Ombrix({}, {!r})", self.attr("_func").attr("__name__"),
                           self.attr("_factor"));
           },
           py::arg("self"))
      .def("execute",
           [](py::object self, py::args factors) {
             // Frames come first and stored arguments after, so a node built with extra (source,)
             // runs as industry_neutralize(df, source, **kwargs).
             py::tuple stored = self.attr("_args");
             py::tuple all(factors.size() + stored.size());
             size_t i = 0;
             for (py::handle f : factors) all[i++] = f;
             for (py::handle a : stored) all[i++] = a;
             return call_with(self.attr("_func"), all, self.attr("_kwargs"));
           },
           py::arg("self"))
      .def_property("sub_factors",
                    [](py::object self) {
                      py::list subs;
                      subs.append(self.attr("_factor"));
                      return subs;
                    })
      .def_property("shift", [](py::object self) { return self.attr("_factor").attr("shift"); })
      .finish();
}

void define_combined_class(py::module_& m) {
  ClassBuilder(m, "CombinedOmbrixFactor", m.attr("OmbrixFactor"), kCombinedDoc)
      .def("__init__",
           [](py::object self, py::object func, py::args factors) {
             // The node's shift is the largest of its inputs' shifts; with no input factors, max
             // of an empty list raises ValueError.
             self.attr("_func") = func;
             self.attr("_factors") = py::tuple(factors);
             py::list shifts;
             for (py::handle f : factors) shifts.append(f.attr("shift"));
             self.attr("_shift") = py::module_::import("builtins").attr("max")(shifts);
           },
           py::arg("self"), py::arg("func"))
      .def_property("shift", [](py::object self) { return self.attr("_shift"); })
      .def_property("sub_factors", [](py::object self) { return self.attr("_factors"); })
      .def("execute",
           [](py::object self, py::args frames) {
             // Only the frames are passed, so any fixed options must already be bound into _func,
             // as the partial built by CS_REGRESSION_RESIDUAL does.
             return call_with(self.attr("_func"), frames, py::none());
           },
           py::arg("self"))
      .def("__repr__",
           [](py::object self) {
             return format("Ombrix({}, {})", self.attr("_func"),
                           py::tuple(self.attr("_factors")));
           },
           py::arg("self"))
      .finish();
}

// Builds UnaryOmbrixFactor(func, factor, *extra, **kwargs), with func looked up by name in the
// module at this moment.
py::object unary_node(const char* func_name, const py::object& factor, py::tuple extra,
                      py::dict kwargs) {
  py::object cls = ombrix_global("UnaryOmbrixFactor");
  py::tuple args(2 + extra.size());
  args[0] = ombrix_global(func_name);
  args[1] = factor;
  for (size_t i = 0; i < extra.size(); ++i) args[2 + i] = extra[i];
  return call_with(cls, args, kwargs);
}

// ---------------------------------------------------------------------------
// rank, scale, demean, zscore

const char* const kRankMethods[] = {"average", "min", "max", "first", "dense"};

// A non-string or an unknown name gives nothing, which sends rank to pandas so that pandas raises
// its own error.
std::optional<ck::TieMethod> tie_method(const py::handle& method) {
  if (!PyUnicode_Check(method.ptr())) return std::nullopt;
  std::string s = py::str(method);
  if (s == "average") return ck::TieMethod::kAverage;
  if (s == "min") return ck::TieMethod::kMin;
  if (s == "max") return ck::TieMethod::kMax;
  if (s == "first") return ck::TieMethod::kFirst;
  if (s == "dense") return ck::TieMethod::kDense;
  return std::nullopt;
}

// axis and pct are fixed to 1 and True. Passing either raises the same TypeError as a duplicated
// keyword. The kernel is used only when every keyword is a known method or a real bool for
// ascending; ascending=1, for example, takes the pandas route.
py::object rank_fn(py::object df, py::kwargs kwargs) {
  for (const char* fixed : {"axis", "pct"}) {
    if (kwargs.contains(fixed)) {
      raise_type_error(
          format("rank() got multiple values for keyword argument '{}'", py::str(fixed)));
    }
  }
  ck::RankRow row;
  bool native = true;
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    if (key == "method") {
      auto m = tie_method(item.second);
      if (m) row.method = *m; else native = false;
    } else if (key == "ascending" && PyBool_Check(item.second.ptr())) {
      row.ascending = item.second.ptr() == Py_True;
    } else {
      native = false;
    }
  }
  std::optional<FrameView> fv;
  if (native) fv = native_frame(df);
  if (!fv) {
    py::dict kw;
    kw["axis"] = 1;
    kw["pct"] = true;
    // The caller's keywords are copied in after axis and pct, which were rejected earlier, so they
    // cannot override them.
    for (auto item : kwargs) kw[item.first] = item.second;
    return call_with(df.attr("rank"), py::tuple(), kw);
  }
  return apply_rows(df, *fv, [&]() { return row; });
}

// method must compare equal to one of the five tie rules, and ascending must be the True or False
// object itself, so 1 or numpy.bool_ is rejected.
py::object RANK_fn(py::object factor, py::object method, py::object ascending) {
  bool valid = false;
  for (const char* name : kRankMethods) {
    if (equals(method, name)) {
      valid = true;
      break;
    }
  }
  if (!valid) {
    raise_value_error("invalid method value({}), valid: {}", method,
                      py::str("first, min, max, average, dense"));
  }
  if (ascending.ptr() != Py_True && ascending.ptr() != Py_False) {
    raise_value_error("invalid ascending value({}), should be True/False", ascending);
  }
  py::dict kw;
  kw["method"] = method;
  kw["ascending"] = ascending;
  return unary_node("rank", factor, py::tuple(), kw);
}

// Both routes divide each row by the sum of its finite absolute values and multiply by to. For the
// row [1, -3, nan] with to=2, the sum is 4, which gives [0.5, -1.5, nan]. A to that is not a plain
// real, such as a numpy.int64, is applied afterwards by multiplying the frame scaled to 1.
py::object scale_fn(py::object df, py::object to) {
  auto fv = native_frame(df);
  if (!fv) {
    py::object sums = without_infinities(df).attr("abs")().attr("sum")(py::arg("axis") = 1);
    py::object divided = df.attr("divide")(sums, py::arg("axis") = "index");
    return multiply(divided, to);
  }
  auto to_d = plain_real(to);
  ck::ScaleRow row;
  row.to = to_d ? *to_d : 1.0;
  py::object result = apply_rows(df, *fv, [&]() { return row; });
  if (!to_d) return multiply(result, to);
  return result;
}

py::object SCALE_fn(py::object factor, py::object to) {
  // Rejects to <= 0. A to that cannot be compared with 0 raises that comparison's error instead.
  int le = PyObject_RichCompareBool(to.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  if (le) raise(PyExc_ValueError, py::str("scale target should be greater than 0"));
  py::dict kw;
  kw["to"] = to;
  return unary_node("scale", factor, py::tuple(), kw);
}

// The mean is taken over finite values only but subtracted from the original row: [1, 2, inf] has
// mean 1.5 and gives [-0.5, 0.5, inf].
py::object demean_fn(py::object df) {
  auto fv = native_frame(df);
  if (!fv) {
    py::object means = without_infinities(df).attr("mean")(py::arg("axis") = 1);
    return df.attr("subtract")(means, py::arg("axis") = "index");
  }
  return apply_rows(df, *fv, []() { return ck::DemeanRow{}; });
}

// Mean and sample standard deviation (n - 1) come from finite values only; the row [1, 3] has mean
// 2 and std sqrt(2), giving about [-0.707, 0.707].
py::object zscore_fn(py::object df) {
  auto fv = native_frame(df);
  if (!fv) {
    py::object clean = without_infinities(df);
    py::object dev = df.attr("subtract")(clean.attr("mean")(py::arg("axis") = 1),
                                         py::arg("axis") = "index");
    return dev.attr("divide")(clean.attr("std")(py::arg("axis") = 1), py::arg("axis") = "index");
  }
  return apply_rows(df, *fv, []() { return ck::ZscoreRow{}; });
}

py::object DEMEAN_fn(py::object factor) {
  return unary_node("demean", factor, py::tuple(), py::dict());
}

py::object CS_ZSCORE_fn(py::object factor) {
  return unary_node("zscore", factor, py::tuple(), py::dict());
}

// ---------------------------------------------------------------------------
// quantile, top, bottom

py::object all_missing_like(const py::handle& s) {
  // Keeps the row's index and name, so pandas' apply can put an all-missing row back in place.
  py::object series = pandas().attr("Series")(s);
  return pandas().attr("Series")(kNaN, py::arg("index") = series.attr("index"),
                                 py::arg("name") = series.attr("name"),
                                 py::arg("dtype") = "float64");
}

// Any Exception from qcut, for example from repeated bin edges, leaves the whole row missing;
// BaseExceptions such as KeyboardInterrupt still propagate.
py::object cut_wrapper_fn(py::object s, py::object bins, py::object labels) {
  try {
    return pandas().attr("qcut")(s, bins, labels);
  } catch (py::error_already_set& err) {
    if (!err.matches(PyExc_Exception)) throw;
  }
  return all_missing_like(s);
}

// `own_cut` is the module's own cut_wrapper: the kernel stands in for it only
// while the module still holds it, so a replaced cut_wrapper is used per row.
py::object quantile_fn(py::object df, py::object bins, py::object ascending,
                       const py::object& own_cut) {
  // labels is list(range(1, bins + 1)), reversed when descending: bins=4 with ascending False
  // gives [4, 3, 2, 1]. These labels are only used on the pandas route.
  py::object builtins = py::module_::import("builtins");
  PyObject* stop = PyNumber_Add(bins.ptr(), py::int_(1).ptr());
  if (stop == nullptr) throw py::error_already_set();
  py::list labels = builtins.attr("list")(
      builtins.attr("range")(1, py::reinterpret_steal<py::object>(stop)));
  const bool asc = truthy(ascending);
  if (!asc) labels.attr("reverse")();
  std::optional<FrameView> fv;
  // The kernel replaces cut_wrapper only while the module still holds the function captured at
  // import.
  if (ombrix_global("cut_wrapper").is(own_cut)) fv = native_frame(df);
  if (!fv) {
    // cut_wrapper is looked up again for each row, and the labelled result is cast to float.
    auto per_row = py::cpp_function([bins, labels](py::object row) {
      return ombrix_global("cut_wrapper")(row, bins, labels);
    });
    return df.attr("apply")(per_row, py::arg("axis") = "columns").attr("astype")(
        builtins.attr("float"));
  }
  ck::QuantileRow row;
  // qcut takes a bool for no bucket count at all: such rows cannot be cut.
  row.bins = PyBool_Check(bins.ptr()) ? 0 : as_index(bins, "bins");
  // A bins below 1 leaves labels and levels empty.
  if (row.bins >= 1) {
    row.labels.resize(static_cast<size_t>(row.bins));
    for (int64_t k = 0; k < row.bins; ++k) {
      // Label k is k + 1 ascending, or bins - k descending: bins=3 descending gives 3, 2, 1.
      row.labels[k] = static_cast<double>(asc ? k + 1 : row.bins - k);
    }
    row.levels = ck::qcut_levels(row.bins);
  }
  return apply_rows(df, *fv, [&]() { return row; });
}

py::object QUANTILE_fn(py::object factor, py::object bins, py::object ascending) {
  // Rejects bins <= 0 when the node is built, rather than when frames are computed.
  int le = PyObject_RichCompareBool(bins.ptr(), py::int_(0).ptr(), Py_LE);
  if (le < 0) throw py::error_already_set();
  if (le) raise_value_error("bins should be greater than 0, got {}", bins);
  py::dict kw;
  kw["bins"] = bins;
  kw["ascending"] = ascending;
  return unary_node("quantile", factor, py::tuple(), kw);
}

// With pct, the threshold is divided by 100 and compared with percent ranks, so 50 becomes 0.5 and
// flags the best-ranked half. Ties are broken by column order through method first. From the top,
// the largest value gets rank 1. The result is an int64 frame of 0 and 1.
py::object flags(py::object df, py::object threshold, py::object pct, bool from_top) {
  const bool by_pct = truthy(pct);
  py::object limit = threshold;
  if (by_pct) {
    PyObject* q = PyNumber_TrueDivide(threshold.ptr(), py::float_(100.0).ptr());
    if (q == nullptr) throw py::error_already_set();
    limit = py::reinterpret_steal<py::object>(q);
  }
  auto limit_d = plain_real(limit);
  std::optional<FrameView> fv;
  // The kernel is used only when the limit is a plain real; anything else is compared by pandas.
  if (limit_d) fv = native_frame(df);
  if (!fv) {
    py::object ranks = df.attr("rank")(py::arg("axis") = 1, py::arg("method") = "first",
                                       py::arg("ascending") = !from_top, py::arg("pct") = pct);
    // A missing value has a missing rank, which never compares <= limit, so it is flagged 0.
    PyObject* cmp = PyObject_RichCompare(ranks.ptr(), limit.ptr(), Py_LE);
    if (cmp == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cmp).attr("astype")("int64");
  }
  ck::FlagRow row;
  row.threshold = *limit_d;
  row.pct = by_pct;
  row.from_top = from_top;
  py::array_t<int64_t, py::array::f_style> out(
      {static_cast<py::ssize_t>(fv->view.nrows), static_cast<py::ssize_t>(fv->view.ncols)});
  int64_t* dst = out.mutable_data();
  {
    py::gil_scoped_release release;
    ck::for_each_row<int64_t>({fv->view}, dst, [&]() { return row; });
  }
  return frame_like(out, df);
}

py::object top_fn(py::object df, py::object threshold, py::object pct) {
  return flags(df, threshold, pct, true);
}

py::object bottom_fn(py::object df, py::object threshold, py::object pct) {
  return flags(df, threshold, pct, false);
}

py::object TOP_fn(py::object factor, py::object threshold, py::object pct) {
  py::dict kw;
  kw["threshold"] = threshold;
  kw["pct"] = pct;
  return unary_node("top", factor, py::tuple(), kw);
}

py::object BOTTOM_fn(py::object factor, py::object threshold, py::object pct) {
  py::dict kw;
  kw["threshold"] = threshold;
  kw["pct"] = pct;
  return unary_node("bottom", factor, py::tuple(), kw);
}

// ---------------------------------------------------------------------------
// industry_neutralize, fillna

const char* const kIndustrySources[] = {"sws", "citics", "citics_2019", "jy"};

// Only these four names are accepted when a node is built; the frame functions pass source
// straight to the client.
bool known_source(const py::object& source) {
  for (const char* s : kIndustrySources) {
    if (equals(source, s)) return true;
  }
  return false;
}

// One client call: the industry of every column on the frame's last date.
// Columns the client does not list share one group of their own.
py::object industry_by_group(py::object df, py::object source, bool fill) {
  py::module_ client = py::module_::import("brisol");
  py::object index = df.attr("index");
  py::object latest = index[py::int_(-1)];
  py::object columns = df.attr("columns");
  py::object answer = client.attr("get_instrument_industry")(
      py::module_::import("builtins").attr("list")(columns), py::arg("source") = source,
      py::arg("date") = latest);
  // No answer at all (no column is known to the client): every column lacks an
  // industry, so all of them form the one no-industry group.
  py::object industries =
      answer.is_none()
          ? pandas().attr("Series")(py::arg("index") = columns, py::arg("dtype") = "object")
          : answer[py::str("first_industry_name")].attr("reindex")(columns);
  // The codes must come one per column, in column order; this is checked below against the frame
  // width.
  LabelCodes groups = encode_labels(industries);

  // Any numeric column is read as float64 (float32 included).
  auto fv = native_frame(df, "fiub", true);
  if (!fv) {
    raise_type_error(py::str(
        "ufunc 'isinf' not supported for the input types, and the inputs could not be safely "
        "coerced to any supported types according to the casting rule ''safe''"));
  }
  if (static_cast<int64_t>(groups.codes.size()) != fv->view.ncols) {
    raise_value_error("industry labels: expected {} columns, got {}", fv->view.ncols,
                      groups.codes.size());
  }
  std::vector<int64_t> codes(groups.codes);
  for (auto& c : codes) {
    // Any code outside [0, n_unique), such as one for a missing label, moves to the extra group:
    // with n_unique=3, a code of -1 becomes 3 and ngroups is 4.
    if (c < 0 || c >= groups.n_unique) c = groups.n_unique;
  }
  const int64_t ngroups = groups.n_unique + 1;
  // Neutralising reports, like numpy's NaN-ignoring mean, one "Mean of empty
  // slice" warning for each group that has no value on some date.
  std::unique_ptr<std::atomic<unsigned char>[]> empty(
      fill ? nullptr : new std::atomic<unsigned char>[static_cast<size_t>(ngroups)]());
  ck::GroupMeanRow row;
  row.codes = codes.data();
  row.ngroups = ngroups;
  row.fill = fill;
  row.empty_groups = empty.get();
  py::object result = apply_rows(df, *fv, [&]() { return row; });
  // Warnings are issued after the kernel, with the GIL held again, at most one per group.
  if (empty) {
    for (int64_t g = 0; g < ngroups; ++g) {
      if (empty[g].load()) warn(py::str("Mean of empty slice"), PyExc_RuntimeWarning);
    }
  }
  return result;
}

py::object industry_neutralize_fn(py::object df, py::object source) {
  return industry_by_group(df, source, false);
}

py::object fillna_fn(py::object df, py::object source) {
  return industry_by_group(df, source, true);
}

py::object INDUSTRY_NEUTRALIZE_fn(py::object factor, py::object source) {
  // Prints the chosen source each time a node is built, then requires it to be one of the four
  // known names.
  print_line(format(">>> industry nuetralize with source = {}", source));
  bare_assert(known_source(source));
  return unary_node("industry_neutralize", factor, py::make_tuple(source), py::dict());
}

py::object CS_FILLNA_fn(py::object factor, py::object source) {
  bare_assert(known_source(source));
  return unary_node("fillna", factor, py::make_tuple(source), py::dict());
}

// ---------------------------------------------------------------------------
// regression

FrameView values_of(const py::handle& obj, const char* what) {
  py::object np = numpy();
  py::object values;
  if (py::hasattr(obj, "to_numpy")) {
    values = obj.attr("to_numpy")(py::arg("dtype") = np.attr("float64"));
  } else {
    values = np.attr("asarray")(obj, py::arg("dtype") = np.attr("float64"));
  }
  return view_of_array(values, what);
}

// With no X and no constant there is nothing to regress on, so this raises the ValueError numpy's
// concatenate gives for an empty list. An X with fewer rows than Y raises IndexError. An X with
// more rows is cut to Y's row count: a 12x5 X used with a 10x5 Y contributes only its first 10
// rows. Columns must match exactly.
py::object regression_fn(py::object Y, py::args X, py::object add_const) {
  const bool with_const = truthy(add_const);
  if (X.size() == 0 && !with_const) {
    raise(PyExc_ValueError, py::str("need at least one array to concatenate"));
  }
  std::vector<FrameView> frames;
  frames.push_back(values_of(Y, "Y"));
  const int64_t nrows = frames[0].view.nrows, ncols = frames[0].view.ncols;
  for (py::handle x : X) {
    FrameView fv = values_of(x, "X");
    if (fv.view.nrows < nrows) {
      raise(PyExc_IndexError, format("index {} is out of bounds for axis 0 with size {}",
                                     fv.view.nrows, fv.view.nrows));
    }
    if (fv.view.ncols != ncols) {
      raise_value_error("operands could not be broadcast together with shapes ({},) ({},)",
                        ncols, fv.view.ncols);
    }
    fv.view.nrows = nrows;
    frames.push_back(std::move(fv));
  }
  std::vector<ck::MatrixView> views;
  for (auto& f : frames) views.push_back(f.view);
  auto out = new_result(nrows, ncols);
  double* dst = out.mutable_data();
  ck::RegressionRow row;
  // The kernel receives Y's view first and then the nx X views, in argument order.
  row.nx = static_cast<int64_t>(X.size());
  row.add_const = with_const;
  {
    py::gil_scoped_release release;
    ck::for_each_row<double>(views, dst, [&]() { return row; });
  }
  return frame_like(out, Y);
}

// At least one X is required. add_const is bound into a functools.partial of regression, because
// CombinedOmbrixFactor.execute passes only frames, in the order Y, X1, X2 and so on.
py::object CS_REGRESSION_fn(py::object Y, py::args X, py::object add_const) {
  if (X.size() == 0) raise(PyExc_ValueError, py::str("CS_REGRESSION: at least one X required"));
  py::object partial = py::module_::import("functools").attr("partial");
  py::dict kw;
  kw["add_const"] = add_const;
  py::object wrapper = call_with(partial, py::make_tuple(ombrix_global("regression")), kw);
  py::tuple args(2 + X.size());
  args[0] = wrapper;
  args[1] = Y;
  for (size_t i = 0; i < X.size(); ++i) args[2 + i] = X[i];
  return call_with(ombrix_global("CombinedOmbrixFactor"), args, py::none());
}

// ---------------------------------------------------------------------------
// symmetric orthogonalisation

void warn_unusable_dates(const std::vector<py::object>& dates) {
  if (dates.empty()) return;
  py::list shown;
  const size_t limit = 10;
  for (size_t i = 0; i < dates.size() && i < limit; ++i) shown.append(py::str(dates[i]));
  py::str listed = py::str(", ").attr("join")(shown);
  if (dates.size() > limit) listed = format("{}, ... ({} more)", listed, dates.size() - limit);
  warn(format("symmetric_orth: the factors' moment matrix is singular or not finite on {} "
              "date(s), left missing: {}",
              dates.size(), listed));
}

// Raises numpy's LinAlgError.
[[noreturn]] void too_few_factors(size_t k) {
  py::object err = numpy().attr("linalg").attr("LinAlgError");
  raise(err, format("symmetric_orth needs at least two factors, got {}", k));
}

// Keyword arguments raise TypeError, an empty call raises IndexError, and a single frame raises
// LinAlgError. The first frame's index and columns are read before the count check. Each frame
// goes through the module's current zscore and is reindexed to the first frame's axes, so the
// kernel sees frames that line up cell for cell.
py::object symmetric_orth_fn(py::args dfs, py::kwargs kwargs) {
  if (kwargs.size() > 0) {
    for (auto item : kwargs) {
      raise_type_error(format("symmetric_orth() got an unexpected keyword argument '{}'",
                              item.first));
    }
  }
  if (dfs.size() == 0) raise(PyExc_IndexError, py::str("tuple index out of range"));
  py::object first = dfs[0];
  py::object index = first.attr("index");
  py::object columns = first.attr("columns");
  if (dfs.size() < 2) too_few_factors(dfs.size());

  py::object zscore = ombrix_global("zscore");
  std::vector<py::object> zframes;
  std::vector<FrameView> views;
  for (py::handle df : dfs) {
    py::object z = zscore(df);
    const bool same = truthy(z.attr("index").attr("equals")(index)) &&
                      truthy(z.attr("columns").attr("equals")(columns));
    // Reindexing only happens when the axes differ, so frames that already match are not copied.
    if (!same) z = z.attr("reindex")(py::arg("index") = index, py::arg("columns") = columns);
    views.push_back(values_of(z, "factor values"));
    zframes.push_back(z);
  }
  const int64_t nrows = views[0].view.nrows, ncols = views[0].view.ncols;
  for (auto& v : views) {
    if (v.view.nrows != nrows || v.view.ncols != ncols) {
      raise_value_error("symmetric_orth: frames of different shapes");
    }
  }
  std::vector<ck::MatrixView> mv;
  for (auto& v : views) mv.push_back(v.view);
  auto out = new_result(nrows, ncols);
  double* dst = out.mutable_data();
  // Holds one flag per date; the kernel sets a date's flag when its moment matrix is unusable, and
  // those dates are warned about after the GIL is taken back.
  std::vector<char> bad(static_cast<size_t>(nrows), 0);
  ck::SymmetricOrthRow row;
  row.k = static_cast<int64_t>(mv.size());
  row.bad = bad.data();
  {
    py::gil_scoped_release release;
    ck::for_each_row<double>(mv, dst, [&]() { return row; });
  }
  std::vector<py::object> unusable;
  for (int64_t i = 0; i < nrows; ++i) {
    if (bad[i]) unusable.push_back(index[py::int_(i)]);
  }
  warn_unusable_dates(unusable);
  return make_frame(out, index, columns);
}

// One date's block: rows (date, instrument), one column per factor.
py::object symmetric_orth_block_fn(py::object df) {
  py::object instruments = df.attr("index").attr("droplevel")(0);
  FrameView fv = values_of(df, "block values");
  const int64_t n = fv.view.nrows, k = fv.view.ncols;
  // The block's columns become the kernel's factor rows of n cells each.
  std::vector<double> cols(static_cast<size_t>(n * k));
  for (int64_t c = 0; c < k; ++c) {
    // Column c fills cols[c*n .. c*n+n-1]: with n=3 instruments, factor 1 occupies cols[3..5].
    for (int64_t i = 0; i < n; ++i) cols[c * n + i] = fv.view.at(i, c);
  }
  std::vector<const double*> rows(static_cast<size_t>(k));
  for (int64_t c = 0; c < k; ++c) rows[c] = cols.data() + c * n;
  auto result = py::array_t<double>(static_cast<py::ssize_t>(n));
  char bad = 0;
  ck::SymmetricOrthRow row;
  row.k = k;
  row.bad = &bad;
  // A block with no factor columns gives an all-missing result without calling the kernel.
  if (k >= 1) {
    row(0, rows.data(), n, result.mutable_data());
  } else {
    for (int64_t i = 0; i < n; ++i) result.mutable_data()[i] = kNaN;
  }
  if (bad) {
    py::object date = py::none();
    // The warning names the block's date, or None when the block has no rows.
    if (n > 0) date = df.attr("index")[py::int_(0)][py::int_(0)];
    warn_unusable_dates({date});
  }
  return pandas().attr("Series")(result, py::arg("index") = instruments);
}

// The X1 and X2 parameters are how the factory requires at least two factors; further factors
// follow them in order.
py::object SYMMETRIC_ORTH_fn(py::object X1, py::object X2, py::args X) {
  py::tuple args(3 + X.size());
  args[0] = ombrix_global("symmetric_orth");
  args[1] = X1;
  args[2] = X2;
  for (size_t i = 0; i < X.size(); ++i) args[3 + i] = X[i];
  return call_with(ombrix_global("CombinedOmbrixFactor"), args, py::none());
}

}  // namespace

PYBIND11_MODULE(ombrix, m) {
  py::options options;
  options.disable_function_signatures();

  // These modules and helpers are bound as module attributes, so module code can refer to them by
  // name.
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
  m.attr("partial") = py::module_::import("functools").attr("partial");
  py::object base = py::module_::import("corvel.interface").attr("AbstractFactor");
  m.attr("AbstractFactor") = base;

  py::list all;
  for (const char* name : {"RANK", "SCALE", "DEMEAN", "CS_ZSCORE", "QUANTILE", "TOP", "BOTTOM",
                           "INDUSTRY_NEUTRALIZE", "CS_REGRESSION_RESIDUAL", "CS_FILLNA",
                           "SYMMETRIC_ORTH"}) {
    all.append(name);
  }
  // __all__ lists only the upper-case factories; the lower-case frame functions stay importable by
  // name.
  m.attr("__all__") = all;

  // OmbrixFactor must exist before UnaryOmbrixFactor, because define_unary_class reads it back
  // from the module.
  define_classes(m, base);
  define_unary_class(m);

  m.def("rank", &rank_fn, py::arg("df"), kRankDoc);
  m.def("RANK", &RANK_fn, py::arg("factor"), py::arg("method") = "average",
        py::arg("ascending") = true, kRANKDoc);
  m.def("scale", &scale_fn, py::arg("df"), py::arg("to") = 1, kScaleDoc);
  m.def("SCALE", &SCALE_fn, py::arg("factor"), py::arg("to") = 1, kSCALEDoc);
  m.def("demean", &demean_fn, py::arg("df"), kDemeanDoc);
  m.def("DEMEAN", &DEMEAN_fn, py::arg("factor"), kDEMEANDoc);
  m.def("zscore", &zscore_fn, py::arg("df"), kZscoreDoc);
  m.def("CS_ZSCORE", &CS_ZSCORE_fn, py::arg("factor"), kCS_ZSCOREDoc);
  // cut_wrapper is bound before quantile, whose lambda captures it as own_cut.
  m.def("cut_wrapper", &cut_wrapper_fn, py::arg("s"), py::arg("bins"), py::arg("labels"));
  m.def(
      "quantile",
      [own_cut = py::object(m.attr("cut_wrapper"))](py::object df, py::object bins,
                                                    py::object ascending) {
        return quantile_fn(df, bins, ascending, own_cut);
      },
      py::arg("df"), py::arg("bins") = 5, py::arg("ascending") = true, kQuantileDoc);
  m.def("QUANTILE", &QUANTILE_fn, py::arg("factor"), py::arg("bins") = 5,
        py::arg("ascending") = true, kQUANTILEDoc);
  m.def("top", &top_fn, py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false,
        kTopDoc);
  m.def("bottom", &bottom_fn, py::arg("df"), py::arg("threshold") = 50, py::arg("pct") = false,
        kBottomDoc);
  m.def("TOP", &TOP_fn, py::arg("factor"), py::arg("threshold") = 50, py::arg("pct") = false,
        kTOPDoc);
  m.def("BOTTOM", &BOTTOM_fn, py::arg("factor"), py::arg("threshold") = 50,
        py::arg("pct") = false, kBOTTOMDoc);
  m.def("industry_neutralize", &industry_neutralize_fn, py::arg("df"),
        py::arg("source") = "citics_2019", kIndustryNeutralizeDoc);
  m.def("INDUSTRY_NEUTRALIZE", &INDUSTRY_NEUTRALIZE_fn, py::arg("factor"),
        py::arg("source") = "citics_2019", kINDUSTRY_NEUTRALIZEDoc);

  // CombinedOmbrixFactor must exist before CS_REGRESSION_RESIDUAL or SYMMETRIC_ORTH builds a node;
  // both look it up at that point.
  define_combined_class(m);

  m.def("regression", &regression_fn, py::arg("Y"), py::kw_only(), py::arg("add_const") = true,
        kRegressionDoc);
  m.def("CS_REGRESSION_RESIDUAL", &CS_REGRESSION_fn, py::arg("Y"), py::kw_only(),
        py::arg("add_const") = true, kCS_REGRESSIONDoc);
  m.def("fillna", &fillna_fn, py::arg("df"), py::arg("source") = "citics_2019", kFillnaDoc);
  m.def("CS_FILLNA", &CS_FILLNA_fn, py::arg("factor"), py::arg("source") = "citics_2019",
        kCS_FILLNADoc);
  // Works on a single date's block, as symmetric_orth_block_fn expects, while symmetric_orth works
  // on whole frames.
  m.def("_symmetric_orth", &symmetric_orth_block_fn, py::arg("df"));
  // Registered without named parameters, so every frame arrives in *dfs and any keyword is
  // rejected inside the function.
  m.def("symmetric_orth", &symmetric_orth_fn);
  m.def("SYMMETRIC_ORTH", &SYMMETRIC_ORTH_fn, py::arg("X1"), py::arg("X2"), kSYMMETRIC_ORTHDoc);
}
