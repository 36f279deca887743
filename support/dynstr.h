// Growable byte strings and the allocator behind them.
//
// block_alloc serves requests from a static 2048-byte pool, carved from the
// top down and never given back, before it turns to malloc. Every request
// is rounded up to the next multiple of 16 strictly above it.
//
//   block_alloc           a block of the rounded size, or null with ENOMEM
//   block_free            gives a heap block back; pool blocks are left alone
//   block_pool_free       the bytes the static pool has left
//   dynstr_reserve        1 when capacity >= n afterwards, 0 on failure
//   dynstr_reserve_more   1 when length + n fit afterwards, 0 on failure
//   dynstr_copy_bytes     content := n bytes
//   dynstr_copy_text      content := text without its NUL
//   dynstr_copy           content := source's content
//   dynstr_append_bytes   content += n bytes
//   dynstr_append_text    content += text without its NUL
//   dynstr_append         content += source's content
//   dynstr_append_byte    content += one byte (no end marker written)
//
// All return 1 on success and 0 when memory runs out; a failed operation
// leaves storage, content and capacity as they were. Content is never
// NUL-terminated: copies and appends of bytes or text put the marker 'Z'
// just after it. A zeroed dynstr is valid and empty.
//
// A dynstr does not own its storage: whoever made it gives it back with
// block_free(s.data), or lets the process end. dynstr_owner is a dynstr
// that gives its storage back when it goes out of scope, for a dynstr that
// lives only as long as a function runs; it is not copied.
#ifndef SUPPORT_DYNSTR_H
#define SUPPORT_DYNSTR_H

#include <stdint.h>

struct dynstr {
  char *data;
  uint32_t length;
  uint32_t capacity;
};

[[nodiscard]] void *block_alloc(uint32_t n);
void block_free(void *block);
uint32_t block_pool_free(void);

[[nodiscard]] int dynstr_reserve(dynstr *s, uint32_t n);
[[nodiscard]] int dynstr_reserve_more(dynstr *s, uint32_t n);
[[nodiscard]] int dynstr_copy_bytes(dynstr *s, const char *bytes, uint32_t n);
[[nodiscard]] int dynstr_copy_text(dynstr *s, const char *text);
[[nodiscard]] int dynstr_copy(dynstr *to, const dynstr *from);
[[nodiscard]] int dynstr_append_bytes(dynstr *s, const char *bytes, uint32_t n);
[[nodiscard]] int dynstr_append_text(dynstr *s, const char *text);
[[nodiscard]] int dynstr_append(dynstr *to, const dynstr *from);
[[nodiscard]] int dynstr_append_byte(dynstr *s, char c);

struct dynstr_owner : dynstr {
  dynstr_owner() : dynstr{nullptr, 0, 0} {}
  ~dynstr_owner() { block_free(data); }
  dynstr_owner(const dynstr_owner &) = delete;
  dynstr_owner &operator=(const dynstr_owner &) = delete;
};

#endif
