// Domain names in DNS wire form, and their owner.
//
// A wire name is a sequence of labels (a length byte 1..63 and that many
// bytes) ended by a zero byte, 255 bytes at most. A wire_name holds one in
// a heap block of exactly its length and gives the block back when it goes
// out of scope or is reset; an empty holder holds none (get() is null).
// A holder moves but is never copied: wire_name_copy makes a copy.
//
//   wire_name_from_text   1 with the holder replaced by the name of dotted
//                         text (\. and \\ escapes, \ooo octal); 0 with errno
//                         EPROTO (bad text) or ENOMEM, holder untouched
//   wire_name_length      bytes of the name, the zero byte included
//   wire_name_copy        1 with the holder replaced by a copy; 0 (ENOMEM)
//   wire_name_equal       1 when equal ignoring ASCII letter case, else 0
//
//   holder.get()          the name held, or null
//   holder.reset()        gives the block back now: the holder is empty
//   holder.take(block)    gives back the block held and holds this one, a
//                         block_alloc block that holds a whole name
#ifndef RESOLVER_NAME_H
#define RESOLVER_NAME_H

#include <stdint.h>

#include "../support/dynstr.h"

enum { WIRE_NAME_MAX = 255, WIRE_LABEL_MAX = 63 };

class wire_name {
 public:
  constexpr wire_name() = default;
  constexpr wire_name(wire_name &&from) : bytes_(from.bytes_) { from.bytes_ = nullptr; }
  wire_name &operator=(wire_name &&from) {
    take(from.bytes_);
    from.bytes_ = nullptr;
    return *this;
  }
  wire_name(const wire_name &) = delete;
  wire_name &operator=(const wire_name &) = delete;
  constexpr ~wire_name() {
    if (bytes_) block_free(bytes_);
  }

  const unsigned char *get() const { return bytes_; }
  void reset() { take(nullptr); }
  void take(unsigned char *block) {
    if (bytes_ != block) block_free(bytes_);
    bytes_ = block;
  }

 private:
  unsigned char *bytes_ = nullptr;
};

[[nodiscard]] int wire_name_from_text(wire_name *holder, const char *text, uint32_t length);
uint32_t wire_name_length(const unsigned char *name);
[[nodiscard]] int wire_name_copy(wire_name *holder, const unsigned char *source);
int wire_name_equal(const unsigned char *a, const unsigned char *b);

#endif
