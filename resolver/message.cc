#include "message.h"

#include <errno.h>

#include "../support/number.h"
#include "../support/text.h"

enum { READ_STEPS_MAX = 1000 };

static bool malformed() {
  errno = EPROTO;
  return false;
}

bool message_copy_bytes(message_reader *r, unsigned char *out, uint32_t count) {
  if (count > message_left(*r)) return malformed();
  bytes_copy(out, count, r->message.data + r->position);
  r->position += count;
  return true;
}

bool message_read_u16(message_reader *r, uint16_t *value) {
  if (message_left(*r) < 2) return malformed();
  u16_unpack_big(r->message.data + r->position, value);
  r->position += 2;
  return true;
}

bool message_skip(message_reader *r, uint32_t count) {
  if (count > message_left(*r)) return malformed();
  r->position += count;
  return true;
}

bool message_skip_name(message_reader *r) {
  const unsigned char *message = r->message.data;
  uint32_t length = r->message.length;
  uint32_t at = r->position;
  while (at < length) {
    unsigned char c = message[at];
    // A label: 1..63 bytes that must lie inside the message.
    if (c - 1u < 63u) {
      if (c >= length - at) break;  // the label runs off the end
      at += c + 1u;
      continue;
    }
    if (c == 0) {
      r->position = at + 1;
      return true;
    }
    if (c < 192) break;
    // A pointer ends the name; its second byte is the next read's business.
    r->position = length - at >= 2 ? at + 2 : length;
    return true;
  }
  return malformed();
}

// Follows the compression pointers at *position, counting each hop in
// *steps so that loops end, and noting in *after_pointer where the first
// one ends: the length byte reached, or -1.
static int pointers_follow(message_bytes m, uint32_t *position, uint32_t *after_pointer,
                           uint32_t *steps) {
  unsigned char c = m[*position];
  while (c >= 192) {
    if (m.length - *position < 2) return -1;
    uint32_t target = (c - 192u) * 256 + m[*position + 1];
    if (target >= m.length) return -1;
    if (*after_pointer == 0) *after_pointer = *position + 2;
    if (++*steps >= READ_STEPS_MAX) return -1;
    *position = target;
    c = m[*position];
  }
  return c;
}

bool message_name_equal(message_reader *r, const unsigned char *name) {
  message_bytes m = r->message;
  uint32_t position = r->position;
  if (position >= m.length) return malformed();
  // Most replies hold the question as it was sent: the same bytes.
  uint32_t whole = wire_name_length(name);
  if (m.length - position > whole && bytes_equal(m.data + position, whole, name)) {
    r->position = position + whole;
    return true;
  }
  uint32_t compared = 0;
  uint32_t after_pointer = 0;
  uint32_t steps = 0;
  for (;;) {
    if (++steps >= READ_STEPS_MAX) return malformed();
    int length_byte = pointers_follow(m, &position, &after_pointer, &steps);
    if (length_byte < 0) return malformed();
    unsigned char c = static_cast<unsigned char>(length_byte);
    // Length bytes agree exactly, so the name is never read past its end.
    if (c >= 64 || compared >= WIRE_NAME_MAX || c != name[compared]) return malformed();
    ++compared;
    if (c == 0) {
      r->position = after_pointer ? after_pointer : position + 1;
      return true;
    }
    // The label and the byte after it lie inside the message; the name
    // they would make stays within its bound.
    if (c + 1u >= m.length - position || compared + c > WIRE_NAME_MAX) return malformed();
    steps += c;
    if (steps >= READ_STEPS_MAX) return malformed();
    const unsigned char *label = m.data + position + 1;
    if (bytes_compare_nocase(label, c, name + compared) != 0) return malformed();
    compared += c;
    position += c + 1u;
  }
}

bool message_read_name_fixed(message_reader *r, unsigned char *name) {
  message_bytes m = r->message;
  uint32_t position = r->position;
  if (position >= m.length) return malformed();
  uint32_t name_length = 0;
  uint32_t label_left = 0;
  uint32_t after_pointer = 0;
  uint32_t steps = 0;
  for (;;) {
    if (++steps >= READ_STEPS_MAX) return malformed();
    unsigned char c = m[position];
    if (label_left == 0) {
      int length_byte = pointers_follow(m, &position, &after_pointer, &steps);
      if (length_byte < 0) return malformed();
      c = static_cast<unsigned char>(length_byte);
      if (c >= 64) return malformed();
      if (name_length >= WIRE_NAME_MAX) return malformed();
      name[name_length++] = c;
      if (c == 0) break;
      label_left = c;
    } else {
      if (name_length >= WIRE_NAME_MAX) return malformed();
      name[name_length++] = c;
      --label_left;
    }
    if (++position >= m.length) return malformed();
  }
  r->position = after_pointer ? after_pointer : position + 1;
  return true;
}

bool message_read_name(message_reader *r, wire_name *holder) {
  unsigned char name[WIRE_NAME_MAX];
  message_reader after = *r;
  if (!message_read_name_fixed(&after, name)) return false;
  if (!wire_name_copy(holder, name)) return false;
  *r = after;
  return true;
}
