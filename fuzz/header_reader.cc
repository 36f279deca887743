// Arbitrary input fed to the header reader in blocks (the first byte picks
// their size): a field only at the first byte of a line that does not
// continue it, nothing taken past the blank line. Each "Received: from "
// field's readings are valid addresses, each once, with a protocol only
// beside a certain relay, and the same when the protocol is not asked for.
// The older search over each line, with and without IPv6 groups: no read
// outside the line, candidates only from valid address text, an IPv6 one
// only first and only when asked for, and a search that only moves
// backwards.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "../received/header.h"
#include "../received/search.h"
#include "field_readings.h"

// The candidate's text must name it again, in its own family.
static void check_candidate(const ip_address &addr) {
  char text[IP_TEXT_MAX];
  uint32_t n = ip_address_format(text, addr);
  if (n > IP_TEXT_MAX) abort();
  if (addr.family == ip_family::v4) {
    ipv4_addr again;
    if (ipv4_scan_bytes(text, n, &again) != n || memcmp(again.octet, addr.octet, 4)) abort();
    for (int i = 4; i < 16; ++i)
      if (addr.octet[i]) abort();
  } else {
    ipv6_addr again;
    if (ipv6_scan_bytes(text, n, &again) != n || memcmp(again.octet, addr.octet, 16)) abort();
    if (ipv6_is_v4_mapped(&again)) abort();  // mapped addresses are IPv4 relays
  }
}

static bool digit(char c) { return c >= '0' && c <= '9'; }

// The IPv4 candidate the plain search would find next: every position from
// *p down, read afresh with ipv4_scan_bytes.
static bool plain_next(const char *line, uint32_t length, uint32_t *p, ipv4_addr *a) {
  for (; *p > 0; --*p) {
    if (*p >= length || !digit(line[*p]) || digit(line[*p - 1])) continue;
    if (ipv4_scan_bytes(line + *p, length - *p, a)) {
      --*p;
      return true;
    }
  }
  return false;
}

static void search(const char *line, uint32_t length, bool ipv6) {
  relay_search s;
  relay_search_start(&s, line, length, ipv6);
  uint32_t plain = s.position;
  if (length && s.position > length) abort();
  if (s.group_pending && (!ipv6 || s.group == 0 || s.group > s.position)) abort();
  ip_address addr;
  uint32_t last = s.position + 1;
  for (uint32_t found = 0; relay_search_next(&s, &addr); ++found) {
    if (s.position >= last) abort();
    last = s.position;
    if (addr.family == ip_family::v6 && (!ipv6 || found > 0)) abort();
    check_candidate(addr);
    // Every IPv4 candidate of the walk is the one a fresh read of each
    // position gives; the group's own test (IPv6, or IPv4 in its mapped hex
    // form) comes first, and the walk goes on just before the group.
    if (addr.family == ip_family::v6) {
      plain = s.position;
      continue;
    }
    ipv4_addr a;
    bool same = plain_next(line, length, &plain, &a) && !memcmp(a.octet, addr.octet, 4) &&
                plain == s.position;
    if (!same && !(ipv6 && found == 0 && s.position + 1 == s.group)) abort();
    plain = s.position;
  }
  ipv4_addr a;
  if (plain_next(line, length, &plain, &a)) abort();
}

static void field_check(const std::string &field) { (void)field_readings(field); }

// The header fed in blocks of the input's first byte's size: every line
// is taken in order, whole, and each Received field with the lines that
// continue it; nothing after the blank line is taken.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 60000) return 0;
  const size_t piece = data[0] % 64 + 1;
  const char *input = reinterpret_cast<const char *>(data + 1);
  const size_t n = size - 1;
  dynstr_owner field;
  char kept[RECEIVED_FROM_LENGTH + 8];
  header_reader r;
  header_reader_start(r, &field, kept, sizeof kept);
  size_t at = 0;
  bool ended = false;
  auto line_done = [&](header_event e) {
    if (e == header_event::line || e == header_event::end) {
      // The reader kept the line's first bytes.
      if (r.kept_length > sizeof kept) abort();
    }
    if (e == header_event::field) field_check(std::string(field.data, field.length));
  };
  while (at < n && !ended) {
    size_t len = piece < n - at ? piece : n - at;
    char *block = static_cast<char *>(malloc(len));
    memcpy(block, input + at, len);
    size_t used = 0;
    while (used < len) {
      header_took took = header_feed(r, byte_range(block + used, static_cast<uint32_t>(len - used)));
      if (took.used > len - used) abort();
      if (took.event == header_event::out_of_memory) abort();
      // A field is whole only at the first byte of a line that does not continue it.
      if (took.event == header_event::field && (took.used != 0 || block[used] == ' ' || block[used] == '\t'))
        abort();
      used += took.used;
      line_done(took.event);
      if (took.event == header_event::end) {
        // The blank line, a lone newline, was just taken.
        if (used == 0 || block[used - 1] != '\n') abort();
        ended = true;
        break;
      }
    }
    free(block);
    at += used;
    if (!ended && used != len) abort();
  }
  if (!ended)
    for (header_event e; (e = header_input_end(r)) != header_event::end;) line_done(e);
  // Every line of the header was searched the old way too.
  size_t start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (input[i] != '\n' && i + 1 != at) continue;
    std::string line(input + start, i + 1 - start);
    char *copy = static_cast<char *>(malloc(line.size() ? line.size() : 1));
    memcpy(copy, line.data(), line.size());
    search(copy, static_cast<uint32_t>(line.size()), false);
    search(copy, static_cast<uint32_t>(line.size()), true);
    free(copy);
    start = i + 1;
  }
  return 0;
}
