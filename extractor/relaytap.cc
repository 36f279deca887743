// relaytap: appends the relay address of the message on descriptor 0 to a
// file, as one line of dotted text (or canonical IPv6 text under -6). It
// reads the header only as far as the first "Received: from " field that
// yields a relay (passing over the site's own hops, -x and -p, then
// skipping as many such fields as -s says; an IPv6 relay counts, and
// without -6 it ends the search with nothing written, as does a field in
// doubt) and always lets the delivery go on (exit 0), unless it cannot
// start or cannot read the message (exit 111).
#include <unistd.h>

#include "../received/field.h"
#include "../received/header.h"
#include "../support/address.h"
#include "../support/dynstr.h"
#include "../support/fatal.h"
#include "../support/file.h"
#include "../support/iobuf.h"
#include "../support/number.h"
#include "../support/option.h"
#include "../support/process.h"
#include "../support/range.h"
#include "../support/text.h"

#define FATAL "relaytap: fatal: "

enum { IGNORE_MAX = 16 };

[[noreturn]] static void usage_exit(void) {
  static_assert(IGNORE_MAX == 16, "the usage text says 16");
  iobuf_put_text(&error_stream, "relaytap: usage: relaytap [-6] [-p] [-s num] [-x ip] out\n\n");
  iobuf_put_text(&error_stream, " out is a file where relaytap appends sender IP\n");
  iobuf_put_text(&error_stream, " you can skip first ``num'' IPs with option -s\n");
  iobuf_put_text(&error_stream, " -6 also record IPv6 relays\n");
  iobuf_put_text(&error_stream, " -x ip pass over hops from ip, or from the network ip/len\n");
  iobuf_put_text(&error_stream, "    (up to 16 times; 192.0.2.7, 10.0.0.0/8, 2001:db8::/32)\n");
  iobuf_put_text(&error_stream, " -p pass over hops from private addresses (127/8, 10/8,\n");
  iobuf_put_text(&error_stream, "    172.16/12, 192.168/16, ::1, ::, fe80::/10, fc00::/7)\n");
  iobuf_put_text(&error_stream, " hops that -x and -p pass over do not count for -s\n");
  iobuf_put_text(&error_stream, "\nThe program exit status may be:\n");
  iobuf_put_text(&error_stream, " 0    normal processing\n");
  iobuf_put_text(&error_stream, " 111  when fails or out file is not given\n");
  iobuf_flush(&error_stream);
  _exit(111);
}

[[noreturn]] static void out_of_memory_exit(void) {
  fatal_exit(111, FATAL, "out of memory");
}

// The skip count of -s: the leading digits of text, a number past 64 bits
// as the largest one. Anything but a whole number that fits is said on
// descriptor 2, with what it is taken as.
static uint64_t skip_count(const char *text) {
  uint64_t n;
  if (!ulong_scan_whole(text, &n)) {
    char taken[ULONG_TEXT_MAX + 1];
    taken[ulong_format(taken, n)] = 0;
    iobuf_put_text(&error_stream, "relaytap: warning: -s ");
    iobuf_put_text(&error_stream, text);
    iobuf_put_text(&error_stream, " taken as ");
    iobuf_put_text(&error_stream, taken);
    iobuf_put_text(&error_stream, ": not a number\n");
    iobuf_flush(&error_stream);
  }
  return n;
}

// The site's own hops, which are passed over before -s counts: the -x
// networks and, with -p, the private addresses.
struct relay_filter {
  ip_network networks[IGNORE_MAX];
  int count;
  bool skip_private;
};

// A -x argument into the filter; one that is no address or network ends the
// run, and one past the table's end is dropped, which is said.
static void filter_add(relay_filter &filter, const char *text) {
  if (filter.count >= IGNORE_MAX) {
    iobuf_put_text(&error_stream, "relaytap: warning: -x ");
    iobuf_put_text(&error_stream, text);
    iobuf_put_text(&error_stream, " dropped: at most 16 addresses to ignore\n");
    iobuf_flush(&error_stream);
    return;
  }
  int read = ip_network_read(text, &filter.networks[filter.count]);
  if (read == 0) fatal_exit(111, FATAL, "unable to parse IP ", text);
  if (read < 0) fatal_exit(111, FATAL, "bad network ", text, ": ", ip_network_problem(read));
  ++filter.count;
}

// Whether a relay is one of the site's own hops.
static bool hop_passed(const relay_filter &filter, const ip_address &addr) {
  if (filter.skip_private && is_private_address(addr)) return true;
  for (int i = 0; i < filter.count; ++i)
    if (ip_network_contains(filter.networks[i], addr)) return true;
  return false;
}

// Whether every reading of a field is one of the site's own hops.
static bool hop_all_passed(const relay_filter &filter, const received_hop &hop) {
  for (uint32_t i = 0; i < hop.count; ++i)
    if (!hop_passed(filter, hop.reading[i])) return false;
  return hop.count > 0;
}

