#include "dynstr.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "text.h"

enum { POOL_SIZE = 2048 };

alignas(16) static char pool[POOL_SIZE];
static uint32_t pool_free = POOL_SIZE;

uint32_t block_pool_free(void) { return pool_free; }

void *block_alloc(uint32_t n) {
  // A request within 16 of 2^32 has no rounded size.
  if (n >= UINT32_MAX - 15) {
    errno = ENOMEM;
    return nullptr;
  }
  uint32_t size = (n & ~static_cast<uint32_t>(15)) + 16;
  if (size <= pool_free) {
    pool_free -= size;
    return pool + pool_free;
  }
  void *block = malloc(size);
  if (!block) errno = ENOMEM;
  return block;
}

void block_free(void *block) {
  char *b = static_cast<char *>(block);
  if (b >= pool && b < pool + POOL_SIZE) return;
  free(block);
}

// Grows to at least n: one eighth more than asked plus 30 bytes.
static int grow(dynstr *s, uint32_t n) {
  uint64_t wanted = static_cast<uint64_t>(n) + (n >> 3) + 30;
  if (wanted > UINT32_MAX) {
    errno = ENOMEM;
    return 0;
  }
  uint32_t capacity = static_cast<uint32_t>(wanted);
  char *data = static_cast<char *>(block_alloc(capacity));
  if (!data) return 0;
  bytes_copy(data, s->capacity, s->data);
  block_free(s->data);
  s->data = data;
  s->capacity = capacity;
  return 1;
}

int dynstr_reserve(dynstr *s, uint32_t n) {
  if (!s->data) {
    char *data = static_cast<char *>(block_alloc(n));
    if (!data) return 0;
    s->data = data;
    s->length = 0;
    s->capacity = n;
    return 1;
  }
  if (s->capacity >= n) return 1;
  return grow(s, n);
}

int dynstr_reserve_more(dynstr *s, uint32_t n) {
  if (!s->data) return dynstr_reserve(s, n);
  uint64_t total = static_cast<uint64_t>(s->length) + n;
  if (total > UINT32_MAX) {
    errno = ENOMEM;
    return 0;
  }
  if (total <= s->capacity) return 1;
  return grow(s, static_cast<uint32_t>(total));
}

int dynstr_copy_bytes(dynstr *s, const char *bytes, uint32_t n) {
  if (n == UINT32_MAX || !dynstr_reserve(s, n + 1)) return 0;
  bytes_copy(s->data, n, bytes);
  s->length = n;
  s->data[n] = 'Z';
  return 1;
}

int dynstr_copy_text(dynstr *s, const char *text) {
  return dynstr_copy_bytes(s, text, text_length(text));
}

int dynstr_copy(dynstr *to, const dynstr *from) {
  return dynstr_copy_bytes(to, from->data, from->length);
}

int dynstr_append_bytes(dynstr *s, const char *bytes, uint32_t n) {
  if (!s->data) return dynstr_copy_bytes(s, bytes, n);
  if (n == UINT32_MAX || !dynstr_reserve_more(s, n + 1)) return 0;
  // The bytes cannot lie where they go: past the string's end.
  if (n) memcpy(s->data + s->length, bytes, n);
  s->length += n;
  s->data[s->length] = 'Z';
  return 1;
}

int dynstr_append_text(dynstr *s, const char *text) {
  return dynstr_append_bytes(s, text, text_length(text));
}

int dynstr_append(dynstr *to, const dynstr *from) {
  return dynstr_append_bytes(to, from->data, from->length);
}

int dynstr_append_byte(dynstr *s, char c) {
  if (!dynstr_reserve_more(s, 1)) return 0;
  s->data[s->length] = c;
  s->length += 1;
  return 1;
}
