// The pool of result blocks: which kept block a request gets (its size, or
// the smallest one at most half as large again), the size of a new block
// (the largest request so far when it would serve), that live blocks are never
// handed out twice, the bound on what is kept between evaluations (the most
// bytes in use at once while one was open), a larger block given back taking
// the place of a smaller kept one, keeping switched off, and the alignment of
// large blocks for huge pages.
#include "check.hpp"
#include "kernels/common/blocks.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using corvel::kernels::BlockPool;
using namespace corvel_test;
using Block = BlockPool::Block;

namespace {

// Takes a block and writes all of it (a block handed out must hold its size).
Block take_written(BlockPool& pool, size_t bytes) {
  Block b = pool.take(bytes);
  std::memset(b.p, 0x5a, b.bytes);
  return b;
}

}  // namespace

TEST(blocks_a_request_takes_its_size_or_the_smallest_at_most_half_as_large_again) {
  struct Case {
    std::vector<size_t> kept;
    size_t request;
    size_t expected;  // the size of the block handed out (the request when fresh)
    bool reused;
  };
  const Case cases[] = {
      {{4096}, 4096, 4096, true},
      {{6144}, 4096, 6144, true},               // half as large again: still served
      {{6145}, 4096, 4096, false},              // beyond: a fresh block
      {{4095}, 4096, 4096, false},              // smaller: never
      {{4500, 5000, 6000}, 4096, 4500, true},   // the smallest that serves
      {{4096, 4500, 5000}, 4096, 4096, true},   // its own size first
      {{2048, 8192, 3000}, 4096, 4096, false},  // none in range
  };
  for (const Case& c : cases) {
    BlockPool pool;
    pool.open();
    std::vector<Block> given;  // taken in ascending sizes: new blocks of their own size
    for (size_t bytes : c.kept) given.push_back(take_written(pool, bytes));
    for (const Block& b : given) pool.give(b);
    const auto before = pool.stats(true);
    CHECK(before.kept_blocks == static_cast<int64_t>(c.kept.size()));
    const Block b = take_written(pool, c.request);
    const auto after = pool.stats(false);
    CHECK_MSG(b.bytes == c.expected,
              "request " + std::to_string(c.request) + " got " + std::to_string(b.bytes));
    CHECK(after.reused == (c.reused ? 1 : 0) && after.fresh == (c.reused ? 0 : 1));
    bool was_kept = false;
    for (const Block& g : given) was_kept = was_kept || g.p == b.p;
    CHECK(was_kept == c.reused);
    pool.give(b);
    pool.close();
  }
}

TEST(blocks_a_new_block_is_as_large_as_the_largest_request_it_would_serve) {
  BlockPool pool;
  pool.open();
  std::vector<Block> live;
  // request, size of the new block
  const size_t steps[][2] = {{6000, 6000}, {4096, 6000}, {3000, 3000}, {7000, 7000},
                             {5000, 7000}, {4667, 7000}, {4666, 4666}, {6000, 7000}};
  for (const auto& step : steps) {
    live.push_back(take_written(pool, step[0]));
    CHECK_MSG(live.back().bytes == step[1],
              "request " + std::to_string(step[0]) + " got " + std::to_string(live.back().bytes));
  }
  CHECK(pool.stats(false).fresh == 8 && pool.stats(false).reused == 0);
  for (const Block& b : live) pool.give(b);
  pool.close();
}

