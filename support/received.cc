#include "received.h"

#include <errno.h>
#include <string.h>

#include "file.h"
#include "relay_shape.h"
#include "text.h"

void header_reader_init(header_reader *r, int fd) {
  r->fd = fd;
  r->ended = false;
  r->error = 0;
  r->start = 0;
  r->count = 0;
}

// The first newline among n bytes, or n: eight bytes at a time, as most
// header lines are longer than that.
static uint32_t newline_find(const char *bytes, uint32_t n) {
  uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    memcpy(&w, bytes + i, 8);
    w ^= ones * '\n';  // a newline becomes a zero byte
    uint64_t zero = (w - ones) & ~w & highs;
    if (zero) return i + static_cast<uint32_t>(__builtin_ctzll(zero)) / 8;
  }
#endif
  for (; i < n; ++i)
    if (bytes[i] == '\n') return i;
  return n;
}

// Appends the next line to what line holds.
static header_read line_take(header_reader *r, dynstr *line) {
  const uint32_t before = line->length;
  for (;;) {
    if (r->count == 0) {
      if (r->error) {
        errno = r->error;
        return header_read::read_error;
      }
      if (r->ended) return header_read::end;
      // One read per empty block.
      int got = file_read(r->fd, r->block, sizeof r->block);
      if (got < 0) {
        r->error = errno;
        return header_read::read_error;
      }
      if (got == 0) {
        r->ended = true;
        // A last line without newline is still a line.
        return line->length > before ? header_read::line : header_read::end;
      }
      r->start = 0;
      r->count = static_cast<uint32_t>(got);
    }
    const char *bytes = r->block + r->start;
    uint32_t e = newline_find(bytes, r->count);
    uint32_t take = e < r->count ? e + 1 : r->count;
    if (!dynstr_append_bytes(line, bytes, take)) return header_read::out_of_memory;
    r->start += take;
    r->count -= take;
    if (e < take) return header_read::line;
  }
}

header_read header_line_read(header_reader *r, dynstr *line) {
  line->length = 0;
  return line_take(r, line);
}

header_read header_line_append(header_reader *r, dynstr *text) { return line_take(r, text); }

int header_line_is_end(const dynstr *line) { return line->length == 1 && line->data[0] == '\n'; }

int header_line_is_received(const dynstr *line) {
  const uint32_t n = sizeof RECEIVED_FROM - 1;
  return line->length >= n && memcmp(line->data, RECEIVED_FROM, n) == 0;
}

bool header_line_peek(const header_reader *r, char *next) {
  if (r->count == 0) return false;
  *next = r->block[r->start];
  return true;
}

bool header_line_continues(byte_range line) {
  return line.length > 0 && (line[0] == ' ' || line[0] == '\t');
}

header_field header_field_complete(header_reader *r, dynstr *text) {
  header_field f = {header_read::line, text->length, false};
  for (char next; !header_line_peek(r, &next) || next == ' ' || next == '\t';) {
    header_read got = header_line_append(r, text);
    if (got != header_read::line) {
      f.got = got;
      return f;
    }
    if (!header_line_continues(byte_range(text->data + f.length, text->length - f.length))) {
      f.held = true;
      return f;
    }
    f.length = text->length;
  }
  return f;
}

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

// The relay of a field.

enum {
  PAREN_KEPT = 64,  // unmatched '(' kept, and matched pairs remembered
  CHAIN_MAX = 8,    // groups and comments looked at before one "by"
};

// Parenthesis pairs of one forward pass: a stack of the newest unmatched
// '(' (the oldest dropped when it is full) and a ring of the newest pairs,
// in the order of their ')'.
struct paren_pairs {
  uint32_t client;  // the first '(' of a comment with the client's text
  uint32_t stack[PAREN_KEPT];
  uint32_t top;   // pushes minus pops
  uint32_t kept;  // entries of the stack still held
  uint32_t open[PAREN_KEPT], close[PAREN_KEPT];
  uint32_t pairs;  // pairs recorded so far
};

