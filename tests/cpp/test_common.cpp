// The common toolkit's plumbing: the thread driver (every block once, a
// state per thread, the first exception rethrown, blocks streamed while the
// caller works), the incomplete beta function and Student's t against closed
// forms and the binomial sum of integer parameters, the strided views, and
// the memory limit (its files, the groups above, the address-space limit).
#include "check.hpp"
#include "kernels/common/memory.hpp"
#include "kernels/common/parallel.hpp"
#include "kernels/common/special.hpp"
#include "kernels/common/views.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace corvel_test;
namespace k = corvel::kernels;

// ---- the thread driver --------------------------------------------------------

TEST(parallel_blocks_run_every_block_once_with_a_state_per_thread) {
  for (int64_t nblocks : {0, 1, 7, 1000}) {
    for (int64_t threads : {1, 3, 16}) {
      std::vector<std::atomic<int>> runs(static_cast<size_t>(nblocks));
      for (auto& r : runs) r.store(0);
      std::atomic<int> states{0};
      std::atomic<int> mixed{0};
      k::parallel_blocks(
          nblocks, threads,
          [&] { return std::pair<int, std::thread::id>(states++, std::this_thread::get_id()); },
          [&](int64_t b, std::pair<int, std::thread::id>& state) {
            ++runs[static_cast<size_t>(b)];
            if (state.second != std::this_thread::get_id()) ++mixed;  // a state stays on its thread
          });
      bool once = true;
      for (auto& r : runs) once = once && r.load() == 1;
      CHECK_MSG(once && mixed == 0, nblocks << " blocks, " << threads << " threads");
      CHECK_MSG(states <= std::max<int64_t>(1, std::min(threads, nblocks)) &&
                    (nblocks == 0) == (states == 0),
                nblocks << " blocks, " << threads << " threads: " << states.load() << " states");
    }
  }
  // chunks of [0, n): every item once
  for (int64_t chunk : {0, 1, 5, 64}) {
    std::vector<std::atomic<int>> items(101);
    for (auto& r : items) r.store(0);
    k::parallel_chunks(
        101, chunk, 4, [] { return 0; },
        [&](int64_t begin, int64_t end, int&) {
          CHECK(end - begin <= std::max<int64_t>(chunk, 1) && begin < end);
          for (int64_t i = begin; i < end; ++i) ++items[static_cast<size_t>(i)];
        });
    bool once = true;
    for (auto& r : items) once = once && r.load() == 1;
    CHECK_MSG(once, "chunk " << chunk);
  }
  // tasks numbered by thread
  std::vector<std::atomic<int>> tasks(50);
  for (auto& r : tasks) r.store(0);
  std::atomic<bool> ids_ok{true};
  k::run_tasks(4, 50, [&](size_t thread, size_t i) {
    if (thread >= 4) ids_ok = false;
    ++tasks[i];
  });
  bool once = true;
  for (auto& r : tasks) once = once && r.load() == 1;
  CHECK(once && ids_ok);
  // how many threads work is worth
  CHECK(k::available_cpus() >= 1);
  CHECK(k::worker_count(100, 65535) == 1 && k::worker_count(1, int64_t{1} << 30) == 1);
  const int64_t many = k::worker_count(1000, int64_t{1} << 20);
  CHECK(many >= 1 && many <= 16 && many <= k::available_cpus() &&
        k::worker_count(3, int64_t{1} << 20) <= 3);
}

TEST(parallel_blocks_rethrow_the_first_exception_after_every_thread_stops) {
  // on one thread: the blocks after the failing one are not run
  std::atomic<int> ran{0};
  bool caught = false;
  try {
    k::parallel_blocks(
        100, 1, [] { return 0; },
        [&](int64_t b, int&) {
          ++ran;
          if (b == 5) throw std::runtime_error("block 5");
        });
  } catch (const std::runtime_error& e) {
    caught = std::string(e.what()) == "block 5";
  }
  CHECK(caught && ran == 6);
  // on several: the hand-out stops, and nothing runs after the rethrow
  std::atomic<int> after{0};
  std::atomic<bool> done{false};
  caught = false;
  try {
    k::parallel_blocks(
        100000, 4, [] { return 0; },
        [&](int64_t b, int&) {
          if (done) ++after;
          if (b == 10) throw std::logic_error("first");
          std::this_thread::yield();
        });
  } catch (const std::logic_error&) {
    caught = true;
  }
  done = true;
  CHECK(caught && after == 0);
  // a state that cannot be made fails the same way
  caught = false;
  try {
    k::parallel_blocks(
        10, 3, []() -> int { throw std::runtime_error("state"); }, [](int64_t, int&) {});
  } catch (const std::runtime_error&) {
    caught = true;
  }
  CHECK(caught);
}