// Whether a field in doubt may be the site's own hop, whose envelope the
// client wrote: one of its readings is, or it may name no relay at all.
static bool hop_may_be_own(const relay_filter &filter, const received_hop &hop) {
  if (hop.maybe_none) return true;
  for (uint32_t i = 0; i < hop.count; ++i)
    if (hop_passed(filter, hop.reading[i])) return true;
  return false;
}

// The first relay of the header's "Received: from " fields that is neither
// passed over nor skipped; false when the header (or the input) ends
// first, when that relay is IPv6 and ipv6 is off, or when the field it
// comes to is in doubt (its readings disagree, or one may be the sender's
// alone, or it names more than are kept), also as one to skip where it
// may be the site's own hop or names more than are kept: a file
// built from these lines never holds an address the sender chose, nor one
// that a skip the client's text took put in the relay's place. A field is read as far as the first byte of the line after it.
static bool relay_find(const relay_filter &filter, uint64_t skip, bool ipv6,
                       ip_address *addr) {
  static char block[1024];
  dynstr_owner field, scratch;
  if (!dynstr_reserve(&field, 1024)) out_of_memory_exit();
  char kept[RECEIVED_FROM_LENGTH];
  header_reader reader;
  header_reader_start(reader, &field, kept, sizeof kept);
  uint32_t start = 0, count = 0;
  bool ended = false;
  for (;;) {
    if (count == 0 && !ended) {
      int got = file_read(0, block, sizeof block);
      if (got < 0) fatal_exit(111, FATAL, "unable to read message: ", fatal_errno);
      ended = got == 0;
      start = 0;
      count = static_cast<uint32_t>(got > 0 ? got : 0);
      continue;
    }
    header_event event;
    if (count == 0) {
      event = header_input_end(reader);
    } else {
      header_took took = header_feed(reader, byte_range(block + start, count));
      start += took.used;
      count -= took.used;
      event = took.event;
    }
    if (event == header_event::end) return false;
    if (event == header_event::out_of_memory) out_of_memory_exit();
    if (event != header_event::field) continue;
    received_hop hop = received_field_address(dynstr_range(field), scratch);
    switch (hop.finding) {
      case hop_finding::out_of_memory: out_of_memory_exit();
      case hop_finding::none: continue;
      case hop_finding::relay:
        if (hop_passed(filter, hop.reading[0])) continue;
        break;
      case hop_finding::readings:
      case hop_finding::overfull:
        if (hop.finding == hop_finding::readings && hop_all_passed(filter, hop)) continue;
        break;
    }
    if (skip > 0) {
      // A field that may be the site's own hop would have left the skip to
      // the next one: what follows may be one off, and nothing is written.
      // So too for one that names more relays than are kept, whose
      // readings may all be the site's own (the client's envelope in a
      // filter's reinjection can give it them).
      if (hop.finding == hop_finding::overfull) return false;
      if (hop.finding == hop_finding::readings && hop_may_be_own(filter, hop)) return false;
      --skip;
      continue;
    }
    if (hop.finding != hop_finding::relay) return false;
    *addr = hop.reading[0];
    return ipv6 || addr->family == ip_family::v4;
  }
}

int main(int argc, char **argv) {
  if (process_prepare() == -1)
    fatal_exit(111, FATAL, "unable to open /dev/null: ", fatal_errno);
  uint64_t skip = 0;
  bool ipv6 = false;
  relay_filter filter;  // its networks are set as -x adds them
  filter.count = 0;
  filter.skip_private = false;
  option_parser options;
  for (;;) {
    int option = option_next(&options, argc, argv, "6ps:x:");
    if (option == OPTION_END) break;
    if (option == '6')
      ipv6 = true;
    else if (option == 'p')
      filter.skip_private = true;
    else if (option == 's')
      skip = skip_count(options.argument);
    else if (option == 'x')
      filter_add(filter, options.argument);
    else
      usage_exit();
  }
  if (options.index >= argc) usage_exit();
  const char *out = argv[options.index];

  // The file exists, created when missing, before any input is read.
  descriptor_holder file(file_open_append(out));
  if (!file.open())
    fatal_exit(111, FATAL, "unable to write ", out, ": ", fatal_errno);

  ip_address addr;
  if (relay_find(filter, skip, ipv6, &addr)) {
    // The address text and its newline reach the file in one write, whole
    // or not at all (a line the file-size limit would cut is not written,
    // and the part of one that a full disk cut short is taken back). A
    // line that cannot be written is lost; the delivery goes on.
    char text[IP_TEXT_MAX + 1];
    uint32_t n = ip_address_format(text, addr);
    text[n++] = '\n';
    (void)write_all(file.get(), iobuf_whole_write_op, text, n);
  }
  fsync(file.get());
  return 0;
}
