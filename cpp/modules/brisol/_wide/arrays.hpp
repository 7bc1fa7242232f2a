// brisol._wide: the arrays its functions read.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "interop/interop.hpp"

namespace corvel::brisol_wide {

template <typename T>
using CArray = pybind11::array_t<T, pybind11::array::c_style>;

// A contiguous 1-D array of T: the object itself when it already is one (no
// copy), else ValueError.
template <typename T>
CArray<T> exact_array(const pybind11::handle& obj, const char* what) {
  if (!CArray<T>::check_(obj)) {
    interop::raise_value_error("{}: expected contiguous 1-D arrays of {}, got {!r}", what,
                               pybind11::str(pybind11::dtype::of<T>()),
                               pybind11::type::handle_of(obj));
  }
  CArray<T> a = pybind11::reinterpret_borrow<CArray<T>>(obj);
  if (a.ndim() != 1)
    interop::raise_value_error("{}: expected 1-D arrays, got {} dimensions", what, a.ndim());
  return a;
}

}  // namespace corvel::brisol_wide
