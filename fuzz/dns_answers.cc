// Arbitrary bytes as an answer message for both answer parsers: addresses
// come in whole 4-byte entries and TXT text in printable bytes only.
#include <stdint.h>
#include <stdlib.h>

#include "../resolver/lookup.h"
#include "../resolver/random.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

dynstr result;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool seeded = false;
  if (!seeded) {
    unsigned char seed[QUERY_SEED_SIZE] = {};
    query_random_init(seed);
    seeded = true;
  }
  if (size > 70000) return 0;
  uint32_t n = static_cast<uint32_t>(size);
  if (a_answers_parse(&result, data, n) == 0) check(result.length % 4 == 0 && result.length <= n);
  if (txt_answers_parse(&result, data, n) == 0) {
    check(result.length <= n);
    for (uint32_t i = 0; i < result.length; ++i)
      check(result.data[i] >= 32 && result.data[i] < 127);
  }
  return 0;
}