TEST(block_stream_runs_blocks_as_they_are_published) {
  for (int64_t threads : {1, 2, 6}) {
    std::vector<std::atomic<int>> runs(300);
    for (auto& r : runs) r.store(0);
    std::atomic<int> ready{0};
    {
      k::BlockStream<int> stream(
          threads, [] { return 0; },
          [&](int64_t b, int&) {
            if (b >= ready.load()) ++runs[299];  // a block run before it was published
            ++runs[static_cast<size_t>(b)];
          });
      for (int64_t c = 0; c <= 299; c += 13) {
        ready = static_cast<int>(c);
        stream.publish(c);
        stream.publish(c / 2);  // a smaller count changes nothing
      }
      ready = 299;
      stream.publish(299);
      stream.finish();
    }
    bool once = true;
    for (int64_t b = 0; b < 299; ++b) once = once && runs[b].load() == 1;
    CHECK_MSG(once && runs[299] == 0, threads << " threads");
  }
  // a task's exception comes out of finish()
  bool caught = false;
  try {
    k::BlockStream<int> stream(
        3, [] { return 0; },
        [](int64_t b, int&) {
          if (b == 7) throw std::runtime_error("block 7");
        });
    stream.publish(50);
    stream.finish();
  } catch (const std::runtime_error&) {
    caught = true;
  }
  CHECK(caught);
  // destroyed unfinished (the caller's own work failed): no more blocks, no hang
  std::atomic<int> ran{0};
  {
    k::BlockStream<int> stream(4, [] { return 0; }, [&](int64_t, int&) { ++ran; });
    stream.publish(3);
  }
  CHECK(ran <= 3);
}

// ---- the incomplete beta function ------------------------------------------------

namespace {

// I_x(a, b) for whole a and b: the binomial tail
// sum_{j = a}^{a + b - 1} C(a + b - 1, j) x^j (1 - x)^(a + b - 1 - j), in long double.
long double binomial_tail(int64_t a, int64_t b, long double x) {
  const int64_t n = a + b - 1;
  long double s = 0.0L;
  for (int64_t j = a; j <= n; ++j) {
    const long double log_term = std::lgamma(static_cast<long double>(n + 1)) -
                                 std::lgamma(static_cast<long double>(j + 1)) -
                                 std::lgamma(static_cast<long double>(n - j + 1)) +
                                 j * std::log(x) + (n - j) * std::log1p(-x);
    s += std::exp(log_term);
  }
  return s;
}

}  // namespace

