// span<T>: items the span does not own, and their count; a trimmed-down
// std::span with a 32-bit count, for the pointer-and-length pairs that the
// parsers of outside input pass around. span<const T> reads, span<T> may
// also write, and a span<T> converts to a span<const T>.
//
//   span(data, n)     n items at data
//   s[i]              item i (i < length)
//   s.empty()         true when the span holds no items
//   s.first(n)        the first n items (all of them when there are fewer)
//   s.from(i)         the items after the first i (none when i >= length)
//   begin(), end()    for range-based loops
#ifndef SUPPORT_SPAN_H
#define SUPPORT_SPAN_H

#include <stdint.h>

template <typename T>
struct span {
  T *data = nullptr;
  uint32_t length = 0;

  constexpr span() = default;
  constexpr span(T *items, uint32_t n) : data(items), length(n) {}
  // A read-only view of a writable span (T is const U), never the reverse.
  template <typename U>
    requires requires(U (*from)[]) { static_cast<T (*)[]>(from); }
  constexpr span(const span<U> &other) : data(other.data), length(other.length) {}

  constexpr T &operator[](uint32_t i) const { return data[i]; }
  constexpr bool empty() const { return length == 0; }
  constexpr span first(uint32_t n) const { return span(data, n < length ? n : length); }
  constexpr span from(uint32_t i) const {
    return i < length ? span(data + i, length - i) : span(data + length, 0);
  }
  constexpr T *begin() const { return data; }
  constexpr T *end() const { return data + length; }
};

#endif
