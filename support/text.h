// Texts and byte ranges: measuring, searching, copying, comparing.
//
// Texts are NUL-terminated; byte ranges are a pointer and an unsigned 32-bit
// count. Nothing here allocates, prints or keeps state.
//
//   text_length          bytes before the NUL
//   text_starts_with     1 when text begins with prefix (byte-exact), else 0
//   text_find_last       position of the last c, or the length when absent
//   byte_find            position of the first c among n bytes, or n
//   byte_find_last       position of the last c among n bytes, or n
//   bytes_copy           copy n bytes; the source and destination may overlap
//   bytes_compare        0 when equal, else the unsigned difference at the
//                        first differing byte
//   bytes_compare_nocase the same with 'A'..'Z' folded to lower case
//   bytes_equal          true when the n bytes are equal (8 at a time)
//   bytes_zero           set n bytes to 0
//   marks_find           the first byte from at up to end that is one of
//                        the marks (with folded, whose value with 0x20 set
//                        is: a letter mark in either case), or end; sixteen
//                        bytes at a time, for the header's lines and fields
#ifndef SUPPORT_TEXT_H
#define SUPPORT_TEXT_H

#include <stdint.h>
#include <string.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

uint32_t text_length(const char *text);
int text_starts_with(const char *text, const char *prefix);
uint32_t text_find_last(const char *text, char c);
uint32_t byte_find(const char *bytes, uint32_t n, char c);
uint32_t byte_find_last(const char *bytes, uint32_t n, char c);
void bytes_copy(void *to, uint32_t n, const void *from);
int bytes_compare(const void *a, uint32_t n, const void *b);
int bytes_compare_nocase(const void *a, uint32_t n, const void *b);
bool bytes_equal(const void *a, uint32_t n, const void *b);
void bytes_zero(void *bytes, uint32_t n);

template <char... marks>
uint32_t marks_find(const char *p, uint32_t at, uint32_t end, bool folded = false) {
#if defined(__SSE2__)
  const __m128i fold = _mm_set1_epi8(folded ? 0x20 : 0);
  for (; end - at >= 16; at += 16) {
    const __m128i w = _mm_or_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at)), fold);
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(w, _mm_set1_epi8(marks)))), ...);
    const uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (bits) return at + static_cast<uint32_t>(__builtin_ctz(bits));
  }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  const uint64_t fold = folded ? ones * 0x20 : 0;
  for (; end - at >= 8; at += 8) {
    uint64_t w;
    memcpy(&w, p + at, 8);
    w |= fold;
    // A byte equal to a mark is a zero byte of w ^ mark.
    uint64_t zero = 0;
    ((zero |= ((w ^ (ones * static_cast<unsigned char>(marks))) - ones) &
              ~(w ^ (ones * static_cast<unsigned char>(marks)))),
     ...);
    zero &= highs;
    if (zero) return at + static_cast<uint32_t>(__builtin_ctzll(zero)) / 8;
  }
#endif
  for (; at < end; ++at) {
    const char c = folded ? static_cast<char>(p[at] | 0x20) : p[at];
    if (((c == marks) || ...)) return at;
  }
  return end;
}

#endif
