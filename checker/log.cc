#include "log.h"

#include <unistd.h>

#include "../support/number.h"
#include "../support/tai.h"

static constexpr char CUT_MARK[] = "[cut]";
// Room kept at the end of every entry for the mark and the newline.
static constexpr uint32_t ENTRY_ROOM = LOG_ENTRY_SIZE - (sizeof CUT_MARK - 1) - 1;
// log_begin writes the label, the pid and their spaces without a bound.
// After them an outside text cut at LOG_TEXT_CUT fits whole, with the
// words an entry puts before it ("list #32, TXT record: "): what the log
// shows of a header line or a TXT record is LOG_TEXT_CUT bytes.
static constexpr uint32_t PREFIX_MAX = TAI64N_LABEL_SIZE + 1 + ULONG_TEXT_MAX + 1;
static_assert(PREFIX_MAX + 64 + LOG_TEXT_CUT <= ENTRY_ROOM, "an entry holds a cut text whole");

void tai64n_label(char *out) {
  tai_stamp now;
  unsigned char packed[16];
  tai_stamp_now(&now);
  tai_stamp_pack(packed, &now);
  out[0] = '@';
  for (int i = 0; i < 12; ++i) {
    out[1 + 2 * i] = hex_digit(packed[i] >> 4u);
    out[2 + 2 * i] = hex_digit(packed[i]);
  }
}

void log_begin(activity_log &log, log_entry &e) {
  if (log.pid == 0) log.pid = static_cast<uint64_t>(getpid());
  tai64n_label(e.bytes);
  uint32_t n = TAI64N_LABEL_SIZE;
  e.bytes[n++] = ' ';
  n += ulong_format(e.bytes + n, log.pid);
  e.bytes[n++] = ' ';
  e.length = n;
  e.cut = false;
}

void log_put(log_entry &e, byte_range bytes) {
  uint32_t room = ENTRY_ROOM - e.length;
  if (bytes.length > room) {
    bytes = bytes.first(room);
    e.cut = true;
  }
  bytes_copy(e.bytes + e.length, bytes.length, bytes.data);
  e.length += bytes.length;
}

void log_put_text(log_entry &e, const char *text) { log_put(e, text_range(text)); }

void log_put_number(log_entry &e, uint64_t number) {
  char digits[ULONG_TEXT_MAX];
  log_put(e, byte_range(digits, ulong_format(digits, number)));
}

void log_put_address(log_entry &e, const ip_address &addr) {
  char text[IP_TEXT_MAX];
  log_put(e, byte_range(text, ip_address_format(text, addr)));
}

void log_put_safe(log_entry &e, byte_range bytes, uint32_t limit) {
  if (bytes.length > limit) {
    bytes = bytes.first(limit);
    e.cut = true;
  }
  uint32_t start = e.length;
  log_put(e, bytes);
  for (uint32_t i = start; i < e.length; ++i) {
    unsigned char c = static_cast<unsigned char>(e.bytes[i]);
    if (c < 32 || c > 126) e.bytes[i] = '?';
  }
}

void log_end(activity_log &log, log_entry &e, bool flush) {
  if (e.cut) {
    bytes_copy(e.bytes + e.length, sizeof CUT_MARK - 1, CUT_MARK);
    e.length += sizeof CUT_MARK - 1;
  }
  e.bytes[e.length++] = '\n';
  // An entry never leaves in pieces: the writer either holds it whole or
  // writes it whole, straight from here.
  iobuf_put(log.writer, e.bytes, e.length);
  if (flush) iobuf_flush(log.writer);
}
