// Header lines as the line reader assembles them from arbitrary input, and
// the relay-address search over each, with and without IPv6 groups: no read
// outside the line, candidates only from valid address text, an IPv6 one
// only first and only when asked for, and a search that only moves backwards.
// Each "Received: from " line and the lines that continue it make a field,
// whose relay is a valid address, with a protocol only beside a relay, and
// the same when the protocol is not asked for.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "../support/received.h"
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

static void field_check(const std::string &field) {
  received_hop hop = field_readings(field);
  if (hop.finding == hop_finding::relay) check_candidate(hop.relay);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fds[2];
  if (size > 60000 || pipe(fds) != 0) return 0;
  if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(fds[1]);
  header_reader reader;
  header_reader_init(&reader, fds[0]);
  dynstr_owner line;
  size_t total = 0;
  header_read got;
  std::string field;
  bool in_field = false;
  while ((got = header_line_read(&reader, &line)) == header_read::line) {
    total += line.length;
    if (in_field && header_line_continues(dynstr_range(line))) {
      field.append(line.data, line.length);
    } else {
      if (in_field) field_check(field);
      in_field = header_line_is_received(&line);
      field.assign(line.data, line.length);
    }
    // An exact-size copy, so that any read past the line is caught.
    char *copy = static_cast<char *>(malloc(line.length ? line.length : 1));
    memcpy(copy, line.data, line.length);
    search(copy, line.length, false);
    search(copy, line.length, true);
    free(copy);
  }
  if (in_field) field_check(field);
  if (got != header_read::end || total != size) abort();
  close(fds[0]);
  return 0;
}
