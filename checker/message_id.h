// The header's Message-ID, as the verdict line shows it: the value of the
// first Message-ID field (its name in any case), from its first line, or
// from its next line when the first holds only the name; blanks around it
// dropped, at most MESSAGE_ID_MAX bytes kept.
//
//   message_id_note   looks at one header line (continues: it begins with a
//                     blank) and keeps the value once it has come
#ifndef CHECKER_MESSAGE_ID_H
#define CHECKER_MESSAGE_ID_H

#include <stdint.h>

#include "../support/range.h"

enum { MESSAGE_ID_MAX = 200 };

struct message_id {
  bool seen;        // the value is kept
  bool next;        // the field's name came alone: the value is on the next line
  uint32_t length;  // the value's bytes kept in text
  char text[MESSAGE_ID_MAX];
};

void message_id_note(message_id &id, byte_range line, bool continues);

#endif
