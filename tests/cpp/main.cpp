// Runs the kernels' C++ tests: every test, or those whose names contain the
// first argument. Exit status 0 when all pass.
#include "check.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const char* filter = argc > 1 ? argv[1] : "";
  int run = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const corvel_test::Case& c : corvel_test::cases()) {
    if (std::strstr(c.name, filter) == nullptr) continue;
    corvel_test::failures() = 0;
    c.run();
    ++run;
    if (corvel_test::failures() != 0) {
      ++failed;
      std::fprintf(stderr, "FAILED %s (%lld failed checks)\n", c.name,
                   static_cast<long long>(corvel_test::failures()));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run == 0) {
    std::fprintf(stderr, "kernel_tests: no test matches '%s'\n", filter);
    return 2;
  }
  std::printf("kernel_tests: %d of %d tests passed in %.2f s\n", run - failed, run, seconds);
  return failed == 0 ? 0 : 1;
}
