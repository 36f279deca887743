// SURF against the published definition, and the random source built on it.
#include "../../resolver/random.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>


namespace {

// SURF written out from its definition: 32 rounds, the output mixed after
// the 16th and the 32nd, sum and x never reset.
std::vector<uint32_t> surf_reference(const std::vector<uint32_t> &in,
                                     const std::vector<uint32_t> &seed) {
  auto rotl = [](uint32_t x, unsigned b) { return (x << b) | (x >> (32 - b)); };
  const unsigned amount[] = {5, 7, 9, 13};
  std::vector<uint32_t> t(12), out(seed.begin() + 24, seed.end());
  for (size_t i = 0; i < 12; ++i) t[i] = in[i] ^ seed[12 + i];
  uint32_t x = t[11], sum = 0;
  for (int round = 1; round <= 32; ++round) {
    sum += 0x9e3779b9u;
    for (size_t i = 0; i < 12; ++i) x = t[i] += ((x ^ seed[i]) + sum) ^ rotl(x, amount[i & 3]);
    if (round % 16 == 0)
      for (size_t i = 0; i < 8; ++i) out[i] ^= t[i + 4];
  }
  return out;
}

std::vector<uint32_t> surf_of(const std::vector<uint32_t> &in, const std::vector<uint32_t> &seed) {
  std::vector<uint32_t> out(8);
  surf(out.data(), in.data(), seed.data());
  return out;
}

TEST(Surf, KnownVectors) {
  // Computed separately from the published definition.
  EXPECT_EQ(surf_of(std::vector<uint32_t>(12), std::vector<uint32_t>(32)),
            (std::vector<uint32_t>{0x735f0f53, 0x419bd3ee, 0x99ce0d99, 0x3e3f070d, 0x9fd84c10,
                                   0x7ba57fac, 0x509986cd, 0x4fa60016}));
  std::vector<uint32_t> in(12), seed(32);
  for (uint32_t i = 0; i < 12; ++i) in[i] = i;
  for (uint32_t i = 0; i < 32; ++i) seed[i] = i * 0x9e3779b9u + 1;
  EXPECT_EQ(surf_of(in, seed),
            (std::vector<uint32_t>{0xf949d008, 0x4f703d72, 0x0af9e603, 0x08dba6d3, 0x5f1077db,
                                   0x637fa644, 0xa44bbfec, 0x7feb4f62}));
}

TEST(Surf, MatchesReference) {
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u; };
  for (int k = 0; k < 50; ++k) {
    std::vector<uint32_t> in(12), seed(32);
    for (uint32_t &w : in) w = next();
    for (uint32_t &w : seed) w = next();
    EXPECT_EQ(surf_of(in, seed), surf_reference(in, seed));
  }
}

std::vector<uint32_t> seed_words(const unsigned char *seed) {
  std::vector<uint32_t> w(32);
  for (int i = 0; i < 32; ++i)
    w[i] = seed[4 * i] | seed[4 * i + 1] << 8 | seed[4 * i + 2] << 16 |
           static_cast<uint32_t>(seed[4 * i + 3]) << 24;
  return w;
}

// A start time of the tests' own: 2023-11-14, 123456789 ns.
const tai_stamp START = {TAI_UNIX_EPOCH + 1700000000, 123456789, 0};

// The input block query_random_init makes of a start time: the counter at
// 0, the start's label read as little-endian words, the process ids.
std::vector<uint32_t> input_of(const tai_stamp &start) {
  unsigned char label[16];
  tai_stamp_pack(label, &start);
  std::vector<uint32_t> in(12);
  for (int i = 0; i < 4; ++i)
    in[4 + i] = label[4 * i] | label[4 * i + 1] << 8 | label[4 * i + 2] << 16 |
                static_cast<uint32_t>(label[4 * i + 3]) << 24;
  in[8] = static_cast<uint32_t>(getpid());
  in[9] = static_cast<uint32_t>(getppid());
  return in;
}

