// Long rows into wide matrices by their codes, in one pass and without
// sorting: what pandas' unstack does for a two-level index.
//
// Long rows come in chunks; row r of a chunk has a row code row[r], a
// column code col[r] and one value per field, values[f][r].  The wide form
// has one row per row code that occurs and one column per column code that
// occurs (an axis may keep every code of its range instead), each axis in
// the order of its codes (or an order the caller gives), and a cell for
// every (row, column); a cell no long row gives holds `fill`.
//
//   Unstack u;  u.rows = axis(...);  u.cols = axis(...);  u.row_major = ...;
//   u.plan(chunks, threads)
//       marks and numbers the codes the rows use; false when a code lies
//       outside its axis's range lo..hi (a -1 on an axis with skip_missing
//       leaves its row out instead: neither of its codes counts), or when an
//       axis's order is not a permutation of its range.
//   u.scatter(chunks, outs, fill, threads, repeats)
//       writes every field of every row into its cell of outs[f] (nrows x
//       ncols, column-major unless row_major; not initialised), then `fill`
//       into the cells no row gave.  With Repeats::kRefuse it returns false
//       when two rows fall in one cell (the outputs are then partly
//       written); with Repeats::kLastWins the later row's values stay and
//       the rows are written in order on this thread.  The chunks must be
//       the ones planned.
//   u.cell(row_code, col_code)
//       the cell of a pair of codes, -1 when either has no position.
//   u.take(row, col, n, src, missing, out)
//       the way back: out[r] = src[cell(row[r], col[r])] for r < n, or
//       `missing` where the pair has no cell.
//
// Both passes share the work among up to `threads` threads: pieces of up to
// 2^16 rows of a chunk (the thread taking one writes every field of its
// rows), then pieces of the cells for the fill.  When no two rows fall in
// one cell every cell is written once, by whichever thread, with the same
// value, so the result does not depend on the thread count.
//
// O(rows x fields + the axes' ranges) time; one bit per cell and, per
// thread, one byte per code of each range of scratch.  Pure C++, no Python
// headers.
#pragma once

#include "kernels/common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace corvel::kernels {

template <typename C, typename V = double>
struct CodedRows {
  const C* row = nullptr;
  const C* col = nullptr;
  int64_t n = 0;
  std::vector<const V*> values;  // one array of n values per field
};

struct UnstackAxis {
  int64_t lo = 0;
  int64_t hi = -1;                 // codes lo..hi are accepted (hi = lo - 1: none)
  bool skip_missing = false;       // a row whose code here is -1 is left out
  bool keep_unused = false;        // every code of lo..hi has a position
  const int64_t* order = nullptr;  // order[k]: the k-th code - lo; null: ascending
  // set by plan:
  std::vector<int64_t> position;  // code - lo -> position, or -1
  std::vector<int64_t> codes;     // the codes by position

  static UnstackAxis range(int64_t lo, int64_t hi) {
    UnstackAxis a;
    a.lo = lo;
    a.hi = hi;
    return a;
  }
  int64_t span() const { return hi - lo + 1; }
  int64_t size() const { return static_cast<int64_t>(codes.size()); }
  int64_t at(int64_t code) const {
    return code < lo || code > hi ? -1 : position[static_cast<size_t>(code - lo)];
  }
};

enum class Repeats { kRefuse, kLastWins };

class Unstack {
 public:
  UnstackAxis rows, cols;
  bool row_major = false;

  int64_t nrows() const { return rows.size(); }
  int64_t ncols() const { return cols.size(); }

  // Strides of the outputs, in elements, along a column and along a row.
  int64_t row_stride() const { return row_major ? ncols() : 1; }
  int64_t col_stride() const { return row_major ? 1 : nrows(); }

  int64_t cell(int64_t row_code, int64_t col_code) const {
    const int64_t i = rows.at(row_code), j = cols.at(col_code);
    return i < 0 || j < 0 ? -1 : i * row_stride() + j * col_stride();
  }

  template <typename C, typename V>
  void take(const C* row, const C* col, int64_t n, const V* src, V missing, V* out) const {
    for (int64_t r = 0; r < n; ++r) {
      const int64_t at = cell(row[r], col[r]);
      out[r] = at < 0 ? missing : src[at];
    }
  }