TEST(blocks_live_blocks_are_never_handed_out_twice) {
  BlockPool pool;
  pool.open();
  Random rng(7);
  std::vector<Block> live;
  for (int step = 0; step < 400; ++step) {
    if (!live.empty() && rng.below(2) == 0) {
      const size_t i = static_cast<size_t>(rng.below(static_cast<int64_t>(live.size())));
      pool.give(live[i]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      live.push_back(take_written(pool, 1024 * static_cast<size_t>(1 + rng.below(4))));
    }
    for (size_t a = 0; a < live.size(); ++a) {
      for (size_t b = a + 1; b < live.size(); ++b) {
        const char* pa = static_cast<const char*>(live[a].p);
        const char* pb = static_cast<const char*>(live[b].p);
        CHECK(pa + live[a].bytes <= pb || pb + live[b].bytes <= pa);
      }
    }
  }
  CHECK(pool.stats(false).reused > 0);
  for (const Block& b : live) pool.give(b);
  pool.close();
}

TEST(blocks_kept_between_evaluations_at_most_the_most_in_use_at_once) {
  BlockPool pool;
  const auto none = pool.stats(false);
  CHECK(none.keep && none.idle_limit == 0);
  // Outside any evaluation so far: nothing is kept.
  pool.give(take_written(pool, 4096));
  CHECK(pool.stats(false).kept_blocks == 0);

  pool.open();
  std::vector<Block> live;
  for (int i = 0; i < 3; ++i) live.push_back(take_written(pool, 8192));  // 24 KiB at once
  pool.give(live.back());
  live.pop_back();
  live.push_back(take_written(pool, 8192));
  const Block result = live.back();  // outlives the evaluation
  live.pop_back();
  for (const Block& b : live) pool.give(b);
  pool.close();

  auto s = pool.stats(false);
  CHECK(s.open == 0 && s.idle_limit == 3 * 8192);
  CHECK(s.kept_blocks == 2 && s.kept_bytes == 2 * 8192);
  pool.give(result);  // the caller is done with it
  s = pool.stats(false);
  CHECK(s.kept_blocks == 3 && s.kept_bytes == 3 * 8192);
  // Full: a block of the same size given now is freed, a smaller one too.
  pool.give(take_written(pool, 8192 + 1));
  pool.give(take_written(pool, 100));
  s = pool.stats(false);
  CHECK(s.kept_blocks == 3 && s.kept_bytes == 3 * 8192);

  // The next evaluation reuses them all.
  pool.stats(true);
  pool.open();
  for (int i = 0; i < 3; ++i) live.push_back(take_written(pool, 8192));
  s = pool.stats(false);
  CHECK(s.reused == 3 && s.fresh == 0 && s.kept_blocks == 0);
  for (const Block& b : live) pool.give(b);
  live.clear();
  pool.close();
}

TEST(blocks_a_larger_block_given_back_replaces_the_smallest_kept_one) {
  BlockPool pool;
  pool.open();
  const Block a = take_written(pool, 10000);
  const Block b = take_written(pool, 10000);
  pool.give(a);
  pool.give(b);
  pool.close();  // 20,000 bytes at most between evaluations
  pool.set_keep(false);
  pool.set_keep(true);
  CHECK(pool.stats(false).kept_blocks == 0 && pool.stats(false).idle_limit == 20000);
  const Block small1 = take_written(pool, 6000);
  const Block small2 = take_written(pool, 6000);
  const Block large = take_written(pool, 14000);
  const Block larger = take_written(pool, 15000);
  pool.give(small1);
  pool.give(small2);
  pool.give(large);  // in place of a 6,000-byte block: 20,000 in all
  auto s = pool.stats(false);
  CHECK(s.kept_blocks == 2 && s.kept_bytes == 20000);
  pool.give(larger);  // in place of the other one would make 29,000: freed
  s = pool.stats(false);
  CHECK(s.kept_blocks == 2 && s.kept_bytes == 20000);
  const Block again = take_written(pool, 14000);
  CHECK(again.p == large.p);
  pool.give(again);
  // A block larger than the limit is never kept.
  pool.give(take_written(pool, 20001));
  s = pool.stats(false);
  CHECK(s.kept_blocks == 2 && s.kept_bytes == 20000);
}

TEST(blocks_keeping_switched_off_frees_at_close_and_outside_evaluations) {
  for (const bool switch_while_open : {false, true}) {
    BlockPool pool;
    pool.open();
    const Block a = take_written(pool, 4096);
    const Block b = take_written(pool, 4096);
    pool.give(a);
    if (switch_while_open) {
      CHECK(pool.set_keep(false));
      // Within the evaluation blocks are still lent.
      CHECK(pool.stats(false).kept_blocks == 1);
      pool.close();
      CHECK(pool.stats(false).kept_blocks == 0);
    } else {
      pool.close();
      CHECK(pool.stats(false).kept_blocks == 1);
      CHECK(pool.set_keep(false));
      CHECK(pool.stats(false).kept_blocks == 0);  // freed at once
    }
    const auto s = pool.stats(false);
    CHECK(!s.keep && s.idle_limit == 0 && s.kept_bytes == 0);
    pool.give(b);
    CHECK(pool.stats(false).kept_blocks == 0);
    CHECK(!pool.set_keep(true));
    CHECK(pool.keep() && pool.stats(false).idle_limit == 2 * 4096);
  }
}

TEST(blocks_nested_evaluations_keep_within_the_limit_until_the_last_closes) {
  BlockPool pool;
  pool.set_keep(false);
  pool.open();
  pool.open();
  pool.give(take_written(pool, 4096));
  pool.close();
  CHECK(pool.stats(false).kept_blocks == 1 && pool.stats(false).open == 1);
  pool.close();
  CHECK(pool.stats(false).kept_blocks == 0 && pool.stats(false).open == 0);
  pool.close();  // unbalanced: nothing happens
  CHECK(pool.stats(false).open == 0);
}

// A block of 2 MiB or more starts on a 2 MiB boundary (so that it can be
// backed by huge pages) and holds every byte asked for; a smaller one is
// cache-line aligned.  Both come back from the pool as they were.
TEST(blocks_large_blocks_are_aligned_for_huge_pages) {
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    size_t bytes;
    size_t alignment;
  };
  const Case cases[] = {{kMiB + 8, 64},
                        {2 * kMiB - 8, 64},
                        {2 * kMiB, 2 * kMiB},
                        {2 * kMiB + 8, 2 * kMiB},
                        {7 * kMiB + 3, 2 * kMiB}};
  for (const Case& c : cases) {
    BlockPool pool;
    pool.open();
    const Block b = take_written(pool, c.bytes);
    CHECK(b.bytes >= c.bytes);
    CHECK(reinterpret_cast<uintptr_t>(b.p) % c.alignment == 0);
    pool.give(b);
    const Block again = pool.take(c.bytes);
    CHECK(again.p == b.p);
    pool.give(again);
    pool.close();
  }
}