static void paren_open(paren_pairs &pp, uint32_t at) {
  pp.stack[pp.top++ % PAREN_KEPT] = at;
  if (pp.kept < PAREN_KEPT) ++pp.kept;
}

static void paren_close(paren_pairs &pp, uint32_t at) {
  if (pp.kept == 0) return;
  --pp.kept;
  uint32_t slot = pp.pairs++ % PAREN_KEPT;
  pp.open[slot] = pp.stack[--pp.top % PAREN_KEPT];
  pp.close[slot] = at;
}

// The '(' paired with the ')' at close, if the ring still holds the pair.
static uint32_t paren_opener(const paren_pairs &pp, uint32_t close) {
  uint32_t oldest = pp.pairs > PAREN_KEPT ? pp.pairs - PAREN_KEPT : 0;
  for (uint32_t j = pp.pairs; j > oldest; --j) {
    uint32_t slot = (j - 1) % PAREN_KEPT;
    if (pp.close[slot] == close) return pp.open[slot];
    if (pp.close[slot] < close) break;
  }
  return RELAY_NO_POSITION;
}

static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Addresses read, and whether two of them differ.
struct readings {
  bool any = false;
  bool conflict = false;
  ip_address first = {};

  void add(const ip_address &a) {
    if (!any) {
      any = true;
      first = a;
    } else if (!ip_address_equal(first, a)) {
      conflict = true;
    }
  }
  void add(const readings &r) {
    if (r.any) add(r.first);
    conflict = conflict || r.conflict;
  }
};

struct by_reading {
  readings found;
  bool after_paren = false;  // the "by" follows a ')'
  bool needs_pairs = false;  // a comment was met and no pairs were given
  uint32_t group = 0;        // where the group read starts
};

// The address group that opens an Exim from-part, and its '('.
struct opening_group {
  readings found;
  uint32_t open = RELAY_NO_POSITION;
};

// The server group before the "by" at by, past the comments servers write
// there. Servers write comments with the client's text (certificate and
// login names) after their group, so a group that starts after the first
// of them may be that text's own: the reading is then ambiguous. Exim's
// group, when the ')' pairs with its '(', reads as the opening address.
static by_reading chain_read(byte_range f, uint32_t floor, uint32_t by, const paren_pairs *pp,
                             const opening_group &opening) {
  by_reading r;
  uint32_t j = by;  // the bytes before j are still to be read
  for (int step = 0; step < CHAIN_MAX; ++step) {
    while (j > floor && is_space(f[j - 1])) --j;
    if (j == floor || f[j - 1] != ')') break;
    uint32_t close = j - 1;
    r.after_paren = true;
    relay_group group;
    if (relay_shape_group(f, floor, close, &group)) {
      r.group = group.start;
      r.found.add(group.addr);
      if (pp != nullptr && pp->client < group.start) r.found.conflict = true;
      break;
    }
    if (pp == nullptr) {
      r.needs_pairs = true;
      break;
    }
    uint32_t open = paren_opener(*pp, close);
    if (open != RELAY_NO_POSITION && open == opening.open) {
      r.found.add(opening.found);
      break;
    }
    if (open == RELAY_NO_POSITION ||
        !relay_shape_comment(byte_range(f.data + open, close - open + 1)))
      break;
    j = open;
  }
  return r;
}

// A "by" after a ')' that nothing reads may be the server's: then the
// readings left may all be the client's, and the field names no relay.
static bool unread(const by_reading &r) { return r.after_paren && !r.found.any; }

// Every "by" of the field, read in one forward pass.
struct field_pass {
  readings found;           // of all "by"s
  bool stuck = false;       // a "by" after a ')' read nothing
  uint32_t bys = 0;
  bool all_authenticated = true;
  const char *protocol = nullptr;  // of the first "by"
  by_reading last;                 // at the last "by"
};

