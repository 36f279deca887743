// dnslookup [-n count] [-p limit] a|txt name...: the resolver's lookups,
// for tests and benchmarks.
//
// Seeds the random source as the checker does, then looks each name up
// count times (default 1) and writes one line per lookup to descriptor 1,
// in the order of the arguments: the addresses, blank-separated, for a;
// the text for txt; "error: " and the error text for a failed lookup.
// Without -p the lookups run one after another (dns_lookup_a, dns_lookup_txt
// of lookup.h);
// with -p they all go into one batch that runs at most limit (1..LOOKUP_BATCH_MAX) of
// them at once, and a failed lookup's line goes on with " (", the kind of
// failure, ", server ", the server last asked, and ")".
// Output is written once, at the end, so the lookups' own system calls
// stand between the seeding and that write.
// Exit 0, or 1 when a lookup failed, 2 for a bad command line.
#include <errno.h>
#include <unistd.h>

#include "../../resolver/batch.h"
#include "../../resolver/random.h"
#include "../../support/dynstr.h"
#include "../../support/fatal.h"
#include "../../support/iobuf.h"
#include "../../support/number.h"
#include "../../support/option.h"
#include "../../support/text.h"
#include "lookup.h"

static dynstr output;

static void need(int ok) {
  if (!ok) fatal_exit(111, "dnslookup: fatal: out of memory");
}

static void usage(void) {
  iobuf_put_text(&error_stream,
                 "dnslookup: usage: dnslookup [-n count] [-p limit] a|txt name...\n");
  iobuf_flush(&error_stream);
  _exit(2);
}

static void address_append(dynstr *line, const ipv4_addr *addr) {
  char text[IPV4_TEXT_MAX];
  need(dynstr_append_bytes(line, text, ipv4_format(text, addr)));
}

static void answer_append(dynstr *line, int text, const dynstr *answer) {
  if (text) {
    need(dynstr_append(line, answer));
    return;
  }
  for (uint32_t at = 0; at + 4 <= answer->length; at += 4) {
    if (at > 0) need(dynstr_append_byte(line, ' '));
    ipv4_addr addr;
    bytes_copy(addr.octet, 4, answer->data + at);
    address_append(line, &addr);
  }
}

static void error_append(dynstr *line, int error) {
  need(dynstr_append_text(line, "error: "));
  need(dynstr_append_text(line, errno_text(static_cast<uint32_t>(error))));
}

// 0, or -1 after writing the error line.
static int lookup_once(lookup_batch *single, int text, const char *name_text) {
  dynstr_owner name;
  dynstr_owner answer;
  need(dynstr_copy_text(&name, name_text));
  int result = text ? dns_lookup_txt(single, &answer, &name) : dns_lookup_a(single, &answer, &name);
  if (result == -1)
    error_append(&output, errno);
  else
    answer_append(&output, text, &answer);
  need(dynstr_append_byte(&output, '\n'));
  return result;
}

static const char *const failure_names[] = {
    "none",      "timed_out", "server_failure", "refused",   "bad_answer",
    "bad_name",  "no_server", "budget",         "resources",
};

static void finished_line(dynstr *line, int text, const dns_lookup *l) {
  if (l->state == lookup_state::answered) {
    answer_append(line, text, &l->result);
    return;
  }
  error_append(line, l->error);
  need(dynstr_append_text(line, " ("));
  need(dynstr_append_text(line, failure_names[static_cast<int>(l->failure)]));
  need(dynstr_append_text(line, ", server "));
  address_append(line, &l->exchange.asked);
  need(dynstr_append_byte(line, ')'));
}

static lookup_batch batch;

// All lookups in one batch; 1 when one failed.
static int lookups_batched(int text, uint32_t limit, char **names, uint32_t name_count,
                           uint64_t count) {
  uint32_t total = static_cast<uint32_t>(name_count * count);
  dynstr *lines = static_cast<dynstr *>(block_alloc(static_cast<uint32_t>(total * sizeof(dynstr) + 1)));
  need(lines != nullptr);
  for (uint32_t i = 0; i < total; ++i) lines[i] = {};
  int owner[LOOKUP_BATCH_MAX];
  for (int &o : owner) o = -1;
  lookup_batch_init(&batch, limit);
  uint32_t added = 0, done = 0;
  int failed = 0;
  while (done < total) {
    while (added < total && lookup_batch_free(&batch) > 0) {
      const char *name = names[added / count];
      int slot = lookup_batch_add(&batch, text ? dns_kind::txt : dns_kind::a, name,
                                  text_length(name));
      if (slot == -1) break;
      owner[slot] = static_cast<int>(added++);
    }
    for (uint32_t slot = 0; slot < batch.slots_made; ++slot) {
      const dns_lookup *l = &batch.lookup[slot];
      if (owner[slot] == -1 ||
          (l->state != lookup_state::answered && l->state != lookup_state::failed))
        continue;
      if (l->state == lookup_state::failed) failed = 1;
      finished_line(&lines[owner[slot]], text, l);
      lookup_batch_release(&batch, static_cast<int>(slot));
      owner[slot] = -1;
      ++done;
    }
    if (done < total) lookup_batch_wait(&batch, nullptr);
  }
  for (uint32_t i = 0; i < total; ++i) {
    need(dynstr_append(&output, &lines[i]));
    need(dynstr_append_byte(&output, '\n'));
    block_free(lines[i].data);
  }
  block_free(lines);
  lookup_batch_abandon(&batch);
  return failed;
}

int main(int argc, char **argv) {
  uint64_t count = 1;
  uint64_t limit = 0;
  option_parser options;
  options.program_name = "dnslookup";
  for (int c; (c = option_next(&options, argc, argv, "n:p:")) != OPTION_END;) {
    if (c == 'n' && ulong_scan(options.argument, &count) != 0) continue;
    if (c == 'p' && ulong_scan(options.argument, &limit) != 0 && limit >= 1 &&
        limit <= LOOKUP_BATCH_MAX)
      continue;
    usage();
  }
  if (options.index >= argc) usage();
  const char *kind = argv[options.index++];
  int text = text_length(kind) == 3 && bytes_compare(kind, 3, "txt") == 0;
  if (!text && !(text_length(kind) == 1 && kind[0] == 'a')) usage();
  uint32_t name_count = static_cast<uint32_t>(argc - options.index);
  if (limit != 0 && count * name_count > 100000) usage();

  unsigned char seed[QUERY_SEED_SIZE];
  query_seed_fill(seed);
  tai_stamp start;
  tai_stamp_now(&start);
  query_random_init(seed, &start);

  int failed = 0;
  need(dynstr_copy_bytes(&output, "", 0));
  if (limit != 0) {
    failed = lookups_batched(text, static_cast<uint32_t>(limit), argv + options.index,
                             name_count, count);
  } else {
    lookup_batch_init(&batch, 1);
    for (int i = options.index; i < argc; ++i)
      for (uint64_t n = 0; n < count; ++n)
        if (lookup_once(&batch, text, argv[i]) == -1) failed = 1;
  }
  if (write_all(1, iobuf_write_op, output.data, output.length) == -1) return 111;
  return failed;
}
