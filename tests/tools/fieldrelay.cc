// fieldrelay: the relay of one "Received: from " field, for tests and
// benchmarks. Reads descriptor 0 to its end as the field and writes one
// line to descriptor 1 in the case file's form (tests/cases/relay_shapes.txt):
// the relay (dotted or RFC 5952 text), "doubt:" (or "maybe:" where the field
// may name none) and the readings joined by commas, "none" or "overfull", a blank, and the authenticated protocol or
// "-". Exit 0, or 111 when the input cannot be read or held.
#include <unistd.h>

#include "../../received/field.h"
#include "../../support/dynstr.h"
#include "../../support/iobuf.h"

int main() {
  static dynstr field, scratch;
  char block[4096];
  for (;;) {
    ssize_t got = read(0, block, sizeof block);
    if (got < 0) return 111;
    if (got == 0) break;
    if (!dynstr_append_bytes(&field, block, static_cast<uint32_t>(got))) return 111;
  }
  received_hop hop = received_field_relay(dynstr_range(field), scratch);
  char memory[IOBUF_SIZE];
  iobuf out;
  iobuf_init(&out, iobuf_write_op, 1, memory, sizeof memory);
  switch (hop.finding) {
    case hop_finding::out_of_memory: return 111;
    case hop_finding::none: iobuf_put_text(&out, "none"); break;
    case hop_finding::overfull: iobuf_put_text(&out, "overfull"); break;
    case hop_finding::readings:
      iobuf_put_text(&out, hop.maybe_none ? "maybe:" : "doubt:");
      [[fallthrough]];
    case hop_finding::relay:
      for (uint32_t i = 0; i < hop.count; ++i) {
        char text[IP_TEXT_MAX];
        if (i > 0) iobuf_put_text(&out, ",");
        iobuf_put(&out, text, ip_address_format(text, hop.reading[i]));
      }
      break;
  }
  iobuf_put_text(&out, " ");
  iobuf_put_text(&out, hop.auth_protocol ? hop.auth_protocol : "-");
  iobuf_put_text(&out, "\n");
  iobuf_flush(&out);
  return 0;
}