// True when one of the eight bytes at p may matter to the forward pass:
// '(', ')', 'b' or 'B'.
static bool word_matters(const char *p) {
  const uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  uint64_t w;
  memcpy(&w, p, 8);
  uint64_t open = w ^ (ones * '('), close = w ^ (ones * ')');
  uint64_t b = (w | ones * 0x20) ^ (ones * 'b');
  return (((open - ones) & ~open) | ((close - ones) & ~close) | ((b - ones) & ~b)) & highs;
}

static field_pass field_pass_run(byte_range f, uint32_t floor, bool protocols,
                                 const opening_group &opening) {
  field_pass pass;
  paren_pairs pp;
  pp.top = pp.kept = pp.pairs = 0;
  pp.client = RELAY_NO_POSITION;
  for (uint32_t i = floor; i < f.length;) {
    // Eight bytes at a time past words where nothing matters.
    if (f.length - i >= 8 && !word_matters(f.data + i)) {
      i += 8;
      continue;
    }
    for (uint32_t stop = f.length - i > 8 ? i + 8 : f.length; i < stop; ++i) {
      char c = f[i];
      if (c == '(') {
        paren_open(pp, i);
        if (pp.client == RELAY_NO_POSITION && relay_shape_client(f, i)) pp.client = i;
      } else if (c == ')') {
        paren_close(pp, i);
      } else if ((c | 0x20) == 'b' && relay_shape_is_by(f, floor, i)) {
        by_reading r = chain_read(f, floor, i, &pp, opening);
        pass.found.add(r.found);
        pass.stuck = pass.stuck || unread(r);
        const char *protocol = protocols ? relay_shape_protocol(f, i) : nullptr;
        if (pass.bys++ == 0) pass.protocol = protocol;
        pass.all_authenticated = pass.all_authenticated && protocol != nullptr;
        pass.last = r;
      }
    }
  }
  return pass;
}

// The older search over the first line, for fields in none of the shapes:
// its first candidate, an IPv6 group counting.
static received_hop fallback(byte_range f) {
  uint32_t newline = byte_find(f.data, f.length, '\n');
  uint32_t length = newline < f.length ? newline + 1 : f.length;
  received_hop hop = {hop_finding::none, {}, nullptr};
  relay_search s;
  relay_search_start(&s, f.data, length, true);
  if (relay_search_next(&s, &hop.relay)) hop.finding = hop_finding::relay;
  return hop;
}

static received_hop decided(const readings &r, const char *protocol) {
  if (r.conflict) return {hop_finding::ambiguous, {}, nullptr};
  return {hop_finding::relay, r.first, protocol};
}

// How far back from a line's end the ';' before its date may stand (a
// date, its zone's comment and the fold before it).
enum { DATE_REACH = 128 };

// A line this long may have been broken by a relay on its way: Postfix
// breaks lines over 998 bytes with a line end and a space (older versions
// over 990), wherever the limit falls, the client's text included.
enum { LONG_LINE = 990 };

static bool is_letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
// A blank between the words of a server's text: a space, a tab, a line
// end, or a CR before one. A CR alone is a byte a client may have sent.
static bool is_blank_at(const char *p, uint32_t i, uint32_t end) {
  char c = p[i];
  return c == ' ' || c == '\t' || c == '\n' || (c == '\r' && i + 1 < end && p[i + 1] == '\n');
}

// Reads a date the way servers write it after their ';', from i to end:
// "[Day,] D Mon YYYY HH:MM[:SS] ZONE [(comment)]", ZONE "+hhmm", "-hhmm" or
// up to five letters, the comment of letters, digits, blanks, '+', '-', ':'.
struct date_scan {
  const char *p;
  uint32_t i, end;

  void blanks() {
    while (i < end && is_blank_at(p, i, end)) ++i;
  }
  [[nodiscard]] bool run(bool (*in)(char), uint32_t low, uint32_t high) {
    uint32_t from = i;
    while (i < end && i - from < high && in(p[i])) ++i;
    return i - from >= low && (i == end || !in(p[i]));
  }
  [[nodiscard]] bool byte(char c) {
    if (i == end || p[i] != c) return false;
    ++i;
    return true;
  }
  [[nodiscard]] bool blanks_then() {
    uint32_t from = i;
    blanks();
    return i > from;
  }
};

