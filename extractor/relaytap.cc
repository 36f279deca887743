// relaytap: appends the relay address of the message on descriptor 0 to a
// file, as one line of dotted text. It reads the header only as far as the
// first "Received: from " line that yields an address (after skipping as
// many such lines as -s says) and always lets the delivery go on (exit 0),
// unless it cannot start (exit 111).
#include <unistd.h>

#include "../support/dynstr.h"
#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/iobuf.h"
#include "../support/number.h"
#include "../support/option.h"
#include "../support/received.h"

#define FATAL "relaytap: fatal: "

[[noreturn]] static void usage_exit(void) {
  iobuf_put_text(&error_stream, "relaytap: usage: relaytap [-s num] out\n\n");
  iobuf_put_text(&error_stream, " out is a file where relaytap appends sender IP\n");
  iobuf_put_text(&error_stream, " you can skip first ``num'' IPs with option -s\n");
  iobuf_put_text(&error_stream, "\nThe program exit status may be:\n");
  iobuf_put_text(&error_stream, " 0    normal processing\n");
  iobuf_put_text(&error_stream, " 111  when fails or out file is not given\n");
  iobuf_flush(&error_stream);
  _exit(111);
}

[[noreturn]] static void out_of_memory(void) {
  fatal_exit(111, FATAL, "out of memory", nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The first address of the header that is not skipped, or 0 when the
// header (or the input) ends first.
static int relay_find(uint64_t skip, ipv4_addr *addr) {
  static header_reader reader;
  static dynstr line;  // lives until exit, like all dynstr storage
  header_reader_init(&reader, 0);
  if (!dynstr_copy_text(&line, "")) out_of_memory();
  for (;;) {
    int got = header_line_read(&reader, &line);
    if (got == -1) out_of_memory();
    if (got == 0 || header_line_is_end(&line)) return 0;
    if (!header_line_is_received(&line)) continue;
    uint32_t position = relay_search_start(line.data, line.length);
    if (!relay_search_next(line.data, line.length, &position, addr)) continue;
    if (skip == 0) return 1;
    --skip;
  }
}

int main(int argc, char **argv) {
  uint64_t skip = 0;
  for (;;) {
    int option = option_next(argc, argv, "s:");
    if (option == OPTION_END) break;
    if (option != 's') usage_exit();
    ulong_scan(option_argument, &skip);
  }
  if (option_index >= argc) usage_exit();
  const char *out = argv[option_index];

  // The file exists, created when missing, before any input is read.
  int fd = file_open_append(out);
  if (fd == -1)
    fatal_exit(111, FATAL, "unable to write ", out, ": ", nullptr, nullptr, &errno_record);
  char memory[IOBUF_SIZE];
  iobuf writer;
  iobuf_init(&writer, iobuf_write_op, fd, memory, sizeof memory);

  ipv4_addr addr;
  if (relay_find(skip, &addr)) {
    // The address text and its newline reach the file in one write.
    char text[IPV4_TEXT_MAX + 1];
    uint32_t n = ipv4_format(text, &addr);
    text[n++] = '\n';
    iobuf_put(&writer, text, n);
  }
  iobuf_flush(&writer);
  fsync(fd);
  close(fd);
  return 0;
}
