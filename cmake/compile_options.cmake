# What every C++ target of corvel is compiled with: the language level, the
# warnings (errors with CORVEL_WERROR) and the floating-point rules, and the
# header-only kernels as the target corvel_kernels. Included by the top-level
# CMakeLists.txt and by the kernels' own tests (tests/cpp), which build
# without Python.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

# Off by default, so that an install with a newer compiler than ours does not
# fail on a warning we have not seen yet; CI (.ci/run) and tools/dev-build turn
# it on, which keeps the tree free of warnings.
option(CORVEL_WERROR "treat compiler warnings as errors" OFF)

set(CORVEL_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual
    -Wno-unused-parameter)
if(CORVEL_WERROR)
  list(APPEND CORVEL_WARNINGS -Werror)
endif()
# Numeric results must not depend on the compiler's choices: no fast-math,
# no fused multiply-add contraction.
set(CORVEL_FP -fno-fast-math -ffp-contract=off)

find_package(Threads REQUIRED)

# Kernels: header-only, pure C++, no Python headers.
get_filename_component(CORVEL_CPP_DIR "${CMAKE_CURRENT_LIST_DIR}/../cpp" ABSOLUTE)
add_library(corvel_kernels INTERFACE)
target_include_directories(corvel_kernels INTERFACE ${CORVEL_CPP_DIR})
target_link_libraries(corvel_kernels INTERFACE Threads::Threads)