static bool in_comment(char c) {
  return is_letter(c) || is_digit(c) || c == ' ' || c == '+' || c == '-' || c == ':';
}

// What a date ends with: its zone, or a comment after the zone.
enum class date_kind { none, plain, commented };

static date_kind date_read(const char *p, uint32_t i, uint32_t end) {
  date_scan d = {p, i, end};
  d.blanks();
  if (d.i < end && is_letter(p[d.i])) {
    if (!d.run(is_letter, 3, 3) || !d.byte(',')) return date_kind::none;
    d.blanks();
  }
  if (!d.run(is_digit, 1, 2) || !d.blanks_then() || !d.run(is_letter, 3, 3) || !d.blanks_then() ||
      !d.run(is_digit, 2, 4) || !d.blanks_then() || !d.run(is_digit, 1, 2) || !d.byte(':') ||
      !d.run(is_digit, 2, 2))
    return date_kind::none;
  if (d.byte(':') && !d.run(is_digit, 2, 2)) return date_kind::none;
  if (!d.blanks_then()) return date_kind::none;
  if (d.byte('+') || d.byte('-')) {
    if (!d.run(is_digit, 4, 4)) return date_kind::none;
  } else if (!d.run(is_letter, 1, 5)) {
    return date_kind::none;
  }
  d.blanks();
  if (d.i == end) return date_kind::plain;
  if (!d.byte('(') || !d.run(in_comment, 1, 40) || !d.byte(')')) return date_kind::none;
  d.blanks();
  return d.i == end ? date_kind::commented : date_kind::none;
}

// True when a line of the field starts at i with the server's "by": blanks,
// then "by" (any case) and a blank.
static bool line_starts_by(byte_range f, uint32_t i) {
  while (i < f.length && (f[i] == ' ' || f[i] == '\t')) ++i;
  return f.length - i > 2 && (f[i] | 0x20) == 'b' && (f[i + 1] | 0x20) == 'y' &&
         (f[i + 2] == ' ' || f[i + 2] == '\t');
}

// Whether a word "by" (any case, blanks around it) begins in the field
// before a position, read as far as asked once: what has been read is not
// read again.
struct by_word_search {
  uint32_t read_to, found = RELAY_NO_POSITION;

  [[nodiscard]] bool before(byte_range f, uint32_t limit) {
    for (; found == RELAY_NO_POSITION && read_to < limit && read_to + 2 < f.length; ++read_to) {
      uint32_t i = read_to;
      if ((f[i] | 0x20) == 'b' && (f[i + 1] | 0x20) == 'y' &&
          is_blank_at(f.data, i + 2, f.length) && is_blank_at(f.data, i - 1, f.length))
        found = i;
    }
    return found < limit;
  }
};

// True when the line from i to end (its line end) ends with a word "by"
// (any case) after a blank, as Exchange and others fold after their "by".
static bool line_ends_by(const char *p, uint32_t i, uint32_t end) {
  uint32_t e = end - 1;  // the line end
  if (e > i && p[e - 1] == '\r') --e;
  return e - i >= 3 && (p[e - 2] | 0x20) == 'b' && (p[e - 1] | 0x20) == 'y' &&
         (p[e - 3] == ' ' || p[e - 3] == '\t');
}

// Whether the first line, from i (after "from ") to end, opens Exim's
// group: after the first word, a group that holds "helo=" or "ident=" (any
// case, after its '(' or a blank) before its first ')'. Exim writes the
// client's HELO and ident there, last in its first line. What follows the
// group is not looked at; a HELO with a blank can still make a first line
// look like Exim's, and field_relay then reads the field both ways.
static bool opens_exim_group(const char *p, uint32_t i, uint32_t end) {
  while (i < end && p[i] != ' ' && p[i] != '\t') ++i;
  while (i < end && (p[i] == ' ' || p[i] == '\t')) ++i;
  if (i == end || p[i] != '(') return false;
  for (uint32_t at = i + 1; at < end && p[at] != ')'; ++at) {
    if (p[at] != '=') continue;
    if (at - i > 4 && bytes_compare_nocase(p + at - 4, 4, "helo") == 0 &&
        (p[at - 5] == '(' || p[at - 5] == ' '))
      return true;
    if (at - i > 5 && bytes_compare_nocase(p + at - 5, 5, "ident") == 0 &&
        (p[at - 6] == '(' || p[at - 6] == ' '))
      return true;
  }
  return false;
}

