// numpy's float64 inner loops of log and power, for the native lane.
//
// A ufunc object holds a table of one-dimensional inner loops, one per type
// signature (numpy's documented ufunc object structure: nin, nout, nargs,
// identity, then the tables `functions`, `data`, their count `ntypes`, a
// reserved int, the name and the type numbers).  The loops of numpy.log for
// 'd->d' and of numpy.power for 'dd->d' are read from those tables once, with
// the GIL held, and kept only when every field read agrees with what the
// ufunc reports through Python and the loops give numpy's own answers, bit
// for bit, on probe values (specials, subnormals, wide magnitudes, scalar and
// series exponents).  Otherwise the native lane leaves these operations to
// Python (numpy.log and numpy.power on the arrays).
#include "fennox.hpp"
#include "kernels/engine/math_loops.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace corvel::fennox {

using namespace corvel::interop;
namespace eng = corvel::kernels::engine;

namespace {

// The leading fields of numpy's ufunc object, as numpy documents them.
struct UfuncHead {
  PyObject_HEAD int nin, nout, nargs;
  int identity;
  void** functions;
  void* const* data;
  int ntypes;
  int reserved1;
  const char* name;
  const char* types;
};

constexpr char kDoubleTypeNum = 12;  // NPY_DOUBLE

// The loop of `ufunc` whose every argument is float64, or an unusable loop.
eng::StridedLoop find_loop(const py::object& np, const char* name, int nin) {
  eng::StridedLoop none;
  py::object ufunc = np.attr(name);
  if (!py::type::of(ufunc).is(np.attr("ufunc"))) return none;
  const auto* head = reinterpret_cast<const UfuncHead*>(ufunc.ptr());
  const int nout = 1;
  if (head->nin != nin || head->nout != nout || head->nargs != nin + nout) return none;
  if (head->nin != ufunc.attr("nin").cast<int>() || head->nout != ufunc.attr("nout").cast<int>() ||
      head->ntypes != ufunc.attr("ntypes").cast<int>()) {
    return none;
  }
  if (head->name == nullptr ||
      std::string(head->name) != ufunc.attr("__name__").cast<std::string>() ||
      head->functions == nullptr || head->types == nullptr) {
    return none;
  }
  const std::string signature = std::string(static_cast<size_t>(nin), 'd') + "->d";
  py::list types = as_list(ufunc.attr("types"));
  if (static_cast<int>(py::len(types)) != head->ntypes) return none;
  for (int i = 0; i < head->ntypes; ++i) {
    if (types[static_cast<size_t>(i)].cast<std::string>() != signature) continue;
    for (int j = 0; j < head->nargs; ++j) {
      if (head->types[i * head->nargs + j] != kDoubleTypeNum) return none;
    }
    eng::StridedLoop loop;
    loop.fn = reinterpret_cast<eng::StridedLoopFn>(head->functions[i]);
    loop.data = head->data != nullptr ? head->data[i] : nullptr;
    return loop;
  }
  return none;
}

std::vector<double> probe_values() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0,
                           -0.0,
                           1.0,
                           -1.0,
                           2.0,
                           0.5,
                           inf,
                           -inf,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           1e-300,
                           1e300,
                           -7.25,
                           3.0};
  // Wide magnitudes and both signs, from a fixed sequence.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 240; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    const double e = (u - 0.5) * 60.0;
    v.push_back(((state >> 3) & 1 ? -1.0 : 1.0) * std::exp(e) * (1.0 + u));
  }
  return v;
}

bool same_bits(const double* a, const py::handle& b, size_t n) {
  const interop::F64Vector arr = interop::as_f64_vector(b, "numpy's answer");
  if (static_cast<size_t>(arr.size) != n) return false;
  return std::memcmp(a, arr.data, n * sizeof(double)) == 0;
}

// Runs `check` with numpy's floating-point warnings silenced.
template <typename Check>
bool quietly(const py::object& np, Check check) {
  py::object state = np.attr("errstate")(py::arg("all") = "ignore");
  state.attr("__enter__")();
  bool ok = false;
  try {
    ok = check();
  } catch (...) {
    state.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  state.attr("__exit__")(py::none(), py::none(), py::none());
  return ok;
}

// The loop gives numpy.log's answers on the probe values.
bool log_agrees(const py::object& np, const eng::StridedLoop& loop) {
  const std::vector<double> x = probe_values();
  const size_t n = x.size();
  std::vector<double> out(n);
  eng::call_log(loop, x.data(), static_cast<int64_t>(n), out.data());
  return quietly(np,
                 [&] { return same_bits(out.data(), np.attr("log")(interop::array_of(x)), n); });
}

// The loop gives numpy.power's answers on the probe values, with scalar and
// series exponents.
bool power_agrees(const py::object& np, const eng::StridedLoop& loop) {
  const std::vector<double> x = probe_values();
  const size_t n = x.size();
  const std::vector<double> rev(x.rbegin(), x.rend());
  std::vector<double> out(n);
  return quietly(np, [&] {
    for (double e : {2.0, 0.5, 3.0, -1.0, 1.0 / 3.0, -2.5, 0.0}) {
      eng::call_power(loop, x.data(), 1, &e, 0, static_cast<int64_t>(n), out.data());
      if (!same_bits(out.data(), np.attr("power")(interop::array_of(x), e), n)) return false;
    }
    eng::call_power(loop, x.data(), 1, rev.data(), 1, static_cast<int64_t>(n), out.data());
    return same_bits(out.data(), np.attr("power")(interop::array_of(x), interop::array_of(rev)), n);
  });
}

}  // namespace

const eng::MathLoops* numpy_math_loops() {
  // Found once (with the GIL held, so no two threads race here); the loops are
  // plain function pointers into numpy, which stays loaded.
  static bool searched = false;
  static eng::MathLoops loops;
  if (!searched) {
    searched = true;
    py::object np = py::module_::import("numpy");
    eng::StridedLoop log = find_loop(np, "log", 1);
    if (log.usable() && log_agrees(np, log)) loops.log = log;
    eng::StridedLoop power = find_loop(np, "power", 2);
    if (power.usable() && power_agrees(np, power)) loops.power = power;
  }
  return &loops;
}

}  // namespace corvel::fennox
