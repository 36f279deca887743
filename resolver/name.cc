#include "name.h"

#include <errno.h>

#include "../support/text.h"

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
  holder->take(block);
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

int wire_name_equal(const unsigned char *a, const unsigned char *b) {
  uint32_t length = wire_name_length(a);
  if (length != wire_name_length(b)) return 0;
  return bytes_compare_nocase(a, length, b) == 0;
}
