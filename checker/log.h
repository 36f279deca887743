// The activity log: one line per entry, "@" and 24 hex digits of the TAI64N
// label, a space, the process id, a space, the text.
//
// An entry is built whole in a fixed buffer and handed to the writer in one
// piece, so it leaves in a single write: runs that share a log file never
// tear each other's lines. An entry longer than the buffer is cut, and
// "[cut]" ends its text. Text that comes from a message or a DNS answer goes
// in through log_put_safe, which writes every control byte and every byte
// above 126 as '?', so no sender can start a line of his own.
//
//   log_on           true when entries are written (-v, or -l)
//   log_begin        starts an entry: the label, the pid (asked once) and
//                    the spaces
//   log_put, log_put_text, log_put_number, log_put_address
//                    append to the entry
//   log_put_safe     appends outside text, at most limit bytes of it; more
//                    cuts the entry
//   log_end          ends the entry with a newline and puts it to the
//                    writer; flush says whether it leaves now
//   tai64n_label     fills 25 bytes with the label of the current time
#ifndef CHECKER_LOG_H
#define CHECKER_LOG_H

#include <stdint.h>

#include "../support/address.h"
#include "../support/iobuf.h"
#include "../support/range.h"

enum { TAI64N_LABEL_SIZE = 25, LOG_ENTRY_SIZE = 1280, LOG_TEXT_CUT = 1000 };

struct activity_log {
  iobuf *writer = nullptr;  // null: the log is off
  uint64_t pid = 0;         // 0 until the first entry
};

struct log_entry {
  char bytes[LOG_ENTRY_SIZE];
  uint32_t length;
  bool cut;
};

[[nodiscard]] inline bool log_on(const activity_log &log) { return log.writer != nullptr; }
void log_begin(activity_log &log, log_entry &e);
void log_put(log_entry &e, byte_range bytes);
void log_put_text(log_entry &e, const char *text);
void log_put_number(log_entry &e, uint64_t number);
void log_put_address(log_entry &e, const ip_address &addr);
void log_put_safe(log_entry &e, byte_range bytes, uint32_t limit);
void log_end(activity_log &log, log_entry &e, bool flush);
void tai64n_label(char *out);

#endif
