#include "rules.h"

#include <unistd.h>

#include "../support/dynstr.h"
#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/iobuf.h"
#include "../support/number.h"
#include "log.h"

static const char *const verdict_texts[] = {" not listed", " allowed", " blocked"};

[[noreturn]] static void rules_unreadable(void) {
  fatal_exit(111, IPSIFT_FATAL, "unable to read ", run.rules_path, ": ", nullptr, nullptr,
             &errno_record);
}

check_result rules_lookup(cdb_reader *reader, const char *key, uint32_t keylen) {
  int found = cdb_reader_lookup(reader, key, keylen);
  if (found == -1) rules_unreadable();
  if (found == 0) return -1;
  // Only the value's first byte counts, so only that byte is read, however
  // long the record says the value is; an empty value allows.
  if (reader->data_len == 0) return 0;
  char first;
  if (cdb_reader_read(reader, &first, 1, reader->data_pos) == -1) rules_unreadable();
  return first == 'D' ? 1 : 0;
}

// The address, then its prefixes a.b.c., a.b., a. (each ending at a dot,
// walking back from the end), then the empty key.
static check_result rules_search(cdb_reader *reader, const char *key, uint32_t keylen) {
  check_result result = rules_lookup(reader, key, keylen);
  for (uint32_t end = keylen; result == -1 && end > 0; --end)
    if (key[end - 1] == '.') result = rules_lookup(reader, key, end);
  if (result == -1) result = rules_lookup(reader, key, 0);
  return result;
}

static void rules_set_reason(const char *key, uint32_t keylen) {
  if (!dynstr_copy_bytes(&block_reason, key, keylen) ||
      !dynstr_append_text(&block_reason, " is blocked (deny) in ") ||
      !dynstr_append_text(&block_reason, run.rules_path))
    out_of_memory();
}

check_result rules_check(const ipv4_addr *addr) {
  int fd = file_open_read(run.rules_path);
  if (fd == -1) rules_unreadable();
  cdb_reader reader;
  cdb_reader_init(&reader);
  cdb_reader_attach(&reader, fd);

  char key[IPV4_TEXT_MAX];
  uint32_t keylen = ipv4_format(key, addr);
  if (run.verbose) {
    log_prefix();
    iobuf_put_text(run.activity_log, "checking: ");
    iobuf_put(run.activity_log, key, keylen);
    iobuf_put_text(run.activity_log, " into ");
    iobuf_put_text(run.activity_log, run.rules_path);
    iobuf_put_text(run.activity_log, "\n");
    iobuf_flush(run.activity_log);
  }

  check_result result = rules_search(&reader, key, keylen);

  // Nothing stays open: the next candidate opens the file anew.
  cdb_reader_release(&reader);
  close(fd);
  if (run.verbose) {
    log_prefix();
    iobuf_put(run.activity_log, key, keylen);
    iobuf_put_text(run.activity_log, verdict_texts[result + 1]);
    iobuf_put_text(run.activity_log, "\n");
    iobuf_flush(run.activity_log);
  }
  if (result == 1) rules_set_reason(key, keylen);
  return result;
}
