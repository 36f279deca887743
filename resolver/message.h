// Bounded reading of received DNS messages.
//
// A message_reader is a message (a span of bytes it does not own) and the
// position of the next byte to read, never past the message's end. Every
// read checks the bytes left before it touches one; a read returns true
// with the reader moved past what it read, or false with errno EPROTO
// (ENOMEM for an allocation) and the reader where it was, when the message
// is malformed or ends first.
//
//   message_reader_at         a reader at position (at the end when the
//                             message is shorter)
//   message_left              bytes after the reader's position
//   message_copy_bytes        count bytes to out
//   message_read_u16          a big-endian 16-bit number
//   message_skip              over count bytes
//   message_skip_name         over a name: a pointer ends it, and its second
//                             byte is the next read's business (a pointer
//                             that is the message's last byte leaves the
//                             reader at the end, where the next read fails)
//   message_read_name         the name, pointers followed, into a holder;
//                             the reader moves past the first pointer, if any
//   message_read_name_fixed   the same into a caller's 255-byte area, for
//                             checks that must not allocate
//   message_name_equal        true, past the name, when it is the given name
//                             (ASCII case aside): a read and wire_name_equal
//                             in one pass
//
// Pointers may lead anywhere in the message; a name's reads and pointer hops
// together stop at 1,000, which ends pointer loops.
#ifndef RESOLVER_MESSAGE_H
#define RESOLVER_MESSAGE_H

#include <stdint.h>

#include "../support/span.h"
#include "name.h"

using message_bytes = span<const unsigned char>;

struct message_reader {
  message_bytes message;
  uint32_t position;  // at most message.length
};

constexpr message_reader message_reader_at(message_bytes message, uint32_t position) {
  return {message, position < message.length ? position : message.length};
}
constexpr uint32_t message_left(const message_reader &r) {
  return r.message.length - r.position;
}

[[nodiscard]] bool message_copy_bytes(message_reader *r, unsigned char *out, uint32_t count);
[[nodiscard]] bool message_read_u16(message_reader *r, uint16_t *value);
[[nodiscard]] bool message_skip(message_reader *r, uint32_t count);
[[nodiscard]] bool message_skip_name(message_reader *r);
[[nodiscard]] bool message_read_name(message_reader *r, wire_name *holder);
[[nodiscard]] bool message_read_name_fixed(message_reader *r, unsigned char *name);
[[nodiscard]] bool message_name_equal(message_reader *r, const unsigned char *name);

#endif
