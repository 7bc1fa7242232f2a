# Every kernel header has a C++ test of its contract: fails, naming them, when
# a header under cpp/kernels is included by no test source (tests/cpp/*.cpp).
# Run by the build of the tests (the target every_kernel_tested), so that a
# new kernel without a test stops the build:
#   cmake -D CPP_DIR=<cpp> -D TESTS_DIR=<tests/cpp> -P every_kernel_tested.cmake
file(GLOB_RECURSE headers RELATIVE "${CPP_DIR}" "${CPP_DIR}/kernels/*.hpp")
file(GLOB tests "${TESTS_DIR}/*.cpp")
set(included "")
foreach(test IN LISTS tests)
  file(STRINGS "${test}" lines REGEX "^#include \"kernels/.*\\.hpp\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"(kernels/[^\"]*)\".*" "\\1" header "${line}")
    list(APPEND included "${header}")
  endforeach()
endforeach()
set(untested "")
foreach(header IN LISTS headers)
  if(NOT header IN_LIST included)
    list(APPEND untested "${header}")
  endif()
endforeach()
if(untested)
  list(JOIN untested "\n  " names)
  message(FATAL_ERROR "kernel headers that no C++ test includes (tests/cpp):\n  ${names}\n"
                      "Give each a test of its contract.")
endif()
