// A byte range: bytes the range does not own, and their count; the const
// char case of span (see span.h), with its members and operations.
//
//   byte_range(data, n)   n bytes at data
//   text_range            a NUL-terminated text without its NUL
//   dynstr_range          the content of a dynstr
//   range.first(n)        the first n bytes (all of them when there are fewer)
#ifndef SUPPORT_RANGE_H
#define SUPPORT_RANGE_H

#include <stdint.h>

#include "dynstr.h"
#include "span.h"
#include "text.h"

using byte_range = span<const char>;

inline byte_range text_range(const char *text) { return byte_range(text, text_length(text)); }
inline byte_range dynstr_range(const dynstr &s) { return byte_range(s.data, s.length); }

#endif
