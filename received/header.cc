#include "header.h"

#include <string.h>

#include "../support/text.h"

void header_reader_start(header_reader &r, dynstr *field, char *kept, uint32_t kept_max) {
  r.field = field;
  r.kept = kept;
  r.kept_max = kept_max;
  r.kept_length = 0;
  r.line_start = 0;
  r.in_line = r.line_decided = r.line_in_field = r.field_open = false;
}

static void line_begin(header_reader &r) {
  r.in_line = true;
  r.kept_length = 0;
  // A continuation of a field belongs to it; any other line opens one
  // when it begins with "Received: from ".
  r.line_in_field = r.line_decided = r.field_open;
  r.line_start = r.field_open ? r.field->length : 0;
}

// Whether a line's first RECEIVED_FROM_LENGTH bytes open a field; when
// they do, the field begins empty, to be read whole.
static bool line_opens_field(header_reader &r, const char *first) {
  r.line_decided = true;
  if (first[0] != 'R' || memcmp(first, RECEIVED_FROM, RECEIVED_FROM_LENGTH) != 0) return false;
  r.line_in_field = true;
  r.field->length = 0;
  return true;
}

// The line's next bytes: into the field when the line belongs to one,
// else as far as kept holds them. False when the field cannot grow.
static bool line_append(header_reader &r, byte_range bytes) {
  // A line whose first bytes are all in the block opens a field or not
  // there, without being kept first.
  if (!r.line_decided && r.kept_length == 0 && bytes.length >= RECEIVED_FROM_LENGTH) {
    // A reader that keeps no more than it takes to tell keeps nothing.
    if (!line_opens_field(r, bytes.data) && r.kept_max == RECEIVED_FROM_LENGTH) return true;
  }
  if (!r.line_in_field) {
    const byte_range kept = bytes.first(r.kept_max - r.kept_length);
    memcpy(r.kept + r.kept_length, kept.data, kept.length);
    r.kept_length += kept.length;
    if (r.line_decided || r.kept_length < RECEIVED_FROM_LENGTH) return true;
    if (!line_opens_field(r, r.kept)) return true;
    if (!dynstr_append_bytes(r.field, r.kept, r.kept_length)) return false;
    bytes = bytes.from(kept.length);
  }
  return dynstr_append_bytes(r.field, bytes.data, bytes.length) != 0;
}

// The line just read is whole.
static header_event line_whole(header_reader &r) {
  r.in_line = false;
  if (r.line_in_field) {
    r.field_open = true;
    return header_event::field_line;
  }
  return header_event::line;
}

header_took header_feed(header_reader &r, byte_range bytes) {
  if (!r.in_line) {
    if (bytes.empty()) return {header_event::none, 0};
    // The first byte of a line tells whether the open field goes on.
    if (r.field_open && !header_line_continues(bytes[0])) {
      r.field_open = false;
      return {header_event::field, 0};
    }
    line_begin(r);
  }
  uint32_t e = marks_find<'\n'>(bytes.data, 0, bytes.length);
  uint32_t take = e < bytes.length ? e + 1 : bytes.length;
  if (!line_append(r, bytes.first(take))) return {header_event::out_of_memory, take};
  if (e == bytes.length) return {header_event::none, take};
  header_event event = line_whole(r);
  // A lone newline ends the header.
  if (event == header_event::line && r.kept_length == 1 && r.kept[0] == '\n')
    event = header_event::end;
  return {event, take};
}

header_event header_input_end(header_reader &r) {
  // A last line without a newline is a line still.
  if (r.in_line) return line_whole(r);
  if (r.field_open) {
    r.field_open = false;
    return header_event::field;
  }
  return header_event::end;
}
