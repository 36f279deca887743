#include "answer.h"

#include <string.h>

static uint32_t address_value(const ipv4_addr &a) {
  return static_cast<uint32_t>(a.octet[0]) << 24 | static_cast<uint32_t>(a.octet[1]) << 16 |
         static_cast<uint32_t>(a.octet[2]) << 8 | a.octet[3];
}

// One part of a filter, an address or a range, at the start of text: its
// length with the range in first..last, or 0 when it is malformed. A part
// ends at a comma or at the end of the filter.
static uint32_t filter_part(byte_range text, uint32_t &first, uint32_t &last) {
  ipv4_addr a;
  uint32_t used = ipv4_scan_bytes(text.data, text.length, &a);
  if (used == 0) return 0;
  first = last = address_value(a);
  if (used < text.length && text[used] == '-') {
    const byte_range rest = text.from(used + 1);
    ipv4_addr b;
    uint32_t more = ipv4_scan_bytes(rest.data, rest.length, &b);
    if (more == 0) return 0;
    last = address_value(b);
    used += 1 + more;
    if (last < first) return 0;
  }
  return used == text.length || text[used] == ',' ? used : 0;
}

bool answer_filter_valid(byte_range codes) {
  for (uint32_t at = 0;; ++at) {
    uint32_t first, last;
    uint32_t n = filter_part(codes.from(at), first, last);
    if (n == 0) return false;
    at += n;
    if (at == codes.length) return true;
  }
}

bool answer_filter_match(byte_range codes, const ipv4_addr &code) {
  uint32_t value = address_value(code);
  for (uint32_t at = 0; at < codes.length; ++at) {
    uint32_t first, last;
    uint32_t n = filter_part(codes.from(at), first, last);
    if (n == 0) return false;
    if (value >= first && value <= last) return true;
    at += n;
  }
  return false;
}

static bool is_loopback(const ipv4_addr &a) { return a.octet[0] == 127; }
static bool is_list_error(const ipv4_addr &a) {
  return a.octet[0] == 127 && a.octet[1] == 255 && a.octet[2] == 255;
}

a_meaning a_answer_classify(byte_range addresses, byte_range filter) {
  a_meaning meaning = {a_answer::none, {{0, 0, 0, 0}}};
  // The strongest finding wins: a code that counts, then an error code,
  // then codes the filter leaves out, then addresses outside 127/8. Among
  // equals the lowest address: servers shuffle the addresses of an answer,
  // and the code a run names must not change with their order.
  int strength = 0;
  for (uint32_t at = 0; at + 4 <= addresses.length; at += 4) {
    ipv4_addr a;
    bytes_copy(a.octet, 4, addresses.data + at);
    a_answer kind = a_answer::not_list;
    int s = 1;
    if (is_list_error(a)) {
      kind = a_answer::list_error;
      s = 3;
    } else if (is_loopback(a)) {
      bool counts = !filter.data || answer_filter_match(filter, a);
      kind = counts ? a_answer::listed : a_answer::not_in_filter;
      s = counts ? 4 : 2;
    }
    if (s > strength || (s == strength && memcmp(a.octet, meaning.code.octet, 4) < 0)) {
      strength = s;
      meaning = {kind, a};
    }
  }
  return meaning;
}
