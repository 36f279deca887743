// Arbitrary bytes as dotted text for wire_name_from_text. A success must be a
// well-formed name that survives being written back as text, every byte
// escaped, and converted again; a failure must leave the holder alone.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../resolver/name.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// The name as text with each label byte written \ooo.
uint32_t name_to_text(const unsigned char *name, char *text) {
  uint32_t out = 0;
  for (uint32_t at = 0; name[at] != 0; at += name[at] + 1u) {
    for (uint32_t i = 1; i <= name[at]; ++i) {
      unsigned char c = name[at + i];
      text[out++] = '\\';
      text[out++] = static_cast<char>('0' + (c >> 6));
      text[out++] = static_cast<char>('0' + ((c >> 3) & 7));
      text[out++] = static_cast<char>('0' + (c & 7));
    }
    text[out++] = '.';
  }
  return out;
}

// Text without escapes takes a quicker path; a lone final backslash,
// which is ignored, sends the same text down the full one. Its result.
int full_reading(const char *text, size_t size, wire_name *full) {
  char *escaped = static_cast<char *>(malloc(size + 1));
  for (size_t i = 0; i < size; ++i) escaped[i] = text[i];
  escaped[size] = '\\';
  int result = wire_name_from_text(full, escaped, static_cast<uint32_t>(size + 1));
  free(escaped);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const char *text = reinterpret_cast<const char *>(data);
  wire_name holder;
  check(wire_name_from_text(&holder, "keep", 4) == 1);
  const unsigned char *before = holder.get();
  errno = 0;
  if (wire_name_from_text(&holder, text, static_cast<uint32_t>(size)) == 0) {
    check(errno == EPROTO && holder.get() == before);
    wire_name full;
    if (!memchr(text, '\\', size)) check(full_reading(text, size, &full) == 0);
    return 0;
  }
  const unsigned char *name = holder.get();
  uint32_t length = wire_name_length(name);
  check(length >= 1 && length <= 255);
  if (!memchr(text, '\\', size)) {
    wire_name full;
    check(full_reading(text, size, &full) == 1 && wire_name_length(full.get()) == length);
    for (uint32_t i = 0; i < length; ++i) check(full.get()[i] == name[i]);
  }
  uint32_t at = 0;
  while (name[at] != 0) {
    check(name[at] >= 1 && name[at] <= 63);
    at += name[at] + 1u;
  }
  check(at + 1 == length);

  char again_text[255 * 4];
  wire_name again;
  check(wire_name_from_text(&again, again_text, name_to_text(name, again_text)) == 1);
  check(wire_name_length(again.get()) == length);
  for (uint32_t i = 0; i < length; ++i) check(again.get()[i] == name[i]);
  check(wire_name_equal(name, again.get()) == 1);
  return 0;
}