TEST(incomplete_beta_against_closed_forms_and_binomial_tails) {
  const double pi = 3.14159265358979323846;
  // x whose 1 - x is exact, so that the closed forms and the function see
  // the same pair
  for (double x : {0x1p-34, 0x1p-10, 0.125, 0.3125, 0.5, 0.75, 0.96875, 1.0 - 0x1p-30}) {
    const double y = 1.0 - x;
    for (double a : {0.5, 1.0, 2.5, 40.0, 1e5}) {
      const double ia1 = k::incomplete_beta(a, 1.0, x, y);
      CHECK_MSG(std::fabs(ia1 - std::pow(x, a)) <= 1e-13 * std::pow(x, a), "a=" << a << " x=" << x);
      const double i1b = k::incomplete_beta(1.0, a, x, y);
      const double want = -std::expm1(a * std::log1p(-x));
      CHECK_MSG(std::fabs(i1b - want) <= 1e-13 * want,
                "b=" << a << " x=" << x << ": " << show(i1b));
      // the symmetry I_x(a, b) = 1 - I_y(b, a)
      const double ab = k::incomplete_beta(a, 3.0, x, y), ba = k::incomplete_beta(3.0, a, y, x);
      CHECK_MSG(std::fabs(ab + ba - 1.0) <= 1e-13, "a=" << a << " x=" << x);
    }
    const double arc = 2.0 / pi * std::asin(std::sqrt(x));
    CHECK(std::fabs(k::incomplete_beta(0.5, 0.5, x, y) - arc) <= 1e-13 * arc);
  }
  // whole parameters up to a hundred thousand (the degrees of freedom of a
  // few hundred thousand pairs), where the fraction takes longest and the
  // logarithms of the front factor cancel most
  struct Whole {
    int64_t a, b;
    double x;
  };
  const Whole wholes[] = {
      {3, 4, 0.4},           {10, 10, 0.5},           {50, 70, 0.41},      {500, 500, 0.5},
      {500, 500, 0.48},      {900, 100, 0.9},         {1, 800, 0.001},     {200, 3, 0.995},
      {10000, 10000, 0.497}, {100000, 100000, 0.499}, {100000, 2, 0.99998}};
  for (const Whole& w : wholes) {
    const long double want = binomial_tail(w.a, w.b, w.x);
    const double got =
        k::incomplete_beta(static_cast<double>(w.a), static_cast<double>(w.b), w.x, 1.0 - w.x);
    CHECK_MSG(std::fabs(got - want) <= 2e-13L * want, "a=" << w.a << " b=" << w.b << " x=" << w.x
                                                           << ": " << show(got) << ", want "
                                                           << show(static_cast<double>(want)));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CHECK(std::isnan(k::incomplete_beta(1.0, 1.0, nan, 0.5)) &&
        std::isnan(k::incomplete_beta(1.0, 1.0, 0.5, nan)));
  CHECK(std::isnan(k::incomplete_beta(0.0, 1.0, 0.5, 0.5)) &&
        std::isnan(k::incomplete_beta(1.0, -1.0, 0.5, 0.5)));
  CHECK(k::incomplete_beta(2.0, 3.0, 0.0, 1.0) == 0.0 &&
        k::incomplete_beta(2.0, 3.0, 1.0, 0.0) == 1.0);
}

TEST(student_t_two_sided_against_closed_forms) {
  // the closed forms of one, two and three degrees of freedom, in long double
  // (their differences cancel in the far tail)
  const long double pi = 3.14159265358979323846264338327950288L;
  for (double t : {0.0, 0.1, -0.7, 1.0, 2.5, -12.0, 300.0}) {
    const long double at = std::fabs(static_cast<long double>(t));
    const long double df1 = 1.0L - 2.0L / pi * std::atan(at);
    const long double root = std::sqrt(2.0L + at * at);
    const long double df2 = 2.0L / (root * (root + at));
    const long double u = at / std::sqrt(3.0L);
    const long double df3 = 1.0L - 2.0L / pi * (std::atan(u) + u / (1.0L + u * u));
    CHECK_MSG(std::fabs(k::student_t_two_sided(t, 1.0) - df1) <= 1e-13L * df1, "t=" << t);
    CHECK_MSG(std::fabs(k::student_t_two_sided(t, 2.0) - df2) <= 1e-13L * df2, "t=" << t);
    CHECK_MSG(std::fabs(k::student_t_two_sided(t, 3.0) - df3) <= 1e-12L * df3, "t=" << t);
  }
  const double inf = std::numeric_limits<double>::infinity();
  CHECK(k::student_t_two_sided(0.0, 7.0) == 1.0 && k::student_t_two_sided(inf, 7.0) == 0.0 &&
        k::student_t_two_sided(-inf, 7.0) == 0.0);
  CHECK(std::isnan(k::student_t_two_sided(std::nan(""), 7.0)) &&
        std::isnan(k::student_t_two_sided(1.0, 0.0)));
  CHECK(k::correlation_p(1.0, 10) == 0.0 && k::correlation_p(-1.0, 10) == 0.0 &&
        std::fabs(k::correlation_p(0.0, 10) - 1.0) <= 1e-15 &&
        std::isnan(k::correlation_p(std::nan(""), 10)));
}

// ---- strided views ----------------------------------------------------------------------

TEST(views_read_any_strides) {
  const double v[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const k::View1D<double> reversed{v + 11, 4, -3};
  CHECK(reversed[0] == 11 && reversed[3] == 2 && !reversed.contiguous());
  const k::View1D<double> broadcast{v + 4, 5, 0};
  CHECK(broadcast[0] == 4 && broadcast[4] == 4);
  CHECK((k::View1D<double>{v, 12, 1}.contiguous() && k::View1D<double>{v, 1, 7}.contiguous()));
  struct Case {
    k::View2D<double> m;
    double at12;  // element (1, 2)
    bool near, columns;
  };
  const Case cases[] = {
      {{v, 3, 4, 4, 1}, 6.0, true, false},         // row-major
      {{v, 4, 3, 1, 4}, 9.0, false, true},         // column-major
      {{v + 11, 3, 4, -4, -1}, 5.0, true, false},  // both axes reversed
      {{v, 2, 3, 1, 5}, 11.0, false, true},        // columns padded apart
      {{v + 2, 3, 3, 0, 1}, 4.0, false, false},    // a broadcast row: columns are nearer
      {{v, 1, 5, 1, 1}, 3.0, true, true},          // one row
  };
  for (const Case& c : cases) {
    CHECK(c.m.at(1 < c.m.nrows ? 1 : 0, 2) == c.at12 || c.m.nrows == 1);
    CHECK(c.m.rows_are_near() == c.near && c.m.columns_contiguous() == c.columns);
    CHECK(c.m(0, 0) == *c.m.row(0) && c.m.column(2)[0] == c.m.at(0, 2));
  }
  double w[6] = {0, 0, 0, 0, 0, 0};
  k::MutableView2D<double> out{{w + 5, 2, 3, -3, -1}};
  out.set(0, 0, 1.0);
  out.set(1, 2, 2.0);
  CHECK(w[5] == 1.0 && w[0] == 2.0 && out.at(1, 2) == 2.0);
}

// ---- the memory limit ---------------------------------------------------------------------

#if defined(__linux__)
TEST(memory_limit_reads_its_files_and_the_address_space_limit) {
  namespace md = k::memory_detail;
  char pattern[] = "/tmp/corvel-memory-XXXXXX";
  const char* dir = mkdtemp(pattern);
  CHECK(dir != nullptr);
  if (dir == nullptr) return;
  const std::string root(dir);
  auto write = [](const std::string& path, const char* text) { std::ofstream(path) << text; };
  struct File {
    const char* text;
    uint64_t want;
  };
  const File files[] = {{"12345\n", 12345},   {"max\n", md::kUnknown},
                        {"", md::kUnknown},   {"12abc", md::kUnknown},
                        {"-5", md::kUnknown}, {"99999999999999999999999", md::kUnknown}};
  for (const File& f : files) {
    write(root + "/limit", f.text);
    CHECK_MSG(md::read_limit_file(root + "/limit") == f.want, "'" << f.text << "'");
  }
  CHECK(md::read_limit_file(root + "/missing") == md::kUnknown);
  // the smallest limit of the group and every group above it, up to the mount
  mkdir((root + "/a").c_str(), 0700);
  mkdir((root + "/a/b").c_str(), 0700);
  mkdir((root + "/a/b/c").c_str(), 0700);
  write(root + "/memory.max", "5000");
  write(root + "/a/memory.max", "max");
  write(root + "/a/b/memory.max", "7000");
  CHECK(md::group_limit(root, "/a/b/c", "memory.max") == 5000);
  write(root + "/a/memory.max", "3000");
  CHECK(md::group_limit(root, "/a/b/c/", "memory.max") == 3000);
  CHECK(md::group_limit(root + "/a/b", "/c", "memory.max") == 7000);
  for (const char* p :
       {"/a/b/c", "/a/b/memory.max", "/a/b", "/a/memory.max", "/a", "/memory.max", "/limit"}) {
    std::remove((root + p).c_str());
  }
  rmdir(dir);
  // the limit is no more than the machine's memory, and half of it fits
  const uint64_t limit = k::memory_limit();
  CHECK(limit >= (uint64_t{1} << 20) && limit <= md::physical_memory());
  CHECK(k::fits_in_half_memory(0) && k::fits_in_half_memory(limit / 2) &&
        !k::fits_in_half_memory(limit / 2 + 1));
  // an address-space limit below the others is the limit (set for a moment,
  // far above what this process uses)
  struct rlimit old;
  if (getrlimit(RLIMIT_AS, &old) == 0 && old.rlim_cur == RLIM_INFINITY &&
      limit > (uint64_t{32} << 30)) {
    struct rlimit lower = old;
    lower.rlim_cur = uint64_t{32} << 30;
    if (setrlimit(RLIMIT_AS, &lower) == 0) {
      const uint64_t limited = k::memory_limit();
      setrlimit(RLIMIT_AS, &old);
      CHECK(limited == (uint64_t{32} << 30));
    }
  }
}
#endif
