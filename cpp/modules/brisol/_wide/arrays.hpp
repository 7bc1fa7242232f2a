// brisol._wide: the arrays its functions read.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "interop/interop.hpp"

namespace corvel::brisol_wide {

template <typename T>
using CArray = pybind11::array_t<T, pybind11::array::c_style>;

// A contiguous 1-D array of T: the object itself when it already is one (no
// copy), else ValueError (interop's reader, without copies).
template <typename T>
CArray<T> exact_array(const pybind11::handle& obj, const char* what) {
  static constexpr interop::ArrayMessages kMessages{
      {interop::Error::kValue, "{arg}: expected contiguous 1-D arrays of {want}, got {cls!r}"},
      {},
      {interop::Error::kValue, "{arg}: expected 1-D arrays, got {ndim} dimensions"},
      {interop::Error::kValue, "{arg}: expected contiguous 1-D arrays of {want}, got {cls!r}"}};
  interop::Read how;
  how.arg = what;
  how.from = interop::From::kNdarray;
  how.elements = interop::Elements::kExact;
  how.messages = &kMessages;
  how.copy = false;
  return pybind11::reinterpret_borrow<CArray<T>>(interop::read_vector<T>(obj, how).owner);
}

}  // namespace corvel::brisol_wide
