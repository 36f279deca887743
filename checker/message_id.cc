#include "message_id.h"

#include "../support/text.h"

void message_id_note(message_id &id, byte_range line, bool continues) {
  static constexpr char NAME[] = "message-id:";
  const uint32_t name_length = sizeof NAME - 1;
  if (id.seen) return;
  if (continues) {
    if (!id.next) return;
  } else {
    id.next = false;
    if (line.length < name_length || bytes_compare_nocase(line.data, name_length, NAME) != 0)
      return;
    line = byte_range(line.data + name_length, line.length - name_length);
  }
  uint32_t at = 0;
  while (at < line.length && (line[at] == ' ' || line[at] == '\t')) ++at;
  uint32_t end = line.length;
  while (end > at && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' '))
    --end;
  if (end == at) {
    id.next = !continues;
    return;
  }
  uint32_t n = end - at < MESSAGE_ID_MAX ? end - at : uint32_t{MESSAGE_ID_MAX};
  bytes_copy(id.text, n, line.data + at);
  id.length = n;
  id.seen = true;
}