// The field as far as its first line that ends the server's own tail: a
// line that a date ends after a ';' that follows a "by". Lines that
// continue the field after that are the message's first lines, folded onto
// the last field a server wrote (a message may begin with a blank).
//
// A server writes the client's text (HELO, ident, envelope, login) without
// line ends, as it came on one SMTP line, and after some text of its own on
// its line. Where a client's text ends a line the server closes it with a
// ')' or a '>', which a date can end with only in its comment, ')': a date
// without a comment that ends a line is the server's. One with a comment
// is the server's where the client's text cannot stand right before the
// line's end: after a line that starts or ends with the server's "by" (the
// client's text after it is an envelope address, closed by '>' or followed
// by the ';'); on a line after its ';' or after a "by" (servers fold
// before their own words, never inside the client's text, whose line holds
// its "by" and ';'); or on a first line that does not open Exim's group,
// where Exim writes the client's HELO and ident last, before its ')' (one
// that does may still end the tail: or_end says where). A login
// (Postfix's "Authenticated sender:") may end a line before the "by" with
// a ')'. Exchange writes its "by" in the middle or at the end of a line
// and folds at blanks, and takes only a domain name or an address literal,
// without blanks, as the HELO. A server that folds by width inside the
// client's text (a certificate name with blanks) can be misread: none of
// the common ones does.
//
// Only a line's last DATE_REACH bytes are searched for a ';', and only
// lines that end near one are read for a date, so the time stays linear in
// the field's length.
struct field_ends {
  byte_range field;  // as far as the line that ends the server's tail
  uint32_t or_end;   // 0, or where an earlier line ends that may end the
                     // tail instead
  bool broken;       // the field goes on after a line a relay may have broken
};

static field_ends field_as_written(byte_range f, uint32_t floor) {
  uint32_t or_end = 0;
  by_word_search by_word = {floor};
  uint32_t semicolon = RELAY_NO_POSITION, by_line = RELAY_NO_POSITION;
  bool long_before = false;  // a line before this one was long
  for (uint32_t at = floor; at < f.length;) {
    uint32_t newline = byte_find(f.data + at, f.length - at, '\n');
    uint32_t end = at + newline + 1;
    // The field's last line ends it anyway: nothing to look for there.
    if (end >= f.length) break;
    if (at > floor && by_line == RELAY_NO_POSITION && line_starts_by(f, at)) by_line = at;
    // A ';' further back than DATE_REACH from this line's end is as far
    // from every later one's: only the line's last bytes are searched.
    uint32_t from = newline > DATE_REACH ? newline - DATE_REACH : 0;
    uint32_t last = byte_find_last(f.data + at + from, newline - from, ';');
    if (last < newline - from) semicolon = at + from + last;
    // The first line's length counts "Received: from " too.
    const bool long_line = newline + (at == floor ? floor : 0) >= LONG_LINE;
    if (by_line == RELAY_NO_POSITION && line_ends_by(f.data, at, end)) by_line = at + newline - 2;
    if (semicolon != RELAY_NO_POSITION && end - semicolon <= DATE_REACH) {
      date_kind date = date_read(f.data, semicolon + 1, end);
      // A line that starts with "by" is a word "by"; the search for one
      // elsewhere is made only when none such came before.
      bool by_first = by_line != RELAY_NO_POSITION && by_line < semicolon;
      bool server_end = date == date_kind::plain;
      bool exim_first = false;
      if (date == date_kind::commented) {
        exim_first = at == floor && opens_exim_group(f.data, at, end);
        server_end = by_first || semicolon < at || (at > floor && by_word.before(f, at)) ||
                     (at == floor && !exim_first);
      }
      if (by_first || by_word.before(f, semicolon)) {
        // A long line's end may be a relay's break in the client's text:
        // the tail may end there, or go on.
        if (server_end && !long_line) return {f.first(end), or_end, long_before};
        if ((exim_first || server_end) && or_end == 0) or_end = end;
      }
    }
    long_before = long_before || long_line;
    at = end;
  }
  return {f, or_end, long_before};
}

