// The allocator's pool accounting and the growth rules of dynstr. Pool
// tests run in a fresh process, since the pool belongs to the process.
#include "../../support/dynstr.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "../../support/range.h"

namespace {

// Runs body in a re-executed copy of this test binary, where the pool is
// as at program start; body exits with a non-zero code on a failure.
template <class F>
void in_fresh_process(F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((body(), exit(0)), ::testing::ExitedWithCode(0), "");
}

TEST(BlockAlloc, RoundsEveryRequestToTheNextMultipleOf16) {
  in_fresh_process([] {
    struct { uint32_t ask, takes; } cases[] = {{0, 16}, {15, 16}, {16, 32}, {98, 112}, {1000, 1008}};
    for (auto c : cases) {
      uint32_t before = block_pool_free();
      if (!block_alloc(c.ask)) exit(2);
      if (before - block_pool_free() != c.takes) exit(3);
    }
  });
}

TEST(BlockAlloc, PoolServes128SmallBlocksThenTheHeap) {
  in_fresh_process([] {
    char *last = nullptr;
    for (int i = 0; i < 128; ++i) {
      char *b = static_cast<char *>(block_alloc(1));
      if (last && b != last - 16) exit(2);  // carved from the top down
      last = b;
    }
    if (block_pool_free() != 0) exit(3);
    char *heap = static_cast<char *>(block_alloc(1));
    if (!heap || block_pool_free() != 0) exit(4);
    block_free(last);  // a pool block is left alone
    block_free(heap);
    void *again = block_alloc(1);
    if (again == last) exit(5);
    block_free(again);
  });
}

TEST(BlockAlloc, EachRequestIsJudgedOnItsOwn) {
  in_fresh_process([] {
    if (!block_alloc(2040) || block_pool_free() != 0) exit(2);  // the whole pool
    void *heap = block_alloc(1);
    if (!heap || block_pool_free() != 0) exit(3);
    block_free(heap);
  });
  in_fresh_process([] {
    void *big = block_alloc(4000);
    if (!big || block_pool_free() != 2048) exit(2);  // too big: heap
    if (!block_alloc(10) || block_pool_free() != 2032) exit(3);
    block_free(big);
  });
}

TEST(BlockAlloc, RequestWithoutRoundedSizeFails) {
  errno = 0;
  EXPECT_EQ(block_alloc(UINT32_MAX - 3), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(Dynstr, WorkedSequence) {
  dynstr_owner s;
  ASSERT_EQ(dynstr_copy_text(&s, ""), 1);
  EXPECT_EQ(s.capacity, 1u);
  EXPECT_EQ(s.length, 0u);
  EXPECT_EQ(s.data[0], 'Z');
  char line[60];
  memset(line, 'l', sizeof line);
  ASSERT_EQ(dynstr_append_bytes(&s, line, 60), 1);
  EXPECT_EQ(s.capacity, 98u);  // 61 + 61/8 + 30
  EXPECT_EQ(s.length, 60u);
  EXPECT_EQ(s.data[60], 'Z');
  char *storage = s.data;
  s.length = 0;
  ASSERT_EQ(dynstr_append_bytes(&s, line, 40), 1);
  EXPECT_EQ(s.data, storage) << "an emptied string keeps and reuses its storage";
  ASSERT_EQ(dynstr_reserve(&s, 100), 1);
  EXPECT_EQ(s.capacity, 142u);
  EXPECT_EQ(std::string(s.data, s.length), std::string(40, 'l'));
}

TEST(Dynstr, AppendByteWritesNoMarker) {
  dynstr_owner s;
  ASSERT_EQ(dynstr_append_byte(&s, 'x'), 1);
  EXPECT_EQ(s.capacity, 1u);
  EXPECT_EQ(s.length, 1u);
  EXPECT_EQ(s.data[0], 'x');
  dynstr_owner t;
  ASSERT_EQ(dynstr_copy_bytes(&t, "abc", 0), 1);
  EXPECT_EQ(t.length, 0u);
  EXPECT_EQ(t.data[0], 'Z');
}

TEST(Dynstr, FailedGrowthLeavesTheStringAsItWas) {
  dynstr_owner s;
  ASSERT_EQ(dynstr_copy_text(&s, "keep"), 1);
  dynstr before = s;
  EXPECT_EQ(dynstr_reserve(&s, UINT32_MAX - 8), 0);
  EXPECT_EQ(dynstr_reserve_more(&s, UINT32_MAX - 2), 0);
  EXPECT_EQ(dynstr_append_bytes(&s, "x", UINT32_MAX), 0);
  EXPECT_EQ(s.data, before.data);
  EXPECT_EQ(s.capacity, before.capacity);
  EXPECT_EQ(std::string(s.data, s.length), "keep");
  dynstr_owner empty;
  EXPECT_EQ(dynstr_reserve(&empty, UINT32_MAX), 0);
  EXPECT_EQ(empty.data, nullptr) << "a string without storage keeps none";
}

TEST(Dynstr, GrowthKeepsContentAcrossManyAppends) {
  dynstr_owner s;
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(dynstr_append_bytes(&s, &c, 1), 1);
    want += c;
  }
  EXPECT_EQ(std::string(s.data, s.length), want);
  EXPECT_GE(s.capacity, s.length + 1);
}

TEST(DynstrOwner, StartsEmptyAndGivesItsStorageBack) {
  // Storage too large for the pool comes from the heap, where the sanitizer
  // build's leak check finds an owner that keeps it.
  for (int i = 0; i < 3; ++i) {
    dynstr_owner s;
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.length, 0u);
    EXPECT_EQ(s.capacity, 0u);
    ASSERT_EQ(dynstr_reserve(&s, 4096), 1);
    ASSERT_EQ(dynstr_copy_text(&s, "held"), 1);
    EXPECT_EQ(std::string(dynstr_range(s).data, s.length), "held");
  }
}

}  // namespace
