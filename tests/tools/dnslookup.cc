// dnslookup [-n count] a|txt name...: the resolver's two lookups, for tests.
//
// Seeds the random source as the checker does, then looks each name up
// count times (default 1) and writes one line per lookup to descriptor 1:
// the addresses, blank-separated, for a; the text for txt; "error: " and the
// error text for a failed lookup. Output is written once, at the end, so the
// lookups' own system calls stand between the seeding and that write.
// Exit 0, or 1 when a lookup failed, 2 for a bad command line.
#include <errno.h>
#include <unistd.h>

#include "../../resolver/lookup.h"
#include "../../resolver/random.h"
#include "../../support/dynstr.h"
#include "../../support/fatal.h"
#include "../../support/iobuf.h"
#include "../../support/number.h"
#include "../../support/option.h"
#include "../../support/text.h"

static dynstr output;

static void need(int ok) {
  if (!ok) fatal_exit(111, "dnslookup: fatal: out of memory", nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr);
}

static void usage(void) {
  iobuf_put_text(&error_stream, "dnslookup: usage: dnslookup [-n count] a|txt name...\n");
  iobuf_flush(&error_stream);
  _exit(2);
}

static void addresses_append(const dynstr *answer) {
  for (uint32_t at = 0; at + 4 <= answer->length; at += 4) {
    if (at > 0) need(dynstr_append_byte(&output, ' '));
    ipv4_addr addr;
    bytes_copy(addr.octet, 4, answer->data + at);
    char text[IPV4_TEXT_MAX];
    need(dynstr_append_bytes(&output, text, ipv4_format(text, &addr)));
  }
}

// 0, or -1 after writing the error line.
static int lookup_once(int text, const char *name_text) {
  dynstr name = {};
  dynstr answer = {};
  need(dynstr_copy_text(&name, name_text));
  int result = text ? dns_lookup_txt(&answer, &name) : dns_lookup_a(&answer, &name);
  if (result == -1) {
    need(dynstr_append_text(&output, "error: "));
    need(dynstr_append_text(&output, errno_text(static_cast<uint32_t>(errno))));
  } else if (text) {
    need(dynstr_append(&output, &answer));
  } else {
    addresses_append(&answer);
  }
  need(dynstr_append_byte(&output, '\n'));
  block_free(name.data);
  block_free(answer.data);
  return result;
}

int main(int argc, char **argv) {
  uint64_t count = 1;
  option_program_name = "dnslookup";
  for (int c; (c = option_next(argc, argv, "n:")) != OPTION_END;) {
    if (c != 'n' || ulong_scan(option_argument, &count) == 0) usage();
  }
  if (option_index >= argc) usage();
  const char *kind = argv[option_index++];
  int text = text_length(kind) == 3 && bytes_compare(kind, 3, "txt") == 0;
  if (!text && !(text_length(kind) == 1 && kind[0] == 'a')) usage();

  unsigned char seed[QUERY_SEED_SIZE];
  query_seed_fill(seed);
  query_random_init(seed);

  int failed = 0;
  need(dynstr_copy_bytes(&output, "", 0));
  for (int i = option_index; i < argc; ++i)
    for (uint64_t n = 0; n < count; ++n)
      if (lookup_once(text, argv[i]) == -1) failed = 1;
  if (write_all(1, iobuf_write_op, output.data, output.length) == -1) return 111;
  return failed;
}