static received_hop field_read(byte_range f, uint32_t floor, bool protocols) {
  received_hop unreadable = {hop_finding::unreadable, {}, nullptr};
  opening_group opening;
  ip_address addr;
  if (relay_shape_opening(f, floor, &addr, &opening.open)) opening.found.add(addr);
  else opening.open = RELAY_NO_POSITION;

  uint32_t by = relay_shape_tail(f, floor);
  if (by != RELAY_NO_POSITION) {
    // The true "by": its group and the opening group count, nothing else.
    // The forward pass is made only when a comment must be paired, a
    // comment with client text comes first, or nothing was read.
    by_reading r = chain_read(f, floor, by, nullptr, opening);
    bool direct =
        !r.needs_pairs && (!r.found.any || !relay_shape_client_before(f, floor, r.group));
    if (direct && (r.found.any || opening.found.any)) {
      readings both = r.found;
      both.add(opening.found);
      return decided(both, protocols ? relay_shape_protocol(f, by) : nullptr);
    }
    field_pass pass = field_pass_run(f, floor, protocols, opening);
    if (unread(pass.last)) return unreadable;
    readings both = pass.last.found;
    both.add(opening.found);
    if (both.any) return decided(both, protocols ? relay_shape_protocol(f, by) : nullptr);
    if (pass.found.any || pass.stuck) return unreadable;
    return fallback(f);
  }
  // Every reading counts and must agree.
  field_pass pass = field_pass_run(f, floor, protocols, opening);
  if (pass.stuck) return unreadable;
  readings all = pass.found;
  all.add(opening.found);
  if (all.any)
    return decided(all, pass.bys > 0 && pass.all_authenticated ? pass.protocol : nullptr);
  return fallback(f);
}

static bool same_reading(const received_hop &a, const received_hop &b) {
  if (a.finding != b.finding) return false;
  if (a.finding == hop_finding::relay && !ip_address_equal(a.relay, b.relay)) return false;
  // A protocol is a name of relay_shape's table, or null.
  return a.auth_protocol == b.auth_protocol;
}

// A line may end the server's tail or hold the client's text right before
// its end: a first line that opens a group like Exim's and ends with a
// date with a comment (the first line of a field written on one line, or
// the client's HELO before Exim's ')'), or a long line that a date ends
// (a relay may have broken the client's text there). When the field read
// to that line and read on give different relays, the field is ambiguous.
// A long line that the field goes on after may be a relay's break inside
// anything, the server's words too: the field cannot be read.
static received_hop field_relay(byte_range whole, bool protocols) {
  const uint32_t floor = sizeof RECEIVED_FROM - 1;
  received_hop none = {hop_finding::none, {}, nullptr};
  if (whole.length < floor || memcmp(whole.data, RECEIVED_FROM, floor) != 0) return none;
  const field_ends ends = field_as_written(whole, floor);
  if (ends.broken) return {hop_finding::unreadable, {}, nullptr};
  received_hop hop = field_read(ends.field, floor, protocols);
  if (ends.or_end == 0 || hop.finding == hop_finding::ambiguous) return hop;
  if (same_reading(hop, field_read(whole.first(ends.or_end), floor, protocols))) return hop;
  return {hop_finding::ambiguous, {}, nullptr};
}

received_hop received_field_relay(byte_range field) { return field_relay(field, true); }

received_hop received_field_address(byte_range field) { return field_relay(field, false); }
