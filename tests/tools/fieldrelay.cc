// fieldrelay: the relay of one "Received: from " field, for tests and
// benchmarks. Reads descriptor 0 to its end as the field and writes one
// line to descriptor 1: the relay (dotted or RFC 5952 text), "none",
// "ambiguous" or "unreadable", a blank, and the authenticated protocol or "-".
// Exit 0, or 111 when the input cannot be read or held.
#include <unistd.h>

#include "../../support/dynstr.h"
#include "../../support/iobuf.h"
#include "../../support/received.h"

int main() {
  static dynstr field;
  char block[4096];
  for (;;) {
    ssize_t got = read(0, block, sizeof block);
    if (got < 0) return 111;
    if (got == 0) break;
    if (!dynstr_append_bytes(&field, block, static_cast<uint32_t>(got))) return 111;
  }
  received_hop hop = received_field_relay(dynstr_range(field));
  char memory[IOBUF_SIZE];
  iobuf out;
  iobuf_init(&out, iobuf_write_op, 1, memory, sizeof memory);
  if (hop.finding == hop_finding::relay) {
    char text[IP_TEXT_MAX];
    iobuf_put(&out, text, ip_address_format(text, hop.relay));
  } else {
    iobuf_put_text(&out, hop.finding == hop_finding::none         ? "none"
                         : hop.finding == hop_finding::ambiguous ? "ambiguous"
                                                                 : "unreadable");
  }
  iobuf_put_text(&out, " ");
  iobuf_put_text(&out, hop.auth_protocol ? hop.auth_protocol : "-");
  iobuf_put_text(&out, "\n");
  iobuf_flush(&out);
  return 0;
}
