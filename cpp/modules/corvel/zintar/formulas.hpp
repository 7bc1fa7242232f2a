// The formula table of corvel.zintar: the base fields and the 101 alphas as
// expression text in the reader's notation (reader.hpp).  The module builds
// one tree per entry at import, in table order.
#pragma once

#include <cstddef>

namespace corvel::zintar {

struct Formula {
  const char* name;  // the module global the tree is bound to
  const char* text;
};

// The eight base fields, in binding order.
extern const Formula kBaseFields[];
extern const size_t kBaseFieldCount;

// Alpha n (n = 1, 2, ...) at index n - 1; bound to 'alpha{:03}'.format(n).
extern const char* const kAlphaFormulas[];
extern const size_t kAlphaCount;

}  // namespace corvel::zintar
