#include "search.h"

#include "../support/text.h"

void relay_search_start(relay_search *s, const char *line, uint32_t length, bool ipv6) {
  s->line = line;
  s->length = length;
  s->ipv6 = ipv6;
  s->group = 0;
  s->group_pending = false;
  s->last.count = 0;
  s->last.from = length;  // nothing read yet
  uint32_t paren = byte_find_last(line, length, '(');
  if (paren == length) {
    s->position = length > 0 ? length - 1 : 0;
    return;
  }
  // An ident answer before the address ends at the group's last '@'.
  uint32_t q = paren + 1;
  uint32_t at = byte_find_last(line + q, length - q, '@');
  if (at < length - q) q += at + 1;
  // The IPv6 test reads the group whole, a ::ffff: prefix included.
  s->group = q;
  s->group_pending = ipv6;
  // An IPv4 relay seen through an IPv6 socket: its dotted part.
  if (length - q >= 7 && bytes_compare_nocase(line + q, 7, "::ffff:") == 0) q += 7;
  s->position = q;
}

// The IPv6 candidate that fills the relay group up to its ')'.
static bool group_ipv6(const relay_search *s, ip_address *addr) {
  ipv6_addr a;
  uint32_t rest = s->length - s->group;
  uint32_t used = ipv6_scan_bytes(s->line + s->group, rest, &a);
  if (used == 0 || used == rest || s->line[s->group + used] != ')') return false;
  *addr = ip_address_from_v6(a);
  return true;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One run of digits at p: its value, at most 256 (a larger one is no
// address part), and where it ends.
static uint32_t run_read(const char *line, uint32_t length, uint32_t p, uint32_t *value) {
  uint32_t v = 0;
  for (; p < length && is_digit(line[p]); ++p)
    if (v <= 255) v = v * 10 + static_cast<uint32_t>(line[p] - '0');
  *value = v;
  return p;
}

// The dotted runs from p. The position to the left of a run and its dot
// has that run and the first three runs of the position after the dot, so
// a search that walks left over "1.1.1.1.1..." reads each byte once.
static dotted_runs runs_read(const relay_search *s, uint32_t p) {
  const char *line = s->line;
  const uint32_t length = s->length;
  dotted_runs r = {p, 0, 0};
  for (;;) {
    uint32_t value;
    uint32_t end = run_read(line, length, p, &value);
    if (end == p || value > 255) return r;
    r.values |= value << (8 * r.count);
    if (++r.count == 4 || end >= length || line[end] != '.') return r;
    p = end + 1;
    if (r.count == 1 && s->last.from == p) {
      r.count = s->last.count < 3 ? 1 + s->last.count : 4;
      r.values |= s->last.values << 8;
      return r;
    }
  }
}

bool relay_search_next(relay_search *s, ip_address *addr) {
  if (s->group_pending) {
    s->group_pending = false;
    if (group_ipv6(s, addr)) {
      s->position = s->group - 1;  // the group is after a '(', so never at 0
      return true;
    }
  }
  const char *line = s->line;
  const uint32_t length = s->length;
  // A group at the very end of the line leaves the position just past it.
  uint32_t start = s->position;
  if (start >= length) start = length > 0 ? length - 1 : 0;
  for (uint32_t p = start; p > 0; --p) {
    // An address starts with a digit, and never inside a digit run: it
    // would lose its first digits.
    if (!is_digit(line[p]) || is_digit(line[p - 1])) continue;
    dotted_runs runs = runs_read(s, p);
    s->last = runs;
    if (runs.count == 4) {
      uint32_t v = runs.values;
      ipv4_addr a = {{static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                      static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)}};
      *addr = ip_address_from_v4(a);
      s->position = p - 1;
      return true;
    }
  }
  s->position = 0;
  return false;
}
