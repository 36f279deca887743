/*
 * Measures, searches, copies and compares texts and counted byte ranges with plain loops and
 * library calls. A search that finds nothing answers with the length, which is never a position
 * inside the range. The counted functions read on through NUL bytes.
 */
#include "text.h"

#include <string.h>

uint32_t text_length(const char *text) {
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

// A text shorter than prefix fails at its own NUL, so nothing past it is read.
int text_starts_with(const char *text, const char *prefix) {
  for (uint32_t i = 0; prefix[i]; ++i)
    if (text[i] != prefix[i]) return 0;
  return 1;
}

uint32_t text_find_last(const char *text, char c) {
  uint32_t last = 0;
  int found = 0;
  uint32_t i = 0;
  for (; text[i]; ++i)
    if (text[i] == c) {
      last = i;
      found = 1;
    }
  return found ? last : i;
}

uint32_t byte_find(const char *bytes, uint32_t n, char c) {
  const void *hit = memchr(bytes, c, n);
  return hit ? static_cast<uint32_t>(static_cast<const char *>(hit) - bytes) : n;
}

uint32_t byte_find_last(const char *bytes, uint32_t n, char c) {
  for (uint32_t i = n; i > 0; --i)
    if (bytes[i - 1] == c) return i - 1;
  return n;
}

void bytes_copy(void *to, uint32_t n, const void *from) {
  // An empty range may carry a null pointer, which memmove must not get even for 0 bytes.
  if (n) memmove(to, from, n);
}

int bytes_compare(const void *a, uint32_t n, const void *b) {
  // Bytes compare as unsigned: 0xff against 0x01 gives 254, where signed chars would give -2.
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (uint32_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] - y[i];
  return 0;
}

bool bytes_equal(const void *a, uint32_t n, const void *b) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    uint64_t p, q;
    // memcpy loads the words without needing alignment; 20 bytes take two words, then four single
    // bytes.
    memcpy(&p, x, 8);
    memcpy(&q, y, 8);
    if (p != q) return false;
  }
  for (; n > 0; --n, ++x, ++y)
    if (*x != *y) return false;
  return true;
}

// The range test leaves other bytes alone: without it '[' (0x5b) would become '{' (0x7b).
static unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

int bytes_compare_nocase(const void *a, uint32_t n, const void *b) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char p = fold(x[i]), q = fold(y[i]);
    if (p != q) return p - q;
  }
  return 0;
}

void bytes_zero(void *bytes, uint32_t n) {
  if (n) memset(bytes, 0, n);
}
