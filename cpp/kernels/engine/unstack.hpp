// Reshaping long rows (one value per (instrument, date) pair, given as level
// codes) into a wide date-by-instrument matrix, as pandas' unstack does.
//
//   used_positions(codes, n, n_levels, pos) -> count
//       Marks which of the n_levels level values the n codes use and gives
//       each used one its position among the used ones, in level order
//       (pos[level] = -1 for an unused one).  False (count -1) when a code
//       is outside [0, n_levels).
//   scatter(id_codes, date_codes, values, n, id_pos, date_pos, nrows, out)
//       Writes each value into the column-major nrows x ncols matrix `out`
//       at (date_pos[date], id_pos[id]); false when a pair repeats (out is
//       then partly written).
// Pure C++, no Python headers; O(n + n_levels) time, one byte per cell of
// scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvel::kernels::engine {

inline int64_t used_positions(const int64_t* codes, int64_t n, int64_t n_levels,
                              std::vector<int64_t>& pos) {
  pos.assign(static_cast<size_t>(n_levels), -1);
  for (int64_t r = 0; r < n; ++r) {
    if (codes[r] < 0 || codes[r] >= n_levels) return -1;
    pos[static_cast<size_t>(codes[r])] = 0;
  }
  int64_t count = 0;
  for (auto& p : pos) {
    if (p == 0) p = count++;
  }
  return count;
}

inline bool scatter(const int64_t* id_codes, const int64_t* date_codes, const double* values,
                    int64_t n, const std::vector<int64_t>& id_pos,
                    const std::vector<int64_t>& date_pos, int64_t nrows, int64_t ncols,
                    double* out) {
  std::vector<uint8_t> seen(static_cast<size_t>(nrows * ncols), 0);
  for (int64_t r = 0; r < n; ++r) {
    const int64_t cell = id_pos[static_cast<size_t>(id_codes[r])] * nrows +
                         date_pos[static_cast<size_t>(date_codes[r])];
    if (seen[static_cast<size_t>(cell)]) return false;
    seen[static_cast<size_t>(cell)] = 1;
    out[cell] = values[r];
  }
  return true;
}

}  // namespace corvel::kernels::engine
