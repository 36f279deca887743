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
#ifndef SUPPORT_TEXT_H
#define SUPPORT_TEXT_H

#include <stdint.h>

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

#endif
