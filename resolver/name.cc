#include "name.h"

#include <errno.h>

#include "../support/dynstr.h"
#include "../support/text.h"

enum { READ_STEPS_MAX = 1000 };

// Builds a name in a fixed area, label by label, before it is allocated:
// the label being collected sits where it will stay, behind the place of
// its length byte.
struct name_builder {
  unsigned char name[WIRE_NAME_MAX];
  uint32_t name_length;   // the closed labels
  uint32_t label_length;  // bytes of the open label, at name + name_length + 1
};

static int label_close(name_builder *b) {
  if (b->label_length == 0) return 1;  // empty labels are dropped
  if (b->name_length + b->label_length + 1 > WIRE_NAME_MAX) return 0;
  b->name[b->name_length] = static_cast<unsigned char>(b->label_length);
  b->name_length += b->label_length + 1;
  b->label_length = 0;
  return 1;
}

// A label that would not fit the name fails here already: closing it
// would fail all the same.
static int label_add(name_builder *b, unsigned char c) {
  if (b->label_length >= WIRE_LABEL_MAX) return 0;
  uint32_t at = b->name_length + 1 + b->label_length;
  if (at >= WIRE_NAME_MAX) return 0;
  b->name[at] = c;
  ++b->label_length;
  return 1;
}

static int is_octal(char c) { return c >= '0' && c <= '7'; }

// Stores an exact-length copy of a finished name in the holder.
static int name_store(wire_name *holder, const unsigned char *name, uint32_t length) {
  unsigned char *block = static_cast<unsigned char *>(block_alloc(length));
  if (!block) return 0;
  bytes_copy(block, length, name);
  block_free(*holder);
  *holder = block;
  return 1;
}

// The common text, without escapes, in one tight pass: 1 built, 0 failed,
// -1 when an escape needs the full reading.
static int plain_text_build(name_builder *b, const char *text, uint32_t length) {
  unsigned char *name = b->name;
  uint32_t closed = 0, label = 0;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      if (label > 0) {
        name[closed] = static_cast<unsigned char>(label);
        closed += label + 1;
        label = 0;
      }
      continue;
    }
    if (c == '\\') return -1;
    // The label's bytes stay within 63 and within the name's bound, so a
    // label never fails when it closes.
    if (label == WIRE_LABEL_MAX || closed + 1 + label >= WIRE_NAME_MAX) return 0;
    name[closed + 1 + label++] = c;
  }
  if (label > 0) {
    name[closed] = static_cast<unsigned char>(label);
    closed += label + 1;
  }
  b->name_length = closed;
  return 1;
}

int wire_name_from_text(wire_name *holder, const char *text, uint32_t length) {
  errno = EPROTO;
  name_builder b;
  b.name_length = 0;
  b.label_length = 0;
  int plain = plain_text_build(&b, text, length);
  if (plain == 0) return 0;
  if (plain == 1) {
    if (b.name_length + 1 > WIRE_NAME_MAX) return 0;
    b.name[b.name_length++] = 0;
    return name_store(holder, b.name, b.name_length);
  }
  b.name_length = 0;
  uint32_t i = 0;
  while (i < length) {
    char c = text[i++];
    if (c == '.') {
      if (!label_close(&b)) return 0;
      continue;
    }
    if (c == '\\') {
      if (i >= length) break;  // a lone final backslash is ignored
      c = text[i++];
      if (is_octal(c)) {
        uint32_t value = static_cast<uint32_t>(c - '0');
        for (int digits = 1; digits < 3 && i < length && is_octal(text[i]); ++digits)
          value = value * 8 + static_cast<uint32_t>(text[i++] - '0');
        c = static_cast<char>(value & 255);
      }
    }
    if (!label_add(&b, static_cast<unsigned char>(c))) return 0;
  }
  if (!label_close(&b)) return 0;
  if (b.name_length + 1 > WIRE_NAME_MAX) return 0;
  b.name[b.name_length++] = 0;
  return name_store(holder, b.name, b.name_length);
}

uint32_t wire_name_length(const unsigned char *name) {
  uint32_t at = 0;
  while (name[at] != 0) at += name[at] + 1u;
  return at + 1;
}

int wire_name_copy(wire_name *holder, const unsigned char *source) {
  return name_store(holder, source, wire_name_length(source));
}

void wire_name_free(wire_name *holder) {
  block_free(*holder);
  *holder = nullptr;
}

static unsigned char letter_fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

int wire_name_equal(const unsigned char *a, const unsigned char *b) {
  uint32_t length = wire_name_length(a);
  if (length != wire_name_length(b)) return 0;
  for (uint32_t i = 0; i < length; ++i)
    if (letter_fold(a[i]) != letter_fold(b[i])) return 0;
  return 1;
}