TEST(QueryRandom, InitAndDraws) {
  unsigned char seed[QUERY_SEED_SIZE];
  for (int i = 0; i < QUERY_SEED_SIZE; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 3);
  query_random_init(seed, &START);
  std::vector<uint32_t> in = input_of(START);
  EXPECT_EQ(in[4], 0x40u) << "the TAI64 label starts 40 00 00 00, read little-endian";

  // The first block is SURF of counter 1, handed out from the last word.
  in[0] = 1;
  std::vector<uint32_t> block = surf_reference(in, seed_words(seed));
  EXPECT_EQ(query_random(0), 0u) << "n = 0 draws nothing: the next draw is the first word";
  EXPECT_EQ(query_random(0xffffffffu), block[7] % 0xffffffffu);
  EXPECT_EQ(query_random(1), 0u) << "n = 1 still takes a word";
  EXPECT_EQ(query_random(0), 0u);
  for (int i = 5; i >= 0; --i) EXPECT_EQ(query_random(1000), block[i] % 1000) << i;
  // The block used up, the counter goes to 2.
  in[0] = 2;
  EXPECT_EQ(query_random(0xffffffffu), surf_reference(in, seed_words(seed))[7] % 0xffffffffu);

  // Every part of the input counts: another start, another seed.
  tai_stamp later = START;
  later.nanoseconds += 1;
  query_random_init(seed, &later);
  EXPECT_NE(query_random(0xffffffffu), block[7] % 0xffffffffu);
  seed[0] ^= 1;
  query_random_init(seed, &START);
  EXPECT_NE(query_random(0xffffffffu), block[7] % 0xffffffffu);
}

TEST(QueryRandom, DrawsStayBelowN) {
  unsigned char seed[QUERY_SEED_SIZE] = {};
  query_random_init(seed, &START);
  for (uint32_t n : {1u, 2u, 3u, 256u, 64510u, 0x80000001u}) {
    for (int i = 0; i < 2000; ++i) ASSERT_LT(query_random(n), n);
  }
}

TEST(QueryRandom, SpreadsEvenly) {
  unsigned char seed[QUERY_SEED_SIZE];
  ASSERT_EQ(query_seed_fill(seed), 0);
  query_random_init(seed, &START);
  std::map<uint32_t, int> counts;
  for (int i = 0; i < 16000; ++i) ++counts[query_random(16)];
  ASSERT_EQ(counts.size(), 16u);
  for (auto &[value, count] : counts) {
    EXPECT_GT(count, 800) << value;
    EXPECT_LT(count, 1200) << value;
  }
}

TEST(QuerySeedFill, FromTheSystem) {
  unsigned char a[QUERY_SEED_SIZE], b[QUERY_SEED_SIZE];
  ASSERT_EQ(query_seed_fill(a), 0);
  ASSERT_EQ(query_seed_fill(b), 0);
  EXPECT_NE(std::string(a, a + QUERY_SEED_SIZE), std::string(b, b + QUERY_SEED_SIZE));
  EXPECT_NE(std::string(a, a + QUERY_SEED_SIZE), std::string(QUERY_SEED_SIZE, '\0'));
}

TEST(AddressShuffle, SmallAndRemainder) {
  unsigned char seed[QUERY_SEED_SIZE] = {};
  query_random_init(seed, &START);
  for (uint32_t length : {0u, 3u, 4u, 7u}) {
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    address_shuffle(bytes, length);
    EXPECT_EQ(std::string(bytes, bytes + 8), std::string("\1\2\3\4\5\6\7\10")) << length;
  }
  // 9 bytes: two entries and one byte that is never touched.
  for (int i = 0; i < 50; ++i) {
    unsigned char bytes[9] = {1, 1, 1, 1, 2, 2, 2, 2, 9};
    address_shuffle(bytes, 9);
    EXPECT_EQ(bytes[8], 9);
  }
}

TEST(AddressShuffle, PermutesWholeEntriesUniformly) {
  unsigned char seed[QUERY_SEED_SIZE];
  ASSERT_EQ(query_seed_fill(seed), 0);
  query_random_init(seed, &START);
  std::map<std::string, int> orders;
  for (int i = 0; i < 6000; ++i) {
    unsigned char bytes[12] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    address_shuffle(bytes, 12);
    std::string order;
    for (int e = 0; e < 3; ++e) {
      ASSERT_EQ(bytes[4 * e], bytes[4 * e + 3]) << "entries move whole";
      order += static_cast<char>('0' + bytes[4 * e]);
    }
    ++orders[order];
  }
  ASSERT_EQ(orders.size(), 6u);
  for (auto &[order, count] : orders) {
    EXPECT_GT(count, 800) << order;
    EXPECT_LT(count, 1200) << order;
  }
}

}  // namespace
