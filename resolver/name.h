// Domain names in DNS wire form, and bounded readers of received messages.
//
// A wire_name is a sequence of labels (a length byte 1..63 and that many
// bytes) ended by a zero byte, 255 bytes at most, in a heap block of exactly
// its length owned by one holder; an empty holder is null.
//
//   wire_name_from_text   1 with the holder replaced by the name of dotted
//                         text (\. and \\ escapes, \ooo octal); 0 with errno
//                         EPROTO (bad text) or ENOMEM, holder untouched
//   wire_name_length      bytes of the name, the zero byte included
//   wire_name_copy        1 with the holder replaced by a copy; 0 (ENOMEM)
//   wire_name_free        releases the holder's block and empties it
//   wire_name_equal       1 when equal ignoring ASCII letter case, else 0
//
// Message readers take the message, its length and a position, and return
// the position after what they read, or 0 with errno EPROTO (ENOMEM for an
// allocation) when the message is malformed or ends first:
//
//   message_copy_bytes        count bytes to out
//   message_skip_name         steps over a name (a pointer ends it)
//   message_read_name         the name at position, pointers followed, into
//                             a holder; the position is the one after the
//                             first pointer, if any
//   message_read_name_fixed   the same into a caller's 255-byte area, for
//                             checks that must not allocate
//   message_name_equal        the position after the name at position when
//                             it is the given name (ASCII case aside), else
//                             0: a reader and wire_name_equal in one pass
#ifndef RESOLVER_NAME_H
#define RESOLVER_NAME_H

#include <stdint.h>

typedef unsigned char *wire_name;

enum { WIRE_NAME_MAX = 255, WIRE_LABEL_MAX = 63 };

int wire_name_from_text(wire_name *holder, const char *text, uint32_t length);
uint32_t wire_name_length(const unsigned char *name);
int wire_name_copy(wire_name *holder, const unsigned char *source);
void wire_name_free(wire_name *holder);
int wire_name_equal(const unsigned char *a, const unsigned char *b);

uint32_t message_copy_bytes(const unsigned char *message, uint32_t length, uint32_t position,
                            unsigned char *out, uint32_t count);
uint32_t message_skip_name(const unsigned char *message, uint32_t length, uint32_t position);
uint32_t message_read_name(const unsigned char *message, uint32_t length, uint32_t position,
                           wire_name *holder);
uint32_t message_read_name_fixed(const unsigned char *message, uint32_t length,
                                 uint32_t position, unsigned char *name);
uint32_t message_name_equal(const unsigned char *message, uint32_t length, uint32_t position,
                            const unsigned char *name);

#endif
