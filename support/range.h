// A byte range: bytes the range does not own, and their count.
//
//   byte_range(data, n)   n bytes at data
//   text_range            a NUL-terminated text without its NUL
//   dynstr_range          the content of a dynstr
//   range.first(n)        the first n bytes (all of them when there are fewer)
#ifndef SUPPORT_RANGE_H
#define SUPPORT_RANGE_H

#include <stdint.h>

#include "dynstr.h"
#include "text.h"

struct byte_range {
  const char *data = nullptr;
  uint32_t length = 0;

  constexpr byte_range() = default;
  constexpr byte_range(const char *bytes, uint32_t n) : data(bytes), length(n) {}

  constexpr char operator[](uint32_t i) const { return data[i]; }
  constexpr bool empty() const { return length == 0; }
  constexpr byte_range first(uint32_t n) const {
    return byte_range(data, n < length ? n : length);
  }
};

inline byte_range text_range(const char *text) { return byte_range(text, text_length(text)); }
inline byte_range dynstr_range(const dynstr &s) { return byte_range(s.data, s.length); }

#endif
