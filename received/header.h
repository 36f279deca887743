// The header of a message, fed block by block: its lines, and its
// "Received: from " fields whole (the first line and the lines that
// continue it). Both programs read headers through it: ipsift's reading
// half as its input comes, relaytap block after block.
//
//   header_reader_start  a reader that assembles fields in field and keeps
//                        the first kept_max (at least RECEIVED_FROM's
//                        length) bytes of every other line in kept; with
//                        kept_max just that length, only as far as it
//                        takes to tell whether a line opens a field (a line
//                        shorter than that is kept whole)
//   header_feed          takes bytes up to the next thing to tell, and says
//                        what and how many it took:
//                          none        all of them, and nothing to tell yet
//                          line        a line outside a field is whole; its
//                                      first bytes are in kept
//                          field_line  a line of the open field is whole: it
//                                      is field's bytes from line_start on
//                          field       the open field is whole: the byte
//                                      that begins the next line does not
//                                      continue it (that byte is not taken)
//                          end         the blank line (a lone newline) that
//                                      ends the header was taken
//                          out_of_memory  field could not grow
//   header_input_end     at the end of the input: a last line without its
//                        newline, then the open field, then end
//   header_line_continues  true when a line that begins with the byte
//                        continues the field before it (' ' or '\t')
//
// A field opens with a line that begins with exactly "Received: from " (in
// that letter case, from its first byte). Nothing is read here: the caller
// reads and feeds, and can stop at any event, so that the input is read no
// further than the first byte of the line after a field.
#ifndef RECEIVED_HEADER_H
#define RECEIVED_HEADER_H

#include <stdint.h>

#include "../support/dynstr.h"
#include "../support/range.h"

#define RECEIVED_FROM "Received: from "

enum { RECEIVED_FROM_LENGTH = sizeof RECEIVED_FROM - 1 };

enum class header_event : unsigned char { none, line, field_line, field, end, out_of_memory };

struct header_took {
  header_event event;
  uint32_t used;  // bytes taken from those fed
};

struct header_reader {
  dynstr *field;       // the Received field being assembled
  char *kept;          // the first bytes of a line outside a field
  uint32_t kept_max;
  uint32_t kept_length;
  uint32_t line_start;  // where the line being read begins in field
  bool in_line;         // a line is being read
  bool line_decided;    // its first bytes told whether it opens a field
  bool line_in_field;   // its bytes go to field
  bool field_open;      // field holds a field that may go on
};

void header_reader_start(header_reader &r, dynstr *field, char *kept, uint32_t kept_max);
[[nodiscard]] header_took header_feed(header_reader &r, byte_range bytes);
[[nodiscard]] header_event header_input_end(header_reader &r);

inline bool header_line_continues(char first) { return first == ' ' || first == '\t'; }

#endif