  template <typename C, typename V>
  bool plan(const std::vector<CodedRows<C, V>>& chunks, int threads) {
    if (rows.span() < 0 || cols.span() < 0) return false;
    const std::vector<Piece> pieces = pieces_of(chunks);
    const size_t nt = std::min(pieces.size(), static_cast<size_t>(std::max(threads, 1)));
    // Each thread marks what its pieces use in bytes of its own.
    std::vector<std::vector<uint8_t>> rows_seen(std::max<size_t>(nt, 1)),
        cols_seen(rows_seen.size());
    std::vector<uint8_t> started(rows_seen.size(), 0);
    std::atomic<bool> in_range{true};
    run_tasks(nt, pieces.size(), [&](size_t t, size_t i) {
      if (!started[t]) {
        rows_seen[t].assign(static_cast<size_t>(rows.span()), 0);
        cols_seen[t].assign(static_cast<size_t>(cols.span()), 0);
        started[t] = 1;
      }
      uint8_t* rs = rows_seen[t].data();
      uint8_t* cs = cols_seen[t].data();
      // locals, so that the byte stores below need not reload them
      const CodedRows<C, V>& c = chunks[pieces[i].chunk];
      const C* row = c.row;
      const C* col = c.col;
      const int64_t from = pieces[i].from, to = pieces[i].to;
      const Skip skip(rows, cols);
      const int64_t rlo = rows.lo, rhi = rows.hi, clo = cols.lo, chi = cols.hi;
      for (int64_t r = from; r < to; ++r) {
        const int64_t a = row[r];
        const int64_t b = col[r];
        if (skip(a, b)) continue;
        if (a < rlo || a > rhi || b < clo || b > chi) {
          in_range.store(false, std::memory_order_relaxed);
          return;
        }
        rs[a - rlo] = 1;
        cs[b - clo] = 1;
      }
    });
    if (!in_range.load()) return false;
    return number(rows, rows_seen, started) && number(cols, cols_seen, started);
  }

  template <typename C, typename V>
  bool scatter(const std::vector<CodedRows<C, V>>& chunks, const std::vector<V*>& outs, V fill,
               int threads, Repeats repeats = Repeats::kRefuse) const {
    const size_t nf = outs.size();
    const int64_t cells = nrows() * ncols();
    const size_t words = static_cast<size_t>((cells + 63) / 64);
    const bool refuse = repeats == Repeats::kRefuse;
    const std::vector<Piece> pieces = pieces_of(chunks);
    // One bit per cell, set by the row that writes it: plain words on one
    // thread, atomic ones shared by several.
    std::vector<uint64_t> seen(words, 0);
    const size_t nt =
        refuse ? std::min(pieces.size(), static_cast<size_t>(std::max(threads, 1))) : 1;
    if (nt <= 1) {
      PlainBits bits{seen.data(), words, words, 0};
      for (const Piece& p : pieces) {
        if (!write_rows(chunks[p.chunk], p.from, p.to, outs.data(), nf, refuse, bits)) {
          return false;
        }
      }
      bits.flush();
    } else {
      std::unique_ptr<std::atomic<uint64_t>[]> shared(new std::atomic<uint64_t>[words]);
      for (size_t w = 0; w < words; ++w) shared[w].store(0, std::memory_order_relaxed);
      std::atomic<bool> unique{true};
      run_tasks(nt, pieces.size(), [&](size_t, size_t i) {
        SharedBits bits{shared.get()};
        const Piece& p = pieces[i];
        if (!write_rows(chunks[p.chunk], p.from, p.to, outs.data(), nf, refuse, bits)) {
          unique.store(false, std::memory_order_relaxed);
        }
      });
      if (!unique.load()) return false;
      for (size_t w = 0; w < words; ++w) seen[w] = shared[w].load(std::memory_order_relaxed);
    }
    if (nf == 0) return true;
    // `fill` into the cells no row marked, a piece of 2^14 words (2^20
    // cells) at a time.
    constexpr size_t kPiece = size_t{1} << 14;
    const size_t npieces = (words + kPiece - 1) / kPiece;
    const size_t fill_threads = static_cast<size_t>(std::max(threads, 1));
    run_tasks(std::min(fill_threads, npieces), npieces, [&](size_t, size_t p) {
      const size_t w1 = std::min(words, (p + 1) * kPiece);
      for (size_t w = p * kPiece; w < w1; ++w) {
        const int64_t from = static_cast<int64_t>(w) * 64;
        const int64_t valid = std::min<int64_t>(64, cells - from);
        uint64_t missing = ~seen[w];
        if (valid < 64) missing &= (uint64_t{1} << valid) - 1;
        // each unmarked cell in turn (the lowest set bit of `missing`)
        for (; missing != 0; missing &= missing - 1) {
          const int64_t at = from + __builtin_ctzll(missing);
          for (size_t f = 0; f < nf; ++f) outs[f][at] = fill;
        }
      }
    });
    return true;
  }

