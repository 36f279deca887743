// Fatal errors and the fixed English error texts.
//
//   fatal_exit   writes t1..t6 (null ones skipped) and the texts of the
//                record chain to error_stream, then "\n", flushes
//                error_stream only, and _exits with code. Never returns.
//   errno_text   constant text for an errno value; never null
//
// errno_record is refreshed by every fatal_exit from the errno current at
// its start (first text errno_text(errno), the others empty); pass it as
// records to end the line with the error text.
#ifndef SUPPORT_FATAL_H
#define SUPPORT_FATAL_H

#include <stdint.h>

struct message_record {
  message_record *next;
  const char *text1;
  const char *text2;
  const char *text3;
};

extern message_record errno_record;

[[noreturn]] void fatal_exit(int code, const char *t1, const char *t2, const char *t3,
                             const char *t4, const char *t5, const char *t6,
                             message_record *records);
const char *errno_text(uint32_t e);

#endif