uint32_t message_copy_bytes(const unsigned char *message, uint32_t length, uint32_t position,
                            unsigned char *out, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (position >= length) {
      errno = EPROTO;
      return 0;
    }
    out[i] = message[position++];
  }
  return position;
}

uint32_t message_skip_name(const unsigned char *message, uint32_t length, uint32_t position) {
  errno = EPROTO;
  while (position < length) {
    unsigned char c = message[position];
    // A label: 1..63 bytes that must lie inside the message.
    if (c - 1u < 63u) {
      if (c >= length - position) return 0;  // the label runs off the end
      position += c + 1u;
      continue;
    }
    // A pointer ends the name; its second byte is the next reader's business.
    if (c >= 192) return position <= UINT32_MAX - 2 ? position + 2 : 0;
    return c == 0 ? position + 1 : 0;
  }
  return 0;
}

// Follows the compression pointers at *position, counting each hop in
// *steps so that loops end, and noting in *after_pointer where the first
// one ends: the byte reached, or -1.
static int pointers_follow(const unsigned char *message, uint32_t length, uint32_t *position,
                           uint32_t *after_pointer, uint32_t *steps) {
  unsigned char c = message[*position];
  while (c >= 192) {
    if (length - *position < 2) return -1;
    uint32_t target = (c - 192u) * 256 + message[*position + 1];
    if (target >= length) return -1;
    if (*after_pointer == 0) *after_pointer = *position + 2;
    if (++*steps >= READ_STEPS_MAX) return -1;
    *position = target;
    c = message[*position];
  }
  return c;
}

uint32_t message_name_equal(const unsigned char *message, uint32_t length, uint32_t position,
                            const unsigned char *name) {
  errno = EPROTO;
  if (position >= length) return 0;
  // Most replies hold the question as it was sent: the same bytes.
  uint32_t whole = wire_name_length(name);
  if (length - position > whole && bytes_equal(message + position, whole, name))
    return position + whole;
  uint32_t compared = 0;
  uint32_t after_pointer = 0;
  uint32_t steps = 0;
  for (;;) {
    if (++steps >= READ_STEPS_MAX) return 0;
    int length_byte = pointers_follow(message, length, &position, &after_pointer, &steps);
    if (length_byte < 0) return 0;
    unsigned char c = static_cast<unsigned char>(length_byte);
    // Length bytes agree exactly, so the name is never read past its end.
    if (c >= 64 || compared >= WIRE_NAME_MAX || c != name[compared]) return 0;
    ++compared;
    if (c == 0) return after_pointer ? after_pointer : position + 1;
    // The label and the byte after it lie inside the message; the name
    // they would make stays within its bound.
    if (c + 1u >= length - position || compared + c > WIRE_NAME_MAX) return 0;
    steps += c;
    if (steps >= READ_STEPS_MAX) return 0;
    const unsigned char *label = message + position + 1;
    for (uint32_t i = 0; i < c; ++i)
      if (label[i] != name[compared + i] && letter_fold(label[i]) != letter_fold(name[compared + i]))
        return 0;
    compared += c;
    position += c + 1u;
  }
}

uint32_t message_read_name_fixed(const unsigned char *message, uint32_t length,
                                 uint32_t position, unsigned char *name) {
  errno = EPROTO;
  if (position >= length) return 0;
  uint32_t name_length = 0;
  uint32_t label_left = 0;
  uint32_t after_pointer = 0;
  uint32_t steps = 0;
  for (;;) {
    if (++steps >= READ_STEPS_MAX) return 0;
    unsigned char c = message[position];
    if (label_left == 0) {
      int length_byte = pointers_follow(message, length, &position, &after_pointer, &steps);
      if (length_byte < 0) return 0;
      c = static_cast<unsigned char>(length_byte);
      if (c >= 64) return 0;
      if (name_length >= WIRE_NAME_MAX) return 0;
      name[name_length++] = c;
      if (c == 0) break;
      label_left = c;
    } else {
      if (name_length >= WIRE_NAME_MAX) return 0;
      name[name_length++] = c;
      --label_left;
    }
    if (++position >= length) return 0;
  }
  return after_pointer ? after_pointer : position + 1;
}

uint32_t message_read_name(const unsigned char *message, uint32_t length, uint32_t position,
                           wire_name *holder) {
  unsigned char name[WIRE_NAME_MAX];
  uint32_t next = message_read_name_fixed(message, length, position, name);
  if (next == 0) return 0;
  if (!wire_name_copy(holder, name)) return 0;
  return next;
}