 private:
  // The marks of the cells written: set(word, bit) sets a bit and says
  // whether it was set already.  PlainBits keeps the word being marked in
  // hand while the rows stay in it (one thread); SharedBits are atomic.
  struct PlainBits {
    uint64_t* seen;
    size_t words;
    size_t held;  // words: none
    uint64_t word;
    bool set(size_t w, uint64_t bit) {
      if (w != held) {
        flush();
        held = w;
        word = seen[w];
      }
      const bool was = (word & bit) != 0;
      word |= bit;
      return was;
    }
    void flush() {
      if (held < words) seen[held] = word;
    }
  };
  struct SharedBits {
    std::atomic<uint64_t>* seen;
    bool set(size_t w, uint64_t bit) {
      return (seen[w].fetch_or(bit, std::memory_order_relaxed) & bit) != 0;
    }
  };

  // Writes rows from..to - 1 of a chunk; false at a repeated cell when
  // `refuse`.  Everything the loop reads is copied to locals first (the
  // marks' stores could otherwise alias them).
  template <typename C, typename V, typename Bits>
  bool write_rows(const CodedRows<C, V>& c, int64_t from, int64_t to, V* const* out, size_t nf,
                  bool refuse, Bits& marks) const {
    // one field (the common case) with the count known to the compiler
    return nf == 1 ? write_rows_of<1>(c, from, to, out, nf, refuse, marks)
                   : write_rows_of<0>(c, from, to, out, nf, refuse, marks);
  }
  template <size_t kFields, typename C, typename V, typename Bits>
  bool write_rows_of(const CodedRows<C, V>& c, int64_t from, int64_t to, V* const* out, size_t nf,
                     bool refuse, Bits& marks) const {
    const size_t nfields = kFields > 0 ? kFields : nf;
    Bits bits = marks;
    const C* row = c.row;
    const C* col = c.col;
    const V* const* values = c.values.data();
    const Skip skip(rows, cols);
    const int64_t rlo = rows.lo, clo = cols.lo, rs = row_stride(), cs = col_stride();
    const int64_t* rpos = rows.position.data();
    const int64_t* cpos = cols.position.data();
    bool ok = true;
    for (int64_t r = from; r < to; ++r) {
      const int64_t a = row[r];
      const int64_t b = col[r];
      if (skip(a, b)) continue;
      const int64_t at = rpos[a - rlo] * rs + cpos[b - clo] * cs;
      if (bits.set(static_cast<size_t>(at >> 6), uint64_t{1} << (at & 63)) && refuse) {
        ok = false;
        break;
      }
      for (size_t f = 0; f < nfields; ++f) out[f][at] = values[f][r];
    }
    marks = bits;
    return ok;
  }

  // Whether a row is left out: a -1 on an axis that skips them.
  struct Skip {
    bool rows, cols;
    Skip(const UnstackAxis& r, const UnstackAxis& c) : rows(r.skip_missing), cols(c.skip_missing) {}
    bool operator()(int64_t row_code, int64_t col_code) const {
      return (row_code == -1 && rows) || (col_code == -1 && cols);
    }
  };

  // Rows from..to - 1 of one chunk: a task of up to 2^16 rows.
  struct Piece {
    size_t chunk;
    int64_t from, to;
  };

  template <typename C, typename V>
  static std::vector<Piece> pieces_of(const std::vector<CodedRows<C, V>>& chunks) {
    constexpr int64_t kRows = int64_t{1} << 16;
    std::vector<Piece> out;
    for (size_t c = 0; c < chunks.size(); ++c) {
      for (int64_t r = 0; r < chunks[c].n; r += kRows) {
        out.push_back(Piece{c, r, std::min(chunks[c].n, r + kRows)});
      }
    }
    return out;
  }

  // Positions of the used codes of an axis (all of them with keep_unused),
  // in the axis's order; false when the order is no permutation.
  static bool number(UnstackAxis& axis, const std::vector<std::vector<uint8_t>>& seen,
                     const std::vector<uint8_t>& started) {
    const int64_t span = axis.span();
    axis.position.assign(static_cast<size_t>(span), -1);
    axis.codes.clear();
    std::vector<uint8_t> listed;
    if (axis.order != nullptr) listed.assign(static_cast<size_t>(span), 0);
    for (int64_t k = 0; k < span; ++k) {
      const int64_t i = axis.order == nullptr ? k : axis.order[k];
      if (axis.order != nullptr) {
        if (i < 0 || i >= span || listed[static_cast<size_t>(i)]) return false;
        listed[static_cast<size_t>(i)] = 1;
      }
      bool used = axis.keep_unused;
      for (size_t t = 0; !used && t < seen.size(); ++t) {
        used = started[t] && seen[t][static_cast<size_t>(i)];
      }
      if (!used) continue;
      axis.position[static_cast<size_t>(i)] = static_cast<int64_t>(axis.codes.size());
      axis.codes.push_back(axis.lo + i);
    }
    return true;
  }
};

}  // namespace corvel::kernels
